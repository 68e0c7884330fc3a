// The archive list: every indexed archive, newest first, a page at a time.
import { api, ApiError } from "./api.js";
import { duration, el, errorNote, link, resultBadge, show, summaryCounts } from "./dom.js";
import { archiveTitle } from "./records.js";

export const PAGE_SIZE = 20;

function row(entry) {
  const errored = entry.status === "errored";
  return el("tr", { class: errored ? "errored" : "", "data-result-id": entry.result_id },
    el("td", {}, errored ? el("span", { class: "badge result-errored", text: "errored" }) : resultBadge(entry.result, entry)),
    el("td", {}, link(["archive", entry.result_id], archiveTitle(entry, entry.result_id), { class: "name" }),
      el("div", { class: "sub", text: entry.archive_location || "" })),
    el("td", { text: entry.start_time || "" }),
    el("td", {}, duration(entry.run_time)),
    el("td", {}, errored ? "" : summaryCounts(entry.summary)),
    el("td", { class: "mono", text: entry.result_id }));
}

function pager(page, pages) {
  return el("nav", { class: "pager", "aria-label": "Pages" },
    page > 0 ? link(["page", page - 1], "← Newer", { rel: "prev" }) : el("span", { class: "off", text: "← Newer" }),
    el("span", { text: `Page ${page + 1} of ${Math.max(pages, 1)}` }),
    page + 1 < pages ? link(["page", page + 1], "Older →", { rel: "next" }) : el("span", { class: "off", text: "Older →" }));
}

export async function render(view, { page = 0 }) {
  document.title = "Archives · zerith logs";
  let answer;
  try {
    answer = await api.archives(page * PAGE_SIZE, PAGE_SIZE);
  } catch (error) {
    if (error instanceof ApiError && error.status === 400 && error.body && error.body.status === "running") {
      show(view, el("h1", { text: "Archives" }),
        el("p", { class: "note", text: "The job is still running; its archive is listed once the run has ended." }),
        el("p", {}, link(["live"], "Follow the running job")));
      return;
    }
    show(view, el("h1", { text: "Archives" }), errorNote(error));
    return;
  }
  const results = Array.isArray(answer.results) ? answer.results : [];
  const total = Number(answer.count) || 0;
  const pages = Math.ceil(total / PAGE_SIZE);
  if (total && page >= pages) {
    show(view, el("h1", { text: "Archives" }),
      el("p", { class: "note", text: `There is no page ${page + 1}: the list has ${pages} page${pages === 1 ? "" : "s"}.` }),
      el("p", {}, link(pages > 1 ? ["page", pages - 1] : [], "Go to the last page")));
    return;
  }
  if (!results.length) {
    show(view, el("h1", { text: "Archives" }),
      el("p", { class: "note", text: total ? "No archives on this page." : "No archives were found." }),
      total ? pager(page, pages) : null);
    return;
  }
  show(view,
    el("h1", {}, "Archives ", el("span", { class: "sub", text: `${total} in all, newest first` })),
    el("table", { class: "list archives" },
      el("thead", {}, el("tr", {}, ["Result", "Run", "Started", "Duration", "Counts", "Id"].map((h) => el("th", { scope: "col", text: h })))),
      el("tbody", {}, results.map(row))),
    pager(page, pages));
}
