// A section: why it ended as it did (the outcome the archive's document
// gives: message, trace, captured output), then its log one page at a time
// (never the whole log): byte pages of the task log, with the device command
// executions listed and marked where their lines begin, or a Robot test's
// messages. An execution opens on its own page with its lines.
import { api } from "./api.js";
import { duration, el, errorNote, hash, link, logRow, markCut, resultBadge, show, summaryCounts } from "./dom.js";
import { className, judged, sectionName } from "./records.js";

export const PAGE_BYTES = 64 * 1024;
export const PAGE_MESSAGES = 500;
export const PAGE_EXECUTIONS = 500;
export const PAGE_LINES = 500;
const encoder = new TextEncoder();
const byteLength = (text) => encoder.encode(text).length;
const number = (value) => Number(value).toLocaleString("en-US");

// A script's own section comes with its script (`script`: its meta and
// summary), which names it and judges it where its record does neither, as
// on the overview (an xUnit suite's record has no name and no result).
function scriptOf(section) {
  return section && section.script && typeof section.script === "object" ? section.script : null;
}

function heading(resultId, sectionId, section, klass) {
  const script = scriptOf(section);
  const name = section ? sectionName(section, script) : `Section ${sectionId}`;
  return el("h1", {}, section ? resultBadge(section.result, judged(section, script)) : null, " ", name,
    klass ? [" ", el("span", { class: "sub mono classname", text: klass })] : null,
    " ", el("span", { class: "sub mono", text: `${resultId} · section ${sectionId}` }));
}

function facts(section, klass) {
  if (!section) return null;
  const rows = [
    ["Type", section.section_type || section.type],
    ["Class", klass],
    ["Started", section.start_time],
    ["Stopped", section.stop_time],
    ["Duration", duration(section.run_time)],
  ].filter(([, value]) => value !== undefined && value !== null && value !== "");
  return rows.length ? el("dl", { class: "facts" }, rows.map(([label, value]) => [el("dt", { text: label }), el("dd", {}, value)])) : null;
}

// --- The outcome -----------------------------------------------------------

const OUTCOME_TITLES = {
  failure: "Why it failed", error: "Why it errored", skipped: "Why it was skipped", passed: "Outcome",
};

function outcomeBlock(outcome) {
  if (!outcome || typeof outcome !== "object") return null;
  const kind = String(outcome.kind || "");
  const text = (value) => (value === undefined || value === null || value === "" ? null : String(value));
  const captured = (label, value) => (text(value) && text(value).trim()
    ? el("details", { class: "captured" }, el("summary", { text: label }), el("pre", { class: "log", text: value }))
    : null);
  const message = text(outcome.message);
  const trace = text(outcome.trace);
  return el("section", { class: `outcome outcome-${kind.replace(/[^a-z]/g, "")}`, "aria-label": "Outcome" },
    el("h2", {}, OUTCOME_TITLES[kind] || "Outcome",
      text(outcome.type) ? [" ", el("span", { class: "sub mono outcome-type", text: outcome.type })] : null),
    message ? el("pre", { class: "outcome-message", text: message }) : null,
    trace && trace !== message ? el("pre", { class: "log outcome-trace", "aria-label": "Trace", text: trace }) : null,
    !message && !trace ? el("p", { class: "note", text: "The record gives no message." }) : null,
    captured("Captured output (stdout)", outcome.system_out),
    captured("Captured output (stderr)", outcome.system_err),
    outcome.truncated ? el("p", { class: "note", text: "Texts too long to show are cut here." }) : null);
}

// --- Device command executions --------------------------------------------

function executionRows(resultId, sectionId, executions) {
  return executions.map((execution) => el("tr", {},
    el("td", { text: execution.device || "" }),
    el("td", { text: execution.execute_type || "" }),
    el("td", { class: "mono", text: execution.title || "" }),
    el("td", { text: execution.start_time || "" }),
    el("td", {}, link(["archive", resultId, "section", sectionId, "execution", execution.execute_id], "Open"))));
}

// The executions, a page at a time ("Show more" adds the next); unfolded on
// the log's first page, folded on the others.
function executionsBlock(resultId, sectionId, answer, open) {
  const listed = Array.isArray(answer.executions) ? answer.executions : [];
  const total = Number.isFinite(Number(answer.total)) ? Number(answer.total) : listed.length;
  const body = el("tbody", {}, executionRows(resultId, sectionId, listed));
  const shown = el("span", { class: "sub" });
  let loaded = listed.length;
  let more = Boolean(answer.more);
  const more_button = el("button", { type: "button", class: "linkish more", text: "Show more executions" });
  const refresh = () => {
    shown.textContent = `${number(loaded)} of ${number(Math.max(total, loaded))}`;
    more_button.hidden = !more;
  };
  more_button.addEventListener("click", async () => {
    more_button.disabled = true;
    try {
      const next = await api.executions(resultId, sectionId, loaded, PAGE_EXECUTIONS);
      const rows = Array.isArray(next.executions) ? next.executions : [];
      body.append(...executionRows(resultId, sectionId, rows));
      loaded += rows.length;
      more = Boolean(next.more) && rows.length > 0;
    } catch (error) {
      more_button.replaceWith(errorNote(error, "More executions"));
    }
    more_button.disabled = false;
    refresh();
  });
  refresh();
  const content = total === 0 && !listed.length
    ? el("p", { class: "note", text: "No device command executions in this section." })
    : [el("table", { class: "list executions" },
      el("thead", {}, el("tr", {}, ["Device", "Type", "Command", "Started", ""].map((h) => el("th", { scope: "col", text: h })))),
      body), more_button];
  return el("details", { class: "executions-block", open: open || null },
    el("summary", {}, el("h2", { class: "inline", text: "Device command executions" }), " ", shown), content);
}

// --- Byte pages of the task log -------------------------------------------

// The page's text as lines, each with the byte offset (from the section's
// start) at which it begins.
function linesOf(text, offset) {
  const lines = [];
  let at = offset;
  for (const line of text.split(/(?<=\n)/)) {
    if (line === "") continue;
    lines.push({ line, at });
    at += byteLength(line);
  }
  return lines;
}

function logList(resultId, sectionId, page, executions) {
  const starts = new Map();
  for (const execution of executions) {
    if (typeof execution.start_offset === "number") starts.set(execution.start_offset, execution);
  }
  const content = page.file_content;
  const items = typeof content === "string"
    ? linesOf(content, page.offset || 0)
    : (Array.isArray(content) ? content : []).map((entry) => ({ line: Array.isArray(entry) ? entry[entry.length - 1] : entry }));
  return el("ol", { class: "log", "aria-label": "Log lines" }, items.map(({ line, at }) => {
    const execution = at === undefined ? undefined : starts.get(at);
    const text = String(line ?? "").replace(/\n$/, "");
    if (!execution) return logRow({ text });
    return logRow({ class: "exec-start", "data-execute-id": execution.execute_id },
      link(["archive", resultId, "section", sectionId, "execution", execution.execute_id],
        `▶ ${execution.device || ""} ${execution.execute_type || ""}`, { class: "exec-link", title: "Open this execution" }),
      el("span", { text }));
  }));
}

// How the server pages a log of `count` bytes by `size`: a page that stops
// short of the log's end gives back whole lines (its next page starts after
// its last line break), unless one line fills it, which is then shown in
// pieces of a page. The page asked for at `offset` starts where that offset's
// line starts, unless the line began a whole page or more before it (a piece).
// `breaks` (ascending) are the byte offsets of the line breaks wherever the
// questions look: a page back from an offset (its line's start), a page on
// from a start (where Next goes).
function pagesOf(breaks, count, size) {
  // The last break in [from, to), or -1.
  const lastBreak = (from, to) => {
    let low = 0;
    let high = breaks.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (breaks[middle] < to) low = middle + 1;
      else high = middle;
    }
    return low > 0 && breaks[low - 1] >= from ? breaks[low - 1] : -1;
  };
  const lineStart = (offset) => {
    const cut = lastBreak(offset - size, offset);
    if (cut >= 0) return cut + 1;
    return offset < size ? 0 : offset;
  };
  const next = (start) => {
    if (start + size >= count) return null;
    const cut = lastBreak(start, start + size);
    return cut >= 0 ? cut + 1 : start + size;
  };
  return {
    lineStart,
    // The page before `start`: the earliest that starts within a page before
    // it. Each of those runs past `start`'s line break and a later page never
    // ends earlier, so when any page's Next is `start`, this one's is too:
    // Previous then Next comes back.
    previous(start) {
      for (let at = Math.max(0, start - size); at < start; at += 1) {
        if (lineStart(at) === at) return at;
      }
      return 0;
    },
    // The last page: of the pages that a Next leads to, the first that runs
    // to the log's end. A page within the two pages before the end leads
    // there (known breaks: three pages back from the end).
    last() {
      for (let at = Math.max(0, count - 2 * size); at < count - size; at += 1) {
        if (lineStart(at) !== at) continue;
        const to = next(at);
        if (to !== null && to + size >= count) return to;
      }
      return null;
    },
  };
}

function breaksOf(text, start) {
  const bytes = encoder.encode(text);
  const breaks = [];
  for (let i = bytes.indexOf(10); i >= 0; i = bytes.indexOf(10, i + 1)) breaks.push(start + i);
  return breaks;
}

// The line breaks of the log in [from, to), read a page at a time (what a
// page's answer leaves out after its last line break holds none). Bytes that
// end a character cut by a page's first byte read as replacement characters,
// whose lengths are not theirs: such a page is read again from a byte
// earlier (a character has at most three bytes after its first).
async function breaksIn(resultId, sectionId, from, to, size) {
  const stride = Math.max(1, size - 3);
  const reads = [];
  for (let at = Math.max(0, from); at < to; at += stride) {
    const end = Math.min(to, at + stride);
    reads.push((async () => {
      for (let start = at; ; start -= 1) {
        const answer = await api.sectionLog(resultId, sectionId, start, end - start, "bytes");
        const text = typeof answer.file_content === "string" ? answer.file_content : "";
        if (start === 0 || at - start === 3 || !text.startsWith("\uFFFD")) return breaksOf(text, start);
      }
    })());
  }
  return (await Promise.all(reads)).flat();
}

// The line breaks in the two pages before `offset`: enough to place it and to
// find the page before the page placed there.
async function around(resultId, sectionId, offset, size) {
  const breaks = await breaksIn(resultId, sectionId, offset - 2 * size, offset, size);
  return { breaks, lineStart: pagesOf(breaks, Infinity, size).lineStart(offset) };
}

async function lastStart(resultId, sectionId, count, size) {
  const breaks = await breaksIn(resultId, sectionId, count - 3 * size, count, size);
  return pagesOf(breaks, count, size).last();
}

// Where End goes, by log: the same from each of its pages, so found once as
// the pages are turned (the last few logs' answers kept; one that failed is
// asked again).
const lastStarts = new Map();
const LAST_STARTS_KEPT = 16;

function lastStartOf(resultId, sectionId, count, size) {
  const key = JSON.stringify([resultId, sectionId, count, size]);
  let known = lastStarts.get(key);
  if (known === undefined) {
    known = lastStart(resultId, sectionId, count, size).catch(() => {
      lastStarts.delete(key);
      return null;
    });
    if (lastStarts.size >= LAST_STARTS_KEPT) lastStarts.delete(lastStarts.keys().next().value);
    lastStarts.set(key, known);
  }
  return known;
}

function pagerNav(label, { first, previous, next, last, shown }) {
  const step = (target, text, key, rel) => (target
    ? link(target, text, { "data-key": key, rel })
    : el("span", { class: "off", "aria-disabled": "true", text }));
  return el("nav", { class: "pager", "aria-label": label },
    step(first, "⇤ Start", "home"), step(previous, "← Previous", "p", "prev"),
    el("span", { class: "sub", text: shown }),
    step(next, "Next →", "n", "next"), last !== undefined ? step(last, "End ⇥", "end") : null);
}

function bytePager(resultId, sectionId, page, offset, previous, last) {
  const base = ["archive", resultId, "section", sectionId];
  const at = (value) => (value > 0 ? [...base, "at", value] : base);
  const end = page.next_offset ?? offset;
  const total = page.count ?? page.total;
  const shown = `bytes ${number(page.offset ?? offset)}–${number(end)}${total !== undefined && total !== null ? ` of ${number(total)}` : ""}`;
  // No End on a log of one page; off on the page that runs to the log's end.
  let toLast;
  if (!page.more) toLast = offset > 0 ? null : undefined;
  else if (Number.isFinite(last) && last > offset) toLast = at(last);
  return pagerNav("Log pages", {
    first: offset > 0 ? base : null,
    previous: offset > 0 ? at(previous) : null,
    next: page.more ? at(page.next_offset) : null,
    last: toLast,
    shown,
  });
}

// --- Robot messages ---------------------------------------------------------

function messagesOf(page) {
  if (Array.isArray(page.messages)) return page.messages;
  return (Array.isArray(page.file_content) ? page.file_content : []).map((entry) => (Array.isArray(entry)
    ? { time: entry[0], level: entry.length > 2 ? entry[1] : "", text: entry[entry.length - 1] }
    : { time: "", level: "", text: entry }));
}

function messageList(page, offset) {
  const messages = messagesOf(page);
  if (!messages.length) return el("p", { class: "note", text: "No messages." });
  return el("ol", { class: "log messages numbered", start: String(offset + 1), "aria-label": "Messages" },
    messages.map((message) => {
      const level = String((message && message.level) || "").toUpperCase();
      const marked = ["FAIL", "ERROR", "WARN"].includes(level);
      return logRow({ class: `message level-${level.toLowerCase().replace(/[^a-z]/g, "")}${marked ? " marked" : ""}` },
        el("span", { class: "time", text: (message && message.time) || "" }), " ",
        el("span", { class: `level level-${level.toLowerCase().replace(/[^a-z]/g, "")}`, text: level || "—" }), " ",
        el("span", { class: "text", text: String((message && message.text) ?? "") }));
    }));
}

function messagePager(resultId, sectionId, page, offset) {
  const base = ["archive", resultId, "section", sectionId];
  const at = (value) => (value > 0 ? [...base, "at", value] : base);
  const messages = messagesOf(page);
  const limit = Number(page.limit) > 0 ? Number(page.limit) : PAGE_MESSAGES;
  const total = Number(page.total ?? page.count);
  const known = Number.isFinite(total);
  const shown = messages.length
    ? `messages ${number(offset + 1)}–${number(offset + messages.length)}${known ? ` of ${number(total)}` : ""}`
    : `no messages here${known ? ` (${number(total)} in all)` : ""}`;
  const lastStart = known && total > 0 ? Math.floor((total - 1) / limit) * limit : null;
  return pagerNav("Message pages", {
    first: offset > 0 ? base : null,
    previous: offset > 0 ? at(Math.max(0, offset - limit)) : null,
    next: page.more ? at(page.next_offset ?? offset + messages.length) : null,
    last: lastStart !== null && lastStart !== offset ? at(lastStart) : null,
    shown,
  });
}

// --- The page ----------------------------------------------------------------

function keyboardPaging(view) {
  // n / p / Home / End page through the log from the keyboard.
  const keys = (event) => {
    if (event.target.closest("input, textarea, select") || event.altKey || event.ctrlKey || event.metaKey) return;
    const name = { Home: "home", End: "end" }[event.key] || event.key;
    const target = view.querySelector(`nav.pager a[data-key="${name}"]`);
    if (target) {
      event.preventDefault();
      target.click();
    }
  };
  document.addEventListener("keydown", keys);
  return () => document.removeEventListener("keydown", keys);
}

export async function render(view, { resultId, sectionId, offset = 0 }) {
  document.title = `Section ${sectionId} · ${resultId} · zerith logs`;
  const [section, outcome, first] = await Promise.allSettled([
    api.section(resultId, sectionId),
    api.outcome(resultId, sectionId),
    // No limit: the server's page (64 KiB of a log, 500 Robot messages) fits either.
    api.sectionLog(resultId, sectionId, offset),
  ]);
  const record = section.status === "fulfilled" ? section.value : null;
  if (record) document.title = `${sectionName(record, scriptOf(record))} · ${resultId} · zerith logs`;
  const told = outcome.status === "fulfilled" && outcome.value.outcome && typeof outcome.value.outcome === "object"
    ? outcome.value.outcome : null;
  const klass = className(record) || className(told);
  const top = [
    heading(resultId, sectionId, record, klass),
    scriptOf(record) ? el("p", {}, summaryCounts(scriptOf(record).summary)) : null,
    el("p", {}, link(["archive", resultId], "← All sections of this archive")),
    section.status === "rejected" ? errorNote(section.reason, "The section's record") : facts(record, klass),
    outcome.status === "fulfilled" ? outcomeBlock(outcome.value.outcome)
      : errorNote(outcome.reason, "The section's outcome"),
  ];
  if (first.status === "rejected") {
    show(view, top, el("h2", { text: "Log" }), errorNote(first.reason, "The section's log"));
    return keyboardPaging(view);
  }
  let page = first.value;
  if (page.unit === "messages" || Array.isArray(page.messages)) {
    show(view, top, el("h2", { text: "Messages" }),
      messagePager(resultId, sectionId, page, offset), messageList(page, offset),
      messagePager(resultId, sectionId, page, offset));
    return keyboardPaging(view);
  }
  if (page.no_log) {
    show(view, top, el("p", { class: "note no-log", text: "No log was recorded for this section." }));
    return keyboardPaging(view);
  }
  let start = offset;
  let previous = 0;
  const size = Number(page.limit) > 0 ? Number(page.limit) : PAGE_BYTES;
  // The log's length in bytes, which every byte page tells.
  const count = Number.isFinite(Number(page.count ?? page.total)) ? Number(page.count ?? page.total) : Infinity;
  // Unknown when it cannot be read: the pager then offers no End.
  const lastOf = (shown) => (shown.more && count < Infinity ? lastStartOf(resultId, sectionId, count, size) : null);
  let last = lastOf(page);
  const [executions, neighbours] = await Promise.allSettled([
    api.executions(resultId, sectionId, 0, PAGE_EXECUTIONS),
    offset > 0 ? around(resultId, sectionId, offset, size) : Promise.resolve(null),
  ]);
  if (neighbours.status === "fulfilled" && neighbours.value) {
    let breaks = neighbours.value.breaks;
    if (neighbours.value.lineStart !== offset) {
      // A link into the middle of a line: show the whole line, from its start.
      start = neighbours.value.lineStart;
      const target = hash(start > 0 ? ["archive", resultId, "section", sectionId, "at", start] : ["archive", resultId, "section", sectionId]);
      if (view.isConnected) history.replaceState(null, "", target);
      try {
        let placed;
        [page, placed] = await Promise.all([api.sectionLog(resultId, sectionId, start, size),
          start > 0 ? around(resultId, sectionId, start, size).catch(() => null) : null]);
        breaks = placed && placed.breaks;
      } catch (error) {
        show(view, top, el("h2", { text: "Log" }), errorNote(error, "The section's log"));
        return keyboardPaging(view);
      }
      last = last ?? lastOf(page);
    }
    if (start > 0 && breaks) previous = pagesOf(breaks, count, size).previous(start);
  }
  const end = await last;
  const listed = executions.status === "fulfilled" && Array.isArray(executions.value.executions) ? executions.value.executions : [];
  show(view, top,
    executions.status === "fulfilled" ? executionsBlock(resultId, sectionId, executions.value, start === 0)
      : errorNote(executions.reason, "Device command executions"),
    el("h2", { text: "Log" }),
    bytePager(resultId, sectionId, page, start, previous, end), logList(resultId, sectionId, page, listed),
    bytePager(resultId, sectionId, page, start, previous, end));
  return keyboardPaging(view);
}

// Past any execution's last line: asked for the page that ends before it,
// the server gives the one that ends with the last line.
const PAST_THE_END = 10 ** 15 - 1;

// An execution's page: from line `offset` on (as many lines as a page holds,
// in lines and bytes), or the one that ends just before line `before`, or
// (`end`) the one that holds the last line. Next goes on from the page's last
// line and Previous back from its first, so both walks show every line once.
export async function renderExecution(view, { resultId, sectionId, executionId, offset = 0, before, end = false }) {
  document.title = `Execution · section ${sectionId} · ${resultId} · zerith logs`;
  const base = ["archive", resultId, "section", sectionId, "execution", executionId];
  const at = (value) => (value > 0 ? [...base, "at", value] : base);
  const back = (value) => [...base, "before", value];
  let execution;
  try {
    execution = await api.execution(resultId, sectionId, executionId,
      end ? { before: PAST_THE_END, limit: PAGE_LINES }
        : before !== undefined ? { before, limit: PAGE_LINES } : { offset, limit: PAGE_LINES });
  } catch (error) {
    show(view, el("h1", { text: "Execution" }), errorNote(error));
    return null;
  }
  const log = execution.log && typeof execution.log === "object" ? execution.log : {};
  const content = log.file_content;
  let lines = typeof content === "string" ? content.split(/(?<=\n)/).filter((line) => line !== "")
    : (Array.isArray(content) ? content : []);
  let from = Number(log.offset) || 0;
  const limit = Number(log.limit) > 0 ? Number(log.limit) : PAGE_LINES;
  const total = Number(log.total);
  const known = Number.isFinite(total) && total > 0;
  // End's page is the one of `limit` lines, counted from the first, that
  // holds the last line, as a walk of Next from the start has it, when that
  // page holds all its lines; else (very long lines cut it short by its
  // bytes) the one that ends with the last line. The first is then within
  // the second, which the server sent.
  if (end) {
    const aligned = known ? Math.floor((total - 1) / limit) * limit : 0;
    if (aligned >= from && aligned < from + lines.length) {
      lines = lines.slice(aligned - from);
      from = aligned;
    }
    const target = hash(from === aligned ? at(from) : back(from + lines.length));
    if (view.isConnected) history.replaceState(null, "", target);
  }
  const firstLine = (execution.start_line || 0) + from;
  const more = known ? from + lines.length < total : Boolean(log.more);
  const paged = more || from > 0;
  // Off where the last line shows.
  const nav = () => pagerNav("Execution pages", {
    first: from > 0 ? base : null,
    previous: from > 0 ? back(from) : null,
    next: more ? at(from + lines.length) : null,
    last: more || !lines.length ? [...base, "end"] : null,
    shown: lines.length ? `lines ${number(from + 1)}–${number(from + lines.length)}${Number.isFinite(total) ? ` of ${number(total)}` : ""}` : "no lines",
  });
  // A line longer than a page holds comes alone, cut.
  const cut = log.truncated && lines.length === 1 && Number.isInteger(log.cut_size) ? log.cut_size : null;
  const row = (line) => {
    const text = String(line).replace(/\n$/, "");
    const item = logRow({ text });
    return cut !== null ? markCut(item, byteLength(text), cut) : item;
  };
  show(view,
    el("h1", {}, `${execution.device || ""} `, el("span", { class: "mono", text: execution.title || execution.execute_type || "" })),
    el("p", {}, link(["archive", resultId, "section", sectionId], "← Back to the section's log")),
    el("dl", { class: "facts" },
      el("dt", { text: "Type" }), el("dd", { text: execution.execute_type || "" }),
      el("dt", { text: "Started" }), el("dd", { text: execution.start_time || "" }),
      el("dt", { text: "Lines" }), el("dd", { text: `${(execution.start_line ?? 0) + 1}–${execution.end_line ?? ""}` })),
    paged ? nav() : null,
    el("ol", { class: "log numbered execution", start: String(firstLine + 1) }, lines.map(row)),
    paged ? nav() : null);
  return keyboardPaging(view);
}
