// A section's log, one page at a time (never the whole log), with its
// device command executions listed and marked where their lines begin; an
// execution opens on its own page with its lines.
import { api } from "./api.js";
import { el, errorNote, link, resultBadge, show } from "./dom.js";

export const PAGE_BYTES = 64 * 1024;
const encoder = new TextEncoder();
// Where each page was reached from, so that "Previous" can go back to it.
const previousPage = new Map();

function heading(resultId, section) {
  const name = section ? section.section_name || section.name || section.id : "";
  return el("h1", {}, section ? resultBadge(section.result) : null, " ", name || "Section",
    " ", el("span", { class: "sub mono", text: `${resultId} · section ${section ? section.id : ""}` }));
}

function executionTable(resultId, sectionId, executions) {
  if (!executions.length) return el("p", { class: "note", text: "No device command executions in this section." });
  return el("table", { class: "list executions" },
    el("thead", {}, el("tr", {}, ["Device", "Type", "Command", "Started", ""].map((h) => el("th", { scope: "col", text: h })))),
    el("tbody", {}, executions.map((execution) => el("tr", {},
      el("td", { text: execution.device || "" }),
      el("td", { text: execution.execute_type || "" }),
      el("td", { class: "mono", text: execution.title || "" }),
      el("td", { text: execution.start_time || "" }),
      el("td", {}, link(["archive", resultId, "section", sectionId, "execution", execution.execute_id], "Open"))))));
}

// The page's text as lines, each with the byte offset (from the section's
// start) at which it begins.
function linesOf(text, offset) {
  const lines = [];
  let at = offset;
  for (const line of text.split(/(?<=\n)/)) {
    if (line === "") continue;
    lines.push({ line, at });
    at += encoder.encode(line).length;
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
    if (!execution) return el("li", { text });
    return el("li", { class: "exec-start", "data-execute-id": execution.execute_id },
      link(["archive", resultId, "section", sectionId, "execution", execution.execute_id],
        `▶ ${execution.device || ""} ${execution.execute_type || ""}`, { class: "exec-link", title: "Open this execution" }),
      el("span", { text }));
  }));
}

function pager(resultId, sectionId, page, offset) {
  const base = ["archive", resultId, "section", sectionId];
  const key = `${resultId}/${sectionId}`;
  const back = previousPage.get(`${key}@${offset}`);
  const shown = `bytes ${page.offset ?? offset}–${page.next_offset ?? offset} of ${page.count ?? "?"}`;
  return el("nav", { class: "pager", "aria-label": "Log pages" },
    offset > 0 ? link(base, "⇤ Start", { "data-key": "home" }) : el("span", { class: "off", text: "⇤ Start" }),
    back !== undefined ? link(back ? [...base, "at", back] : base, "← Previous", { rel: "prev", "data-key": "p" })
      : el("span", { class: "off", text: "← Previous" }),
    el("span", { class: "sub", text: shown }),
    page.more ? link([...base, "at", page.next_offset], "Next →", { rel: "next", "data-key": "n", onclick: () => previousPage.set(`${key}@${page.next_offset}`, offset) })
      : el("span", { class: "off", text: "Next →" }));
}

export async function render(view, { resultId, sectionId, offset = 0 }) {
  document.title = `Section ${sectionId} · ${resultId} · zerith logs`;
  const [section, page, executions] = await Promise.allSettled([
    api.section(resultId, sectionId),
    api.sectionLog(resultId, sectionId, offset, PAGE_BYTES),
    api.executions(resultId, sectionId),
  ]);
  const record = section.status === "fulfilled" ? section.value : null;
  const listed = executions.status === "fulfilled" ? executions.value.executions : [];
  show(view,
    heading(resultId, record),
    el("p", {}, link(["archive", resultId], "← All sections of this archive")),
    el("h2", { text: "Device command executions" }),
    executions.status === "fulfilled" ? executionTable(resultId, sectionId, listed) : errorNote(executions.reason),
    el("h2", { text: "Log" }),
    page.status === "fulfilled"
      ? [pager(resultId, sectionId, page.value, offset), logList(resultId, sectionId, page.value, listed), pager(resultId, sectionId, page.value, offset)]
      : errorNote(page.reason));
  // n / p / Home page through the log from the keyboard.
  const keys = (event) => {
    if (event.target.closest("input, textarea") || event.altKey || event.ctrlKey || event.metaKey) return;
    const target = view.querySelector(`nav.pager a[data-key="${event.key === "Home" ? "home" : event.key}"]`);
    if (target) {
      event.preventDefault();
      target.click();
    }
  };
  document.addEventListener("keydown", keys);
  return () => document.removeEventListener("keydown", keys);
}

export async function renderExecution(view, { resultId, sectionId, executionId }) {
  document.title = `Execution · section ${sectionId} · ${resultId} · zerith logs`;
  let execution;
  try {
    execution = await api.execution(resultId, sectionId, executionId);
  } catch (error) {
    show(view, el("h1", { text: "Execution" }), errorNote(error));
    return;
  }
  const lines = execution.log && Array.isArray(execution.log.file_content) ? execution.log.file_content : [];
  show(view,
    el("h1", {}, `${execution.device || ""} `, el("span", { class: "mono", text: execution.title || execution.execute_type || "" })),
    el("p", {}, link(["archive", resultId, "section", sectionId], "← Back to the section's log")),
    el("dl", { class: "facts" },
      el("dt", { text: "Type" }), el("dd", { text: execution.execute_type || "" }),
      el("dt", { text: "Started" }), el("dd", { text: execution.start_time || "" }),
      el("dt", { text: "Lines" }), el("dd", { text: `${(execution.start_line ?? 0) + 1}–${execution.end_line ?? ""}` })),
    el("ol", { class: "log numbered execution", start: String((execution.start_line || 0) + 1) },
      lines.map((line) => el("li", { text: String(line).replace(/\n$/, "") }))));
}


