// The running job, over Socket.IO ("/liveview"): its sections appear and
// change state as the reporter announces them, a chosen section's log and
// the task log follow as they grow, the run's files are listed, and the end
// of the run is shown (with a link to its archive once indexed).
import { io } from "../vendor/socket.io.esm.min.js";
import { duration, el, link, resultBadge, show } from "./dom.js";

// Lines kept on screen per followed log; older ones scroll away, so a long
// run stays quick.
const KEEP_LINES = 2000;

function appendLine(list, line) {
  list.append(el("li", { text: String(line ?? "").replace(/\n$/, "") }));
  while (list.childElementCount > KEEP_LINES) list.firstElementChild.remove();
  const box = list.parentElement;
  if (box && box.dataset.follow !== "off") box.scrollTop = box.scrollHeight;
}

function setLines(list, content) {
  list.replaceChildren();
  let text = content;
  if (content && typeof content === "object" && !Array.isArray(content)) text = content.file_content ?? "";
  const lines = Array.isArray(text) ? text : String(text ?? "").split(/(?<=\n)/);
  for (const line of lines.slice(-KEEP_LINES)) if (line !== "") appendLine(list, line);
}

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

export function render(view) {
  document.title = "Live run · zerith logs";
  const sections = new Map();  // id -> { data, row }
  const status = el("p", { class: "note", role: "status", text: "Connecting to the running job…" });
  const tree = el("ul", { class: "tree live", role: "tree" });
  const sectionTitle = el("h2", { text: "Section log" });
  const sectionLog = el("ol", { class: "log" });
  const taskLog = el("ol", { class: "log" });
  const fileTitle = el("h2", { text: "File" });
  const fileLog = el("ol", { class: "log" });
  const files = el("ul", { class: "files" });
  let chosen = null;  // id of the section whose log is shown
  let followedFile = null;

  const socket = io("/liveview", { transports: ["websocket", "polling"] });
  const send = (message) => socket.emit("liveview", message);

  const stopTail = (eventName, name) => send({ cmd: "stop_tailing", data: { event_name: eventName, name } });

  function chooseSection(id) {
    const entry = sections.get(id);
    if (!entry) return;
    if (chosen !== null && chosen !== id) stopTail("section_log", chosen);
    chosen = id;
    for (const other of tree.querySelectorAll(".chosen")) other.classList.remove("chosen");
    entry.row.classList.add("chosen");
    sectionTitle.replaceChildren("Section log: ", entry.data.section_name || id);
    sectionLog.replaceChildren();
    send({ cmd: "section_log", data: entry.data });
  }

  function placeSection(data) {
    if (!data || typeof data !== "object" || data.id === undefined) return;
    const id = String(data.id);
    let entry = sections.get(id);
    if (!entry) {
      const row = el("li", { class: "node", role: "treeitem", "data-section-id": id });
      entry = { data, row, children: el("ul", { role: "group" }) };
      sections.set(id, entry);
      const parent = data.parent_id === null || data.parent_id === undefined ? null : sections.get(String(data.parent_id));
      (parent ? parent.children : tree).append(row);
    } else {
      entry.data = { ...entry.data, ...data };
    }
    const current = entry.data;
    entry.row.replaceChildren(
      el("div", { class: "line" },
        resultBadge(current.result),
        el("button", { type: "button", class: "name linkish", onclick: () => chooseSection(id), text: current.section_name || id }),
        el("span", { class: "sub", text: current.section_type || "" }),
        el("span", { class: "time", text: timeOfDay(current.start_time) }),
        el("span", { class: "time", text: duration(current.run_time) })),
      entry.children);
    if (chosen === id) entry.row.classList.add("chosen");
  }

  function showFiles(listing) {
    const entries = Array.isArray(listing) ? listing
      : (listing && typeof listing === "object" ? Object.values(listing).flat() : []);
    files.replaceChildren(...entries.map((entry) => {
      const name = fileName(entry);
      return el("li", {}, el("button", { type: "button", class: "linkish", text: name, onclick: () => {
        if (followedFile !== null) stopTail("readfile", followedFile);
        followedFile = name;
        fileTitle.replaceChildren("File: ", name);
        fileLog.replaceChildren();
        send({ cmd: "readfile", data: name });
      } }));
    }));
  }

  socket.on("liveview", (message) => {
    if (!message || typeof message !== "object") return;
    switch (message.cmd) {
      case "connect_successfully":
        status.textContent = "Following the running job.";
        send({ cmd: "get_testsuite" });
        send({ cmd: "files" });
        send({ cmd: "tasklog" });
        break;
      case "section":
        if (message.data && message.data.error) status.textContent = String(message.data.error);
        else placeSection(message.data);
        break;
      case "get_testsuite":
        for (const data of (message.data && message.data.sections) || []) placeSection(data);
        break;
      case "tasklog":
        appendLine(taskLog, message.data);
        break;
      case "readfile":
        if (message.filename === followedFile) appendLine(fileLog, message.data);
        break;
      case "section_log":
        if (String(message.section_id) !== chosen) break;
        if (message.status === "running" && typeof message.data === "string") appendLine(sectionLog, message.data);
        else {
          setLines(sectionLog, message.data);
          const entry = sections.get(chosen);
          if (entry && message.status) placeSection({ ...entry.data, result: message.status });
        }
        break;
      case "files":
        showFiles(message.data);
        break;
      case "error":
        status.textContent = String(message.data ?? "error");
        break;
      default:
        break;
    }
  });
  socket.on("terminate", (data) => {
    const resultId = data && data.result_id;
    status.replaceChildren("The run has ended.", resultId ? " " : "",
      resultId ? link(["archive", resultId], `Open its archive ${resultId}`) : "");
    status.classList.add("ended");
  });
  socket.on("disconnect", () => {
    if (!status.classList.contains("ended")) status.textContent = "Disconnected from the running job.";
  });
  socket.on("connect_error", () => { status.textContent = "Cannot reach the running job's viewer."; });

  const box = (list, label) => el("div", { class: "logbox", tabindex: "0", "aria-label": label,
    onscroll: (event) => {
      const node = event.currentTarget;
      node.dataset.follow = node.scrollTop + node.clientHeight >= node.scrollHeight - 4 ? "on" : "off";
    } }, list);
  show(view,
    el("h1", { text: "Live run" }),
    status,
    el("div", { class: "live-grid" },
      el("section", { class: "live-sections" }, el("h2", { text: "Sections" }), tree),
      el("section", {}, sectionTitle, box(sectionLog, "Section log"),
        el("h2", { text: "Task log" }), box(taskLog, "Task log"))),
    el("section", {}, el("h2", { text: "Files" }), files, fileTitle, box(fileLog, "File")));
  return () => socket.disconnect();
}
