// The running job, over Socket.IO ("/liveview"): its sections appear and
// change state as the reporter announces them, a chosen section's log and
// the task log follow as they grow, the run's files are listed, and the end
// of the run is shown (with a link to its archive once indexed).
//
// A followed log starts from its last lines and arrives in batches; each
// batch is drawn in one DOM update and one scroll, and only the last few
// thousand lines stay on screen (earlier ones load on demand). After a
// reconnect each tail resumes at the line it had reached.
import { io } from "../vendor/socket.io.esm.min.js";
import { duration, el, link, resultBadge, show } from "./dom.js";
import { resultWord, sectionName } from "./records.js";

// Lines kept on screen per followed log while it follows its end.
const KEEP_LINES = 3000;
// Lines kept while the reader looks at earlier lines (no more follow).
const KEEP_READING = 20000;
// Lines asked for when a log opens, and per "earlier lines" request.
const TAIL_LINES = 1000;
const EARLIER_LINES = 1000;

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

// One followed log on screen: the lines from `first` to `next` - 1 (line
// numbers of the followed file or section), drawn a batch at a time.
class LogPane {
  constructor(label, requestEarlier) {
    this.list = el("ol", { class: "log" });
    this.earlier = el("button", { type: "button", class: "linkish earlier", hidden: true, text: "Show earlier lines" });
    this.earlier.addEventListener("click", () => requestEarlier(this));
    this.box = el("div", { class: "logbox", tabindex: "0", "aria-label": label }, this.earlier, this.list);
    this.box.addEventListener("scroll", () => {
      this.follow = this.box.scrollTop + this.box.clientHeight >= this.box.scrollHeight - 4;
    });
    this.reset(null);
  }

  // Starts over for another stream (`key` tells replies of the old one apart).
  reset(key) {
    this.key = key;
    this.first = null;     // number of the first line on screen
    this.next = null;      // number of the line expected next
    this.pending = [];     // lines waiting for the next draw
    this.pendingFirst = null;
    this.follow = true;
    this.scheduled = false;
    this.list.replaceChildren();
    this.earlier.hidden = true;
    this.earlier.disabled = false;
  }

  // Lines of the stream, `firstLine` being the number of the first (null when
  // the server does not number them: they follow what came before).
  add(lines, firstLine) {
    if (!lines.length) return;
    let at = Number.isInteger(firstLine) ? firstLine : this.next ?? 0;
    if (this.next !== null && at < this.next) {
      // Lines already shown (a resumed tail may overlap): skip them.
      lines = lines.slice(this.next - at);
      at = this.next;
      if (!lines.length) return;
    }
    if (this.next !== null && at > this.next) this.pending.push({ gap: at - this.next });
    if (this.first === null) this.first = at;
    if (this.pendingFirst === null) this.pendingFirst = at;
    for (const line of lines) this.pending.push(line);
    this.next = at + lines.length;
    // A hidden tab draws nothing: keep only what would stay on screen.
    if (this.pending.length > KEEP_LINES * 2) this.pending = this.pending.slice(-KEEP_LINES);
    if (!this.scheduled) {
      this.scheduled = true;
      requestAnimationFrame(() => this.draw());
    }
  }

  draw() {
    this.scheduled = false;
    if (!this.pending.length) return;
    const fragment = document.createDocumentFragment();
    for (const line of this.pending) {
      if (typeof line === "object") {
        fragment.append(el("li", { class: "gap", text: `⋯ ${line.gap.toLocaleString("en-US")} lines not shown` }));
      } else {
        fragment.append(el("li", { text: line.replace(/\n$/, "") }));
      }
    }
    this.pending = [];
    this.pendingFirst = null;
    this.list.append(fragment);
    this.trim(this.follow ? KEEP_LINES : KEEP_READING);
    this.earlier.hidden = !(this.first > 0);
    if (this.follow) this.box.scrollTop = this.box.scrollHeight;
  }

  trim(keep) {
    const extra = this.list.childElementCount - keep;
    if (extra <= 0) return;
    const range = document.createRange();
    range.setStartBefore(this.list.firstElementChild);
    range.setEndAfter(this.list.children[extra - 1]);
    let dropped = 0;
    for (let i = 0; i < extra; i += 1) if (!this.list.children[i].classList.contains("gap")) dropped += 1;
    range.deleteContents();
    this.first += dropped;
    this.earlier.hidden = !(this.first > 0);
  }

  // Earlier lines, from `firstLine`, put before those on screen.
  prepend(lines, firstLine) {
    if (this.first === null || !Number.isInteger(firstLine) || firstLine >= this.first) return;
    const wanted = lines.slice(0, this.first - firstLine);
    const fragment = document.createDocumentFragment();
    for (const line of wanted) fragment.append(el("li", { text: String(line).replace(/\n$/, "") }));
    const height = this.box.scrollHeight;
    this.follow = false;
    this.list.prepend(fragment);
    this.first = firstLine;
    this.box.scrollTop += this.box.scrollHeight - height;
    this.earlier.hidden = !(this.first > 0);
    this.earlier.disabled = false;
  }

  // Shows a whole log given at once (a finished section).
  setAll(lines) {
    const key = this.key;
    this.reset(key);
    const shown = lines.slice(-KEEP_LINES);
    this.add(shown, lines.length - shown.length);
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

  const socket = io("/liveview", { transports: ["websocket", "polling"] });
  const send = (message) => socket.emit("liveview", message);

  const requestEarlier = (pane) => {
    if (!pane.key || !(pane.first > 0)) return;
    pane.earlier.disabled = true;
    const from = Math.max(0, pane.first - EARLIER_LINES);
    const data = { kind: pane.key.kind, from_line: from, limit: pane.first - from };
    if (pane.key.name !== null) data.name = pane.key.name;  // none: the task log
    send({ cmd: "read_lines", data });
  };
  const taskPane = new LogPane("Task log", requestEarlier);
  const sectionPane = new LogPane("Section log", requestEarlier);
  const filePane = new LogPane("File", requestEarlier);
  const panes = { tasklog: taskPane, section_log: sectionPane, readfile: filePane };

  // Asks for a log to follow: its last lines first, or from the line it had
  // reached (after a reconnect).
  const opts = (pane) => (pane.next !== null ? { batch: true, from_line: pane.next } : { batch: true, tail: TAIL_LINES });
  const followTask = () => {
    if (!taskPane.key) taskPane.reset({ kind: "tasklog", name: null });
    send({ cmd: "tasklog", opts: opts(taskPane) });
  };
  const followSection = () => {
    const entry = sections.get(chosen);
    if (entry) send({ cmd: "section_log", data: entry.data, opts: opts(sectionPane) });
  };
  const followFile = () => send({ cmd: "readfile", data: followedFile, opts: opts(filePane) });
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

  // Lines of a followed log, one line or a batch.
  function lines(pane, message, matches) {
    if (!pane.key || !matches) return;
    pane.add(linesOf(message.data), Number.isInteger(message.first_line) ? message.first_line : null);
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
        if (!ended) status.textContent = "Following the running job.";
        send({ cmd: "get_testsuite" });
        send({ cmd: "files" });
        followTask();
        if (chosen !== null) followSection();
        if (followedFile !== null) followFile();
        break;
      case "section":
        if (message.data && message.data.error) status.textContent = String(message.data.error);
        else placeSection(message.data);
        break;
      case "get_testsuite":
        for (const data of (message.data && message.data.sections) || []) placeSection(data);
        break;
      case "tasklog":
        lines(taskPane, message, true);
        break;
      case "readfile":
        lines(filePane, message, message.filename === followedFile);
        break;
      case "section_log": {
        if (String(message.section_id) !== chosen) break;
        if (message.status === "running" || message.batch) lines(sectionPane, message, true);
        else {
          sectionPane.setAll(linesOf(message.data && typeof message.data === "object" && !Array.isArray(message.data)
            ? message.data.file_content : message.data));
          const entry = sections.get(chosen);
          if (entry && message.status) placeSection({ ...entry.data, result: message.status });
        }
        break;
      }
      case "read_lines": {
        const pane = panes[message.kind];
        if (pane && pane.key && (message.kind === "tasklog" || String(message.name) === String(pane.key.name))) {
          pane.prepend(linesOf(message.data), message.first_line);
        }
        break;
      }
      case "lagging": {
        // The server skipped lines to keep up: the tail goes on from its end.
        const pane = panes[message.event_name];
        if (pane && pane.next !== null && message.data && Number.isInteger(message.data.resume_line)) {
          pane.next = Math.min(pane.next, message.data.resume_line);
        }
        break;
      }
      case "files":
        showFiles(message.data);
        break;
      case "error":
        if (!ended) status.textContent = String(message.data ?? "error");
        break;
      default:
        break;
    }
  });
  socket.on("terminate", showEnd);
  socket.on("disconnect", () => {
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
      el("section", {}, sectionTitle, sectionPane.box,
        el("h2", { text: "Task log" }), taskPane.box)),
    el("section", {}, el("h2", { text: "Files" }), files, fileTitle, filePane.box));
  return () => socket.disconnect();
}
