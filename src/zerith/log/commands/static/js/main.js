// The viewer page: reads where you are from the URL's hash and shows that
// view; the back button and shared links work because the hash is the state.
import { api } from "./api.js";
import { el, errorNote, hash, link, show } from "./dom.js";
import * as archiveList from "./archive-list.js";
import * as archiveView from "./archive.js";
import * as sectionLog from "./section-log.js";
import * as liveRun from "./live-run.js";

const view = document.getElementById("view");
const crumbs = document.getElementById("crumbs");
let leave = null;  // what the current view needs done when it is left
let shown = 0;     // guards against a slow view finishing after a newer one

function parts() {
  return location.hash.replace(/^#\/?/, "").split("/").filter(Boolean).map((part) => {
    try { return decodeURIComponent(part); } catch { return part; }
  });
}

function setCrumbs(items) {
  crumbs.replaceChildren(...items.flatMap((item, i) => [i ? el("span", { class: "sep", text: "›" }) : null, item]).filter(Boolean));
}

function choose(p) {
  const count = (value) => Math.max(0, Number.parseInt(value, 10) || 0);
  if (p[0] === "live") return [liveRun.render, {}, [link(["live"], "Live run")]];
  if (p[0] === "archive" && p[1]) {
    const resultId = p[1];
    const trail = [link([], "Archives"), link(["archive", resultId], resultId)];
    if (p[2] === "section" && p[3]) {
      const sectionId = p[3];
      trail.push(link(["archive", resultId, "section", sectionId], `Section ${sectionId}`));
      if (p[4] === "execution" && p[5]) {
        trail.push(el("span", { text: "Execution" }));
        // at/N: the page from line N on; before/N: the page that ends just
        // before it; end: the page that holds the last line.
        const place = { at: { offset: count(p[7]) }, before: { before: count(p[7]) }, end: { end: true } }[p[6]];
        return [sectionLog.renderExecution, { resultId, sectionId, executionId: p[5], ...place }, trail];
      }
      return [sectionLog.render, { resultId, sectionId, offset: p[4] === "at" ? count(p[5]) : 0 }, trail];
    }
    return [archiveView.render, { resultId }, trail];
  }
  return [archiveList.render, { page: p[0] === "page" ? count(p[1]) : 0 }, [link([], "Archives")]];
}

async function route() {
  const ticket = ++shown;
  if (leave) {
    leave();
    leave = null;
  }
  const [render, params, trail] = choose(parts());
  setCrumbs(trail);
  view.setAttribute("aria-busy", "true");
  // Each view draws into a body of its own: one left behind by a newer
  // address draws into a detached body, never over the newer view.
  const body = el("div", { class: "view-body" }, el("p", { class: "note", text: "Loading…" }));
  view.replaceChildren(body);
  let done = null;
  try {
    done = await render(body, params);
  } catch (error) {
    show(body, el("h1", { text: "This view could not be shown" }), errorNote(error));
  }
  if (ticket !== shown) {
    if (typeof done === "function") done();
    return;
  }
  leave = typeof done === "function" ? done : null;
  view.removeAttribute("aria-busy");
  // Which address the view shows: the hash changes before its view is drawn
  // (and a view may correct its own address, e.g. to a line's start).
  view.dataset.shown = location.hash;
  view.focus({ preventScroll: true });
}

async function start() {
  let info = { mode: "static", open: null };
  try {
    info = await api.viewer();
  } catch {
    // An older or foreign server: start on the list.
  }
  if (!location.hash || location.hash === "#") {
    if (info.mode === "live") history.replaceState(null, "", hash(["live"]));
    else if (info.open) history.replaceState(null, "", hash(["archive", info.open]));
  }
  window.addEventListener("hashchange", route);
  await route();
}

start();
