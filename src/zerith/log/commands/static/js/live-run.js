// The running job, over Socket.IO ("/liveview"): its sections appear and
// change state as the reporter announces them, a chosen section's log and
// the task log follow as they grow, the run's files are listed, and the end
// of the run is shown (with a link to its archive once indexed).
//
// A followed log starts from its last lines and arrives in batches; each
// batch is drawn in one DOM update and one scroll, and only the last few
// thousand lines stay on screen (earlier ones load on demand, and while the
// reader looks at them the live end waits below). Lines never shown (a
// hidden tab, a lagging tail) leave a gap row that counts them. After a
// reconnect each tail resumes at the line it had reached, in the file it
// was reading (the server names each file it follows); a chosen section that
// ended meanwhile gives the rest of its own lines, then stops. A followed
// file that is removed or replaced (a rotated log) is said so in its pane:
// what is still written to it comes on, then a new file of its name is
// followed from its first line below a divider. A file the viewer will not
// follow (its name cannot be opened) says why in its pane, and is asked for
// again while it stays chosen.
import { io } from "../vendor/socket.io.esm.min.js";
import { duration, el, link, logRow, markCut, resultBadge, show } from "./dom.js";
import { resultWord, sectionName } from "./records.js";

// Lines kept on screen per followed log while it follows its end.
const KEEP_LINES = 3000;
// Rows a pane may hold while the reader looks at earlier lines: past this
// the live end is held back (and counted) rather than trimming what they
// read, and earlier lines are asked for only as far as they fit.
const KEEP_READING = 20000;
// Lines asked for when a log opens, and per "earlier lines" request.
const TAIL_LINES = 1000;
const EARLIER_LINES = 1000;
// Longest line text drawn (the server cuts lines at 256 KiB): a longer one
// shows its beginning and a mark, not megabytes of text in one row.
const SHOW_CHARS = 262144;
// How long a chosen file the viewer would not follow waits before it is
// asked for again (the viewer itself looks for a gone file's name every
// quarter of a second).
const ASK_AGAIN_MS = 1000;

// "2024-05-06T07:08:00" shows as 07:08:00: a live run is watched the same day.
function timeOfDay(value) {
  const text = String(value ?? "");
  return text.includes("T") ? text.split("T")[1].replace(/\.\d+$/, "") : text;
}

function fileName(entry) {
  if (typeof entry === "string") return entry;
  if (entry && typeof entry === "object") return String(entry.name ?? entry.path ?? entry.filename ?? JSON.stringify(entry));
  return String(entry);
}

const linesOf = (data) => (Array.isArray(data) ? data.map((line) => String(line ?? ""))
  : String(data ?? "").split(/(?<=\n)/).filter((line) => line !== ""));

const number = (value) => value.toLocaleString("en-US");
const encoder = new TextEncoder();

// One line to draw: `n` its number; `cut` when only its beginning is here:
// the whole line's size in the file's bytes and how many of them the text
// shows (unknown from a server that does not say).
function lineEntry(n, line, cut) {
  let text = String(line ?? "").replace(/\n$/, "");
  let size = cut?.size;
  let shown = cut?.shown;
  if (text.length > SHOW_CHARS) {
    size = size ?? encoder.encode(text).length;
    // Not between the two halves of a surrogate pair.
    const end = /[\uD800-\uDBFF]/.test(text[SHOW_CHARS - 1]) ? SHOW_CHARS - 1 : SHOW_CHARS;
    text = text.slice(0, end);
    const drawn = encoder.encode(text).length;
    shown = shown === undefined ? drawn : Math.min(shown, drawn);
  }
  if (!Number.isInteger(size) || size < 0) return { n, text };
  // Without the server's count the text's own bytes stand for it.
  shown = Number.isInteger(shown) && shown >= 0 ? shown : encoder.encode(text).length;
  return { n, text, size, shown: Math.min(shown, size) };
}

function lineRow(entry) {
  const row = logRow({ "data-line": entry.n, "data-file": entry.file ?? 0, text: entry.text });
  return entry.size !== undefined ? markCut(row, entry.shown, entry.size) : row;
}

const gapRow = (count) => el("li", { class: "gap", "data-gap": count, text: `⋯ ${number(count)} lines not shown` });
const NEW_FILE = "— a new file of this name: following it from its first line —";
// A file cut below what was read (copytruncate): what was written between
// the last read and the cut never reached the reader.
const TRUNCATED_FILE = "— the file was truncated: following it from its first line; lines written just before the cut may be missing —";
const dividerRow = (truncated) => el("li", { class: truncated ? "divider truncated" : "divider",
  text: truncated ? TRUNCATED_FILE : NEW_FILE });
// The file was replaced while the page was away, and the old one is nowhere
// to be read: its lines from the page's next one on are out of reach. Where
// the server cannot tell that it held any (`maybe`: deleted, or a copy of
// it that cannot be read to its end), the row says they may be missing.
const LOST_ROW = "⋯ the rest of the earlier file is not shown: it was replaced while the page was away";
const LOST_MAYBE_ROW = "⋯ lines of the earlier file may be missing: it was replaced while the page was away, "
  + "and its rest, if any, cannot be read";
const lostRow = (maybe) => el("li", { class: maybe ? "gap lost maybe" : "gap lost",
  text: maybe ? LOST_MAYBE_ROW : LOST_ROW });
// Files that had the name between the one shown and the next could not be
// read (gone before the server came to them). `maybe`: one of them may have
// had the name before the shown file (a copy whose times are its own).
const SKIPPED_ROW = "⋯ lines of files rotated in between are not shown: they could not be read";
const SKIPPED_MAYBE_ROW = "⋯ lines of files rotated in between may be missing: a file that could not be read "
  + "may be one of them";
const skippedRow = (maybe) => el("li", { class: maybe ? "gap skipped maybe" : "gap skipped",
  text: maybe ? SKIPPED_MAYBE_ROW : SKIPPED_ROW });

const FILE_GONE = "The file was removed or replaced; waiting for a new file of this name…";
const SECTION_GONE = "The task log was removed or replaced; this section's log ends here.";
// The viewer's reply, without the words it puts before every failure.
const refusalOf = (text) => text.replace(/^Encounter exception while handling cmd \S+\. /, "")
  .replace(/^\[Errno \d+\] /, "").replace(/\.$/, "");
const refusedNote = (reason) => `The file cannot be followed: ${reason}; trying again…`;

// A message's cut lines by index in its data: [index, whole bytes, shown
// bytes], both in the file's bytes (an older server gives the first two).
function cutSizes(truncated) {
  const sizes = new Map();
  for (const mark of Array.isArray(truncated) ? truncated : []) {
    if (Array.isArray(mark) && Number.isInteger(mark[0]) && Number.isInteger(mark[1])) {
      sizes.set(mark[0], { size: mark[1], shown: Number.isInteger(mark[2]) ? mark[2] : undefined });
    }
  }
  return sizes;
}

// Where the file stood after a message's last line, as the server words
// it: the byte its next line starts at and its digest of the bytes before.
// Handed back when the pane asks to go on there, or for earlier lines of
// the file, so that the server can tell whether the file still holds the
// lines the pane has.
function placeOf(message) {
  const { next_bytes: nextBytes, digest } = message;
  if (!Number.isInteger(nextBytes) || nextBytes < 0 || typeof digest !== "string" || digest === "") return null;
  return { next_bytes: nextBytes, digest };
}

// One followed log on screen: rows carry their line numbers (of the followed
// file or section, from 0), and wherever the numbers jump a gap row says how
// many lines are not shown. Lines arrive in `pending` and are drawn a batch at
// a time; a hidden tab draws nothing, so `pending` keeps only the newest lines
// and counts the rest as a gap. A file replaced under its name starts its
// numbers at 0 again below a divider row; each row knows which file of the
// name it came from (`generation`), since earlier lines are offered only of
// the file that is there now and go only before rows of the file they were
// read from. The server names the file it follows (`fileId`): a tail
// resumed after a reconnect asks for the file the pane was reading, so that
// it never goes on in another one unawares, and earlier lines are asked for
// of that very file.
class LogPane {
  constructor(label, requestEarlier) {
    this.list = el("ol", { class: "log" });
    this.earlier = el("button", { type: "button", class: "linkish earlier", hidden: true, text: "Show earlier lines" });
    this.earlier.addEventListener("click", () => requestEarlier(this));
    this.full = el("p", { class: "note full", hidden: true });
    this.unreadable = el("p", { class: "note unreadable", hidden: true });
    this.problem = el("p", { class: "note error read-error", role: "alert", hidden: true });
    this.box = el("div", { class: "logbox", tabindex: "0", "aria-label": label }, this.earlier, this.full,
      this.unreadable, this.problem, this.list);
    this.heldText = el("span");
    this.held = el("p", { class: "note held", hidden: true }, this.heldText, " ",
      el("button", { type: "button", class: "linkish", text: "Back to the live end", onclick: () => this.toLiveEnd() }));
    // Said as it happens, but not the page's status: that is the job's.
    this.fileNote = el("p", { class: "note file-gone", "aria-live": "polite", hidden: true });
    this.view = el("div", { class: "logpane" }, this.box, this.fileNote, this.held);
    this.box.addEventListener("scroll", () => {
      // The page's own scrolling (to the end, or keeping the place when rows
      // come before) says nothing of where the reader is.
      if (Math.abs(this.box.scrollTop - this.ownTop) < 2) return;
      const atEnd = this.box.scrollTop + this.box.clientHeight >= this.box.scrollHeight - 4;
      if (atEnd === this.follow) return;
      this.follow = atEnd;
      if (atEnd) this.schedule();
      else this.showHeld();
    });
    this.reset(null);
  }

  // Starts over for another stream (`key` tells replies of the old one apart).
  reset(key) {
    this.key = key;
    this.next = null;      // number of the line expected next
    this.drawn = false;    // a line was drawn
    this.pending = [];     // lines (and gaps, dividers) waiting for the next draw
    this.pendingLines = 0;
    this.follow = true;
    this.ended = false;    // a finished section's log is all here: nothing more comes
    this.reading = false;  // earlier lines asked for and not yet answered
    this.asked = null;     // what was asked for and what of it came (see received)
    this.generation = 0;   // which file of the name the lines come from
    this.fileId = null;    // the server's name for the file the lines come from
    this.sentId = null;    // the one the pane last asked to go on in
    this.place = null;     // where the file stood after line next - 1 (see placeOf)
    this.noEarlier = null; // the file (generation) whose earlier lines can no longer be read
    this.awaiting = false; // asked to follow, its start not yet told
    this.unanswered = false; // asked to follow, and nothing said of it yet (started, gone or refused)
    this.refused = null;   // why the viewer would not follow it, while it will not
    this.waiting = false;  // the file went away: a new one of its name is waited for
    this.lost = false;     // what was left of the old file cannot be read: the next lines are a new file's
    this.changes = 0;      // counts the file going away or being replaced (answers of before are void)
    this.ownTop = -10;
    this.list.replaceChildren();
    this.earlier.hidden = true;
    this.earlier.disabled = false;
    this.full.hidden = true;
    this.unreadable.hidden = true;
    this.problem.hidden = true;
    this.held.hidden = true;
    this.fileNote.hidden = true;
    delete this.box.dataset.received;
  }

  // The first line row (a gap or divider row never comes first).
  get firstRow() {
    return this.list.querySelector(":scope > li[data-line]");
  }

  // Number of the first line on screen.
  get first() {
    const row = this.firstRow;
    return row ? Number(row.dataset.line) : null;
  }

  queueGap(count) {
    if (count <= 0) return;
    const last = this.pending[this.pending.length - 1];
    if (last && last.gap) last.gap += count;
    else this.pending.push({ gap: count });
  }

  // Lines of the stream, `firstLine` being the number of the first (null when
  // the server does not number them: they follow what came before), `place`
  // where the file stood after the last (see placeOf).
  add(lines, firstLine, truncated, place) {
    if (this.ended || !lines.length) return;
    // Its lines come: it is followed, whatever an ask that crossed this one was told.
    this.followed();
    // The old file was lost while the page was away: these are the lines of
    // the file now at its name, from its first. (Lines after a plain "gone"
    // are still the old file's: the job wrote on into it.)
    if (this.lost) this.newFile(false, this.fileId);
    const at = Number.isInteger(firstLine) ? firstLine : this.next ?? 0;
    // Lines already here (a resumed tail, a whole log handed over) are skipped.
    let from = this.next !== null && at < this.next ? this.next - at : 0;
    if (from >= lines.length) return;
    if (this.next !== null) this.queueGap(at + from - this.next);
    if (lines.length - from > KEEP_LINES) {
      this.queueGap(lines.length - KEEP_LINES - from);
      from = lines.length - KEEP_LINES;
    }
    const sizes = cutSizes(truncated);
    for (let i = from; i < lines.length; i += 1) {
      const entry = lineEntry(at + i, lines[i], sizes.get(i));
      entry.file = this.generation;
      this.pending.push(entry);
    }
    this.pendingLines += lines.length - from;
    this.next = at + lines.length;
    // Only a place said of the line now next is kept: unnumbered lines
    // cannot be told to end there.
    this.place = Number.isInteger(firstLine) ? place ?? null : null;
    this.box.dataset.received = String(this.next);
    if (this.pendingLines > KEEP_LINES * 2) this.dropPending(this.pendingLines - KEEP_LINES);
    this.schedule();
  }

  // The oldest `count` waiting lines become (part of) a gap: one gap per
  // file, each on its side of the divider between them.
  dropPending(count) {
    const kept = [];
    let hidden = 0;
    let lines = 0;
    let i = 0;
    while (i < this.pending.length && (lines < count || this.pending[i].gap || this.pending[i].mark)) {
      const item = this.pending[i];
      i += 1;
      if (item.mark) {
        if (hidden) kept.push({ gap: hidden });
        kept.push(item);
        hidden = 0;
      } else if (item.gap) hidden += item.gap;
      else {
        hidden += 1;
        lines += 1;
      }
    }
    if (hidden) kept.push({ gap: hidden });
    this.pending = [...kept, ...this.pending.slice(i)];
    this.pendingLines -= lines;
  }

  // Lines waiting to be drawn, with those counted by gaps.
  get waitingLines() {
    let count = 0;
    for (const item of this.pending) count += item.gap || (item.mark ? 0 : 1);
    return count;
  }

  // The followed file lost its name (`nextLine`: the first of its lines not
  // sent). What the pane holds stays and the note says what happened; lines
  // the job still writes into the old file come on below those, until a new
  // file of the name is there. `lost`: the old file was replaced while the
  // page was away and cannot be found: its lines from `nextLine` on are out
  // of reach (`maybe`: if it held any), and the next lines are the new file's.
  fileGone(nextLine, text, lost, maybe) {
    // Said again (a reconnect while waiting): nothing more to say.
    if (this.lost) return;
    if (Number.isInteger(nextLine) && nextLine >= 0) {
      if (this.next !== null && nextLine > this.next) this.queueGap(nextLine - this.next);
      const next = Math.max(this.next ?? 0, nextLine);
      // Lines skipped: the place said was of an earlier line.
      if (next !== this.next) this.place = null;
      this.next = next;
    }
    if (lost) {
      this.pending.push({ mark: "lost", maybe });
      this.lost = true;
      // Whatever the name leads to now is asked for from its first line.
      this.next = 0;
      this.fileId = null;
      this.place = null;
    }
    this.waiting = true;
    this.unanswered = false;
    this.refused = null;
    this.changes += 1;
    this.fileNote.textContent = text;
    this.fileNote.hidden = false;
    this.updateEarlier();
    this.schedule();
  }

  // A new file of the name (`truncated`: the same file cut below what was
  // read): its lines come below a divider, numbered from 0. `skipped`:
  // files that had the name before it could not be read, and a row says so
  // (`maybe`: they may have had it before the file shown).
  newFile(truncated, fileId, skipped, maybe) {
    this.generation += 1;
    this.changes += 1;
    this.waiting = false;
    this.unanswered = false;
    this.refused = null;
    this.lost = false;
    this.fileId = fileId ?? null;
    this.next = 0;
    this.place = null;
    if (skipped) this.pending.push({ mark: "skipped", maybe });
    this.pending.push({ mark: truncated ? "truncated" : "divider" });
    this.fileNote.hidden = true;
    this.updateEarlier();
    this.schedule();
  }

  // Asked to follow (again), from the line the pane has reached in the file
  // it was reading, or from its last lines. Where that file stood after the
  // pane's last line lets the server tell whether it still holds the lines
  // the pane has, and not go on in it if it does not.
  followOptions(tailLines) {
    this.awaiting = true;
    this.unanswered = true;
    this.sentId = null;
    if (this.next === null) return { batch: true, tail: tailLines };
    const options = { batch: true, from_line: this.next };
    if (this.fileId !== null && !this.lost) {
      options.file_id = this.fileId;
      this.sentId = this.fileId;
      if (this.place) Object.assign(options, this.place);
    }
    return options;
  }

  // The server's start of the tail asked for: which file it reads.
  started(fileId) {
    this.awaiting = false;
    this.unanswered = false;
    this.followed();
    if (typeof fileId !== "string" || fileId === "") return;
    // The old file was lost: the tail reads whatever has the name now.
    // (A server goes on in the file it was asked for, or says it cannot:
    // one that names another file gives a new file's lines.)
    if (this.lost || (this.sentId !== null && fileId !== this.sentId)) this.newFile(false, fileId);
    else this.fileId = fileId;
  }

  // The viewer would not follow the file (its name cannot be opened: too
  // many links on the way, no permission, no regular file there; or it
  // follows all it may): the pane says why, in the note that says a file
  // went, and keeps what it holds. It is asked for again until it starts.
  refuse(reason) {
    this.unanswered = false;
    this.refused = reason;
    this.fileNote.textContent = refusedNote(reason);
    this.fileNote.hidden = false;
  }

  // The file is followed after all: why it was not is said no more.
  followed() {
    if (this.refused === null) return;
    this.refused = null;
    this.fileNote.hidden = true;
  }

  // The server skipped lines to keep up and goes on from the file's end;
  // `resumeLine` is the first it did not send.
  lagging(resumeLine) {
    if (this.next === null || !Number.isInteger(resumeLine) || resumeLine >= this.next) return;
    this.next = resumeLine;
    this.place = null;
  }

  schedule() {
    if (this.scheduled) return;
    this.scheduled = true;
    requestAnimationFrame(() => this.draw());
  }

  draw() {
    this.scheduled = false;
    // While the reader looks at earlier lines, new ones come below them until
    // the pane is full; then they wait (and are counted) until the reader goes
    // back to the live end.
    if (!this.pending.length || (!this.follow && this.list.childElementCount + this.pending.length > KEEP_READING)) {
      this.showHeld();
      return;
    }
    const fragment = document.createDocumentFragment();
    // A line row comes first: what is before it is had with "Show earlier lines".
    let lineFirst = this.list.childElementCount > 0;
    for (const item of this.pending) {
      if (item.gap) {
        if (lineFirst) fragment.append(gapRow(item.gap));
      } else if (item.mark) {
        if (lineFirst) {
          fragment.append(item.mark === "lost" ? lostRow(item.maybe) : item.mark === "skipped" ? skippedRow(item.maybe)
            : dividerRow(item.mark === "truncated"));
        }
      } else {
        fragment.append(lineRow(item));
        lineFirst = true;
        this.drawn = true;
      }
    }
    this.pending = [];
    this.pendingLines = 0;
    this.list.append(fragment);
    if (this.follow) {
      this.trim(KEEP_LINES);
      this.box.scrollTop = this.box.scrollHeight;
      this.ownTop = this.box.scrollTop;
    }
    this.updateEarlier();
    this.showHeld();
  }

  // "Show earlier lines" while the first row has lines before it in the
  // file now at its name; while the pane is full, disabled, and the pane
  // says what it does not show. Of a file that could no longer be read for
  // them, the pane says so and offers them no more.
  updateEarlier() {
    const row = this.firstRow;
    const first = row ? Number(row.dataset.line) : 0;
    const unreadable = first > 0 && Number(row.dataset.file) === this.noEarlier;
    const offered = first > 0 && Number(row.dataset.file) === this.generation && !this.waiting && !unreadable;
    const full = offered && this.list.childElementCount >= KEEP_READING;
    this.earlier.hidden = !offered;
    this.earlier.disabled = this.reading || full;
    this.full.hidden = !full;
    const before = first === 1 ? "The line before these is" : `The ${number(first)} lines before these are`;
    if (full) this.full.textContent = `${before} not shown: the pane holds ${number(KEEP_READING)} rows, its most.`;
    this.unreadable.hidden = !unreadable;
    if (unreadable) {
      this.unreadable.textContent = `${before} not shown: the file ${first === 1 ? "it was" : "they were"} in`
        + " can no longer be read.";
    }
  }

  // While the pane does not follow the log's end: how far the log went on
  // past what is shown, and the way back.
  showHeld() {
    const behind = this.waitingLines;
    // A finished section's log has no live end to go back to.
    this.held.hidden = this.follow || !this.drawn || (this.ended && behind <= 0);
    if (this.held.hidden) return;
    this.heldText.textContent = behind > 0 ? `The log has gone on by ${number(behind)} lines past those shown.`
      : "New lines come below those shown.";
  }

  toLiveEnd() {
    this.follow = true;
    this.draw();
    this.trim(KEEP_LINES);
    this.updateEarlier();
    this.box.scrollTop = this.box.scrollHeight;
    this.ownTop = this.box.scrollTop;
  }

  trim(keep) {
    const extra = this.list.childElementCount - keep;
    if (extra <= 0) return;
    const range = document.createRange();
    range.setStartBefore(this.list.firstElementChild);
    range.setEndAfter(this.list.children[extra - 1]);
    range.deleteContents();
    // What came before the first line shown is had with "Show earlier lines"
    // (and a divider whose older file is no longer shown says nothing).
    while (this.list.firstElementChild && !this.list.firstElementChild.hasAttribute("data-line")) {
      this.list.firstElementChild.remove();
    }
  }

  // Rows the pane can still take while the reader reads.
  get room() {
    return KEEP_READING - this.list.childElementCount;
  }

  // Earlier lines asked for: `count` lines from `from`, up to the first on
  // screen (see received). Where the server names files, the ask names the
  // file the first row is of (and where it stood after the pane's last
  // line), and every further ask of it names the same: its lines are that
  // file's, wherever the name leads meanwhile.
  asking(from, count) {
    this.reading = true;
    const file = this.fileId !== null ? { file_id: this.fileId, ...this.place } : null;
    this.asked = { changes: this.changes, generation: this.generation, file, from, next: from, until: from + count,
      entries: [] };
    this.earlier.disabled = true;
  }

  // An answer to earlier lines asked for. One message holds only so much,
  // so it may bring fewer lines than asked for: then gives what to ask for
  // next (from the first line it lacks), and once all is here puts the lines
  // before those on screen. `file`: the file the server read (its id) and
  // whether it could not read the one asked for (`lost`).
  received(lines, firstLine, truncated, file) {
    const asked = this.asked;
    if (!this.reading || !asked) return null;
    // Read by name from a file that has since gone: not this file's lines.
    if (asked.file === null && asked.changes !== this.changes) {
      this.readFailed(null);
      return null;
    }
    if (firstLine !== asked.next) return null;  // not the answer awaited
    const otherFile = asked.file !== null && file.id !== undefined && file.id !== null
      && String(file.id) !== asked.file.file_id;
    if (file.lost || otherFile) {
      // What came of the file is shown; what it held before cannot be had.
      this.noEarlier = asked.generation;
      this.prepend(asked.entries, asked.from, asked.generation);
      return null;
    }
    const sizes = cutSizes(truncated);
    const taken = lines.slice(0, asked.until - asked.next);
    taken.forEach((line, i) => asked.entries.push(lineEntry(asked.next + i, line, sizes.get(i))));
    asked.next += taken.length;
    if (taken.length && asked.next < asked.until) return { from: asked.next, count: asked.until - asked.next };
    this.prepend(asked.entries, asked.from, asked.generation);
    return null;
  }

  // Earlier lines (`entries`, numbered on from `from`, of the file
  // `generation`) put before those on screen while they are that file's;
  // the reader's place stays where it was. Lines that came below meanwhile
  // may leave room for fewer than were asked for: those nearest the first
  // shown are kept.
  prepend(entries, from, generation) {
    this.reading = false;
    this.asked = null;
    this.problem.hidden = true;
    const row = this.firstRow;
    const first = this.first;
    if (!row || Number(row.dataset.file) !== generation || !Number.isInteger(from) || from >= first) {
      this.updateEarlier();
      return;
    }
    let wanted = entries.filter((entry) => entry.n < first);
    // Lines between the answers' last and the first shown that they did not bring.
    const missing = first - from - wanted.length;
    const fits = this.room - (missing > 0 ? 1 : 0);
    if (wanted.length > fits) wanted = wanted.slice(wanted.length - Math.max(fits, 0));
    if (wanted.length) {
      const fragment = document.createDocumentFragment();
      for (const entry of wanted) {
        entry.file = generation;
        fragment.append(lineRow(entry));
      }
      if (missing > 0) fragment.append(gapRow(missing));
      const height = this.box.scrollHeight;
      this.follow = false;
      this.list.prepend(fragment);
      this.box.scrollTop += this.box.scrollHeight - height;
      this.ownTop = this.box.scrollTop;
    }
    this.updateEarlier();
  }

  // An earlier-lines request that failed (or was lost with the connection).
  readFailed(text) {
    this.reading = false;
    this.asked = null;
    this.updateEarlier();
    if (text) {
      this.problem.textContent = `Earlier lines could not be read: ${text}`;
      this.problem.hidden = false;
    }
  }
}

export function render(view) {
  document.title = "Live run · zerith logs";
  const sections = new Map();  // id -> { data, row, children, seq }
  const orphans = new Map();   // parent id -> ids of sections waiting for it
  let arrivals = 0;
  const status = el("p", { class: "note", role: "status", text: "Connecting to the running job…" });
  const tree = el("ul", { class: "tree live", role: "tree" });
  const sectionTitle = el("h2", { text: "Section log" });
  const fileTitle = el("h2", { text: "File" });
  const files = el("ul", { class: "files" });
  let chosen = null;        // id of the section whose log is shown
  let followedFile = null;  // name of the file shown
  let ended = false;
  let statusError = false;  // the status shows an error the job's next lines put right
  let treeAwaited = null;   // timer while a reconnected page waits for the tree
  let askAgain = null;      // timer while the chosen file waits to be asked for again

  const socket = io("/liveview", { transports: ["websocket", "polling"] });
  const send = (message) => socket.emit("liveview", message);

  const requestEarlier = (pane) => {
    pane.updateEarlier();
    if (!pane.key || pane.earlier.hidden || pane.earlier.disabled) return;
    // No more than the pane can take: every row of the answer (and a gap row
    // if it brings fewer lines than asked for) stays within its rows.
    const count = Math.min(EARLIER_LINES, pane.first, pane.room);
    const from = pane.first - count;
    pane.asking(from, count);
    // Whatever the reader was following, they now read these lines: the live
    // end waits for them below.
    pane.follow = false;
    readLines(pane, from, count);
  };
  // Lines of the ask the pane is making (see asking).
  const readLines = (pane, from, count) => {
    const data = { kind: pane.key.kind, from_line: from, limit: count, ...pane.asked.file };
    if (pane.key.name !== null) data.name = pane.key.name;  // none: the task log
    send({ cmd: "read_lines", data });
  };
  const taskPane = new LogPane("Task log", requestEarlier);
  const sectionPane = new LogPane("Section log", requestEarlier);
  const filePane = new LogPane("File", requestEarlier);
  const panes = { tasklog: taskPane, section_log: sectionPane, readfile: filePane };

  // Asks for a log to follow: its last lines first, or from the line it had
  // reached in the file it was reading (after a reconnect).
  const opts = (pane) => pane.followOptions(TAIL_LINES);
  const followTask = () => {
    if (!taskPane.key) taskPane.reset({ kind: "tasklog", name: null });
    send({ cmd: "tasklog", opts: opts(taskPane) });
  };
  // The section as the tree now knows it: one that ended while the page was
  // away is asked for as ended, for the rest of its slice only.
  const followSection = () => {
    const entry = sections.get(chosen);
    if (entry && !sectionPane.ended) send({ cmd: "section_log", data: entry.data, opts: opts(sectionPane) });
  };
  const followSectionOnceKnown = () => {
    if (treeAwaited === null) return;
    clearTimeout(treeAwaited);
    treeAwaited = null;
    followSection();
  };
  const followFile = () => {
    clearTimeout(askAgain);
    askAgain = null;
    send({ cmd: "readfile", data: followedFile, opts: opts(filePane) });
  };
  const stopTail = (eventName, name) => send({ cmd: "stop_tailing", data: { event_name: eventName, name } });

  function chooseSection(id) {
    const entry = sections.get(id);
    if (!entry || chosen === id) return;  // one tail per section: a second click changes nothing
    if (chosen !== null) stopTail("section_log", chosen);
    chosen = id;
    for (const other of tree.querySelectorAll(".chosen")) other.classList.remove("chosen");
    entry.row.classList.add("chosen");
    sectionTitle.replaceChildren("Section log: ", sectionName(entry.data, null));
    sectionPane.reset({ kind: "section_log", name: id });
    followSection();
  }

  function chooseFile(name) {
    if (followedFile === name) return;  // one tail per file
    if (followedFile !== null) stopTail("readfile", followedFile);
    followedFile = name;
    fileTitle.replaceChildren("File: ", name);
    filePane.reset({ kind: "readfile", name });
    followFile();
  }

  // Puts a row among its siblings in the order the sections arrived (the
  // document's order).
  function insertInOrder(container, entry) {
    const after = [...container.children].find((child) => Number(child.dataset.seq) > entry.seq);
    container.insertBefore(entry.row, after || null);
  }

  function place(entry) {
    const parentId = entry.data.parent_id === null || entry.data.parent_id === undefined ? null : String(entry.data.parent_id);
    const parent = parentId !== null && parentId !== entry.id ? sections.get(parentId) : null;
    if (parentId !== null && !parent) {
      // Shown at the top until its parent arrives.
      if (!orphans.has(parentId)) orphans.set(parentId, new Set());
      orphans.get(parentId).add(entry.id);
    }
    const container = parent ? parent.children : tree;
    if (entry.row.parentElement !== container) insertInOrder(container, entry);
  }

  function placeSection(data) {
    if (!data || typeof data !== "object" || data.id === undefined || data.id === null) return;
    const id = String(data.id);
    let entry = sections.get(id);
    if (!entry) {
      const seq = arrivals++;
      entry = { id, data, seq, row: el("li", { class: "node", role: "treeitem", "data-section-id": id, "data-seq": seq }),
        children: el("ul", { role: "group" }) };
      sections.set(id, entry);
    } else {
      const moved = String(entry.data.parent_id ?? "") !== String(data.parent_id ?? entry.data.parent_id ?? "");
      entry.data = { ...entry.data, ...data };
      if (moved) entry.row.remove();
    }
    place(entry);
    // Sections that were waiting for this one move under it.
    for (const waiting of orphans.get(id) || []) {
      const child = sections.get(waiting);
      if (child && String(child.data.parent_id) === id) place(child);
    }
    orphans.delete(id);
    const current = entry.data;
    entry.row.replaceChildren(
      el("div", { class: "line" },
        resultBadge(resultWord(current.result) || (current.stop_time ? "" : "running")),
        el("button", { type: "button", class: "name linkish", onclick: () => chooseSection(id), text: sectionName(current, null) }),
        el("span", { class: "sub", text: current.section_type || "" }),
        el("span", { class: "time", text: timeOfDay(current.start_time) }),
        el("span", { class: "time" }, duration(current.run_time))),
      entry.children);
    if (chosen === id) entry.row.classList.add("chosen");
  }

  function showFiles(listing) {
    const entries = Array.isArray(listing) ? listing
      : (listing && typeof listing === "object" ? Object.values(listing).flat() : []);
    files.replaceChildren(...entries.map((entry) => {
      const name = fileName(entry);
      return el("li", {}, el("button", { type: "button", class: "linkish", text: name, onclick: () => chooseFile(name) }));
    }));
  }

  const following = () => {
    if (ended) return;
    status.textContent = "Following the running job.";
    statusError = false;
  };

  // Lines of a followed log, one line or a batch.
  function lines(pane, message, matches) {
    if (!pane.key || !matches) return;
    if (statusError) following();
    pane.add(linesOf(message.data), Number.isInteger(message.first_line) ? message.first_line : null, message.truncated,
      placeOf(message));
  }

  // A section's log: batches while it runs, then (once it ended) the rest of
  // its slice and word that it is complete; nothing is taken after that.
  function sectionLines(message) {
    if (String(message.section_id) !== chosen || sectionPane.ended) return;
    const finished = message.done === true || (!message.batch && message.status !== "running");
    if (message.batch || message.status === "running") lines(sectionPane, message, true);
    else if (finished) {
      // Its whole log at once, from its first line: what is here already is skipped.
      const content = message.data && typeof message.data === "object" && !Array.isArray(message.data)
        ? message.data.file_content : message.data;
      sectionPane.add(linesOf(content), Number.isInteger(message.first_line) ? message.first_line : 0, message.truncated);
    }
    if (!finished) return;
    sectionPane.ended = true;
    sectionPane.showHeld();
    const entry = sections.get(chosen);
    if (entry && typeof message.status === "string" && message.status !== "running") {
      placeSection({ ...entry.data, result: message.status });
    }
  }

  // The pane a tail's start is for. The server says which when it can;
  // else the start names the file: of the panes waiting for their start,
  // one that follows that file (any may be the task log), the one that asked
  // to go on in the file named first. Two panes that follow one name read
  // the same file.
  function startedPane(message) {
    if (typeof message.event_name === "string") {
      const pane = panes[message.event_name];
      if (!pane || !pane.key) return null;
      if (message.event_name === "tasklog" || message.name === undefined) return pane;
      return String(message.name) === String(pane.key.name) ? pane : null;
    }
    const filename = String(message.filename ?? "");
    const sectionFile = chosen !== null ? sections.get(chosen)?.data.log_file : null;
    const follows = (pane) => (pane === filePane ? filename === String(followedFile)
      : pane === sectionPane ? sectionFile !== null && sectionFile !== undefined && filename === String(sectionFile)
        : true);
    const candidates = Object.values(panes).filter((pane) => pane.key && pane.awaiting && follows(pane));
    const fileId = message.data && message.data.file_id;
    return candidates.find((pane) => pane.sentId !== null && pane.sentId === fileId)
      ?? candidates.find((pane) => pane !== taskPane) ?? candidates[0] ?? null;
  }

  function showEnd(data) {
    ended = true;
    const resultId = data && data.result_id;
    status.replaceChildren("The run has ended.", resultId ? " " : "",
      resultId ? link(["archive", resultId], `Open its archive ${resultId}`) : "");
    status.classList.add("ended");
  }

  socket.on("liveview", (message) => {
    if (!message || typeof message !== "object") return;
    switch (message.cmd) {
      case "connect_successfully":
        following();
        // A request sent before the connection dropped is answered no more.
        for (const pane of Object.values(panes)) if (pane.reading) pane.readFailed(null);
        send({ cmd: "get_testsuite" });
        send({ cmd: "files" });
        followTask();
        if (followedFile !== null) followFile();
        if (chosen !== null && !sectionPane.ended) {
          // The chosen section may have ended while the page was away: it is
          // asked for again once the tree says how it stands (or the tree is slow).
          clearTimeout(treeAwaited);
          treeAwaited = setTimeout(followSectionOnceKnown, 5000);
        }
        break;
      case "section":
        if (message.data && message.data.error) {
          status.textContent = String(message.data.error);
          statusError = true;
        }
        else placeSection(message.data);
        break;
      case "get_testsuite":
        for (const data of (message.data && message.data.sections) || []) placeSection(data);
        followSectionOnceKnown();
        break;
      case "tasklog":
        lines(taskPane, message, true);
        break;
      case "readfile":
        lines(filePane, message, message.filename === followedFile);
        break;
      case "section_log":
        sectionLines(message);
        break;
      case "read_lines": {
        const pane = panes[message.kind];
        if (pane && pane.key && (message.kind === "tasklog" || String(message.name) === String(pane.key.name))) {
          // Fewer lines than asked for (a message holds only so much): the
          // rest is asked for, from the first line that did not come.
          const more = pane.received(linesOf(message.data), message.first_line, message.truncated,
            { id: message.file_id, lost: message.lost === true });
          if (more) readLines(pane, more.from, more.count);
        }
        break;
      }
      case "tail_start": {
        const pane = startedPane(message);
        if (pane && message.data && typeof message.data === "object") pane.started(message.data.file_id);
        break;
      }
      case "tail_file": {
        // The followed file was removed or replaced, or a new one of its name came.
        const pane = panes[message.event_name];
        const data = message.data;
        if (!pane || !pane.key || !data || typeof data !== "object") break;
        if (message.event_name === "readfile" && String(message.name) !== String(followedFile)) break;
        if (message.event_name === "section_log") {
          // A section's slice does not go on in another file: its log ends.
          if (String(message.name) !== chosen || sectionPane.ended || data.state !== "gone") break;
          sectionPane.fileGone(data.next_line, SECTION_GONE, data.lost === true, data.maybe === true);
          sectionPane.ended = true;
          sectionPane.showHeld();
        } else if (data.state === "gone") pane.fileGone(data.next_line, FILE_GONE, data.lost === true, data.maybe === true);
        else if (data.state === "new") {
          pane.newFile(data.truncated === true, data.file_id, data.skipped === true, data.maybe === true);
        }
        break;
      }
      case "lagging": {
        // The server skipped lines to keep up: the tail goes on from its end.
        const pane = panes[message.event_name];
        if (pane && message.data) pane.lagging(message.data.resume_line);
        break;
      }
      case "files":
        showFiles(message.data);
        break;
      case "error": {
        const text = String(message.data ?? "error");
        if (message.received_cmd === "read_lines") {
          // Said where it was asked for; the button works again.
          for (const pane of Object.values(panes)) if (pane.reading) pane.readFailed(text);
        } else if (message.received_cmd === "readfile" && filePane.unanswered && followedFile !== null) {
          // The chosen file's tail was refused: said in its pane (the job's
          // next lines put the status right, not the file), and asked for
          // again until the name can be read or another file is chosen.
          filePane.refuse(refusalOf(text));
          askAgain = setTimeout(() => {
            askAgain = null;
            if (filePane.refused !== null) followFile();
          }, ASK_AGAIN_MS);
        } else if (!ended) {
          status.textContent = text;
          statusError = true;
        }
        break;
      }
      default:
        break;
    }
  });
  socket.on("terminate", showEnd);
  socket.on("disconnect", () => {
    // Asked for again once connected.
    clearTimeout(askAgain);
    askAgain = null;
    if (!ended) status.textContent = "Disconnected from the running job; reconnecting…";
  });
  socket.on("connect_error", () => {
    if (!ended) status.textContent = "Cannot reach the running job's viewer; trying again…";
  });

  show(view,
    el("h1", { text: "Live run" }),
    status,
    el("div", { class: "live-grid" },
      el("section", { class: "live-sections" }, el("h2", { text: "Sections" }), tree),
      el("section", {}, sectionTitle, sectionPane.view,
        el("h2", { text: "Task log" }), taskPane.view)),
    el("section", {}, el("h2", { text: "Files" }), files, fileTitle, filePane.view));
  // A hidden tab draws nothing (its animation frames wait): once shown, what
  // came meanwhile is drawn at once.
  const visible = () => {
    if (document.visibilityState === "visible") for (const pane of Object.values(panes)) pane.draw();
  };
  document.addEventListener("visibilitychange", visible);
  return () => {
    clearTimeout(treeAwaited);
    clearTimeout(askAgain);
    document.removeEventListener("visibilitychange", visible);
    socket.disconnect();
  };
}
