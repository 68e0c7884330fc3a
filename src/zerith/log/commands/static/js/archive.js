// One archive: its overview, then each script with its sections as a tree
// (results, times, counts). Children unfold on demand, so a run of many
// thousand sections shows quickly.
import { api } from "./api.js";
import { duration, el, errorNote, link, resultBadge, show, summaryCounts } from "./dom.js";
import { archiveTitle, className, judged, resultWord, scriptRecord, scriptTitle, sectionName } from "./records.js";

function field(label, value) {
  if (value === undefined || value === null || value === "") return null;
  return [el("dt", { text: label }), el("dd", {}, value)];
}

// Children of each section, by the parent's id; sections whose parent is
// not in the script are roots.
function childrenOf(sections) {
  const ids = new Set(sections.map((section) => String(section.id)));
  const children = new Map();
  for (const section of sections) {
    const parent = section.parent_id === null || section.parent_id === undefined || !ids.has(String(section.parent_id))
      ? null : String(section.parent_id);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(section);
  }
  return children;
}

function sectionNode(resultId, script, section, children, depth) {
  const kids = children.get(String(section.id)) || [];
  const item = el("li", { class: "node", role: "treeitem", "data-section-id": section.id });
  const line = el("div", { class: "line" },
    kids.length
      ? el("button", { class: "toggle", type: "button", "aria-expanded": "false", title: "Show sections inside", text: "▸" })
      : el("span", { class: "toggle leaf" }),
    resultBadge(section.result, judged(section, script, children)),
    link(["archive", resultId, "section", section.id], sectionName(section, script), { class: "name" }),
    className(section) ? el("span", { class: "sub mono classname", text: className(section) }) : null,
    el("span", { class: "sub", text: section.section_type || section.type || "" }),
    el("span", { class: "time", text: section.start_time || "" }),
    el("span", { class: "time" }, duration(section.run_time)),
    kids.length ? el("span", { class: "sub", text: `${kids.length} inside` }) : null);
  item.append(line);
  if (kids.length) {
    const toggle = line.querySelector("button.toggle");
    let list = null;
    const open = (wanted) => {
      if (wanted && !list) {
        list = el("ul", { role: "group" }, kids.map((kid) => sectionNode(resultId, script, kid, children, depth + 1)));
        item.append(list);
      }
      if (list) list.hidden = !wanted;
      toggle.setAttribute("aria-expanded", String(wanted));
      toggle.textContent = wanted ? "▾" : "▸";
    };
    toggle.addEventListener("click", () => open(toggle.getAttribute("aria-expanded") !== "true"));
    if (depth < 1) open(true);
  }
  return item;
}

function script(resultId, entry) {
  const meta = entry.meta || {};
  const sections = Array.isArray(entry.sections) ? entry.sections : [];
  const children = childrenOf(sections);
  return el("section", { class: "script" },
    el("h2", {}, resultBadge(null, scriptRecord(entry, children)),
      " ", scriptTitle(meta), " ",
      meta.task_id && meta.task_id !== scriptTitle(meta) ? el("span", { class: "sub", text: meta.task_id }) : null),
    el("p", {}, summaryCounts(entry.summary)),
    sections.length
      ? el("ul", { class: "tree", role: "tree" }, (children.get(null) || []).map((section) => sectionNode(resultId, entry, section, children, 0)))
      : el("p", { class: "note", text: "No sections." }));
}

// The record whose result the run's heading shows: the run's own, else
// that of its only script (a Robot run is its top suite), else its counts.
function runRecord(archive, scripts) {
  if (resultWord(archive.result) || scripts.length !== 1) return archive;
  const sections = Array.isArray(scripts[0].sections) ? scripts[0].sections : [];
  return { result: scriptRecord(scripts[0], childrenOf(sections)).result, summary: archive.summary };
}

export async function render(view, { resultId }) {
  let archive;
  try {
    archive = await api.archive(resultId);
  } catch (error) {
    show(view, el("h1", { text: resultId }), errorNote(error));
    return;
  }
  if (archive.status === "errored") {
    document.title = `${resultId} · zerith logs`;
    show(view, el("h1", {}, resultId, " ", el("span", { class: "badge result-errored", text: "errored" })),
      el("p", { class: "note error", text: archive.error || "The archive could not be read." }));
    return;
  }
  const scripts = Array.isArray(archive.scripts) ? archive.scripts : [];
  const title = archiveTitle(archive, resultId);
  document.title = `${title} · zerith logs`;
  show(view,
    el("h1", {}, resultBadge(null, runRecord(archive, scripts)), " ", title,
      title !== resultId ? [" ", el("span", { class: "sub mono", text: resultId })] : null),
    el("dl", { class: "facts" },
      field("Started", archive.start_time), field("Stopped", archive.stop_time),
      field("Duration", duration(archive.run_time)), field("Host", archive.exec_host),
      field("Submitter", archive.submitter), field("Archive", archive.archive_location || archive.archive_name)),
    el("p", {}, summaryCounts(archive.summary)),
    scripts.length ? scripts.map((entry) => script(resultId, entry)) : el("p", { class: "note", text: "No scripts." }));
}
