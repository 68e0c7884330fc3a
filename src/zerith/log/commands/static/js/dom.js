// Element building for every view. Whatever comes from an archive or a run
// (names, messages, log lines) is untrusted: it only ever becomes text nodes
// or attribute values, never markup.
import { durationText, humanDuration, knownResultWord, resultOf, resultWord } from "./records.js";

export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = String(value);
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  append(node, children);
  return node;
}

// A row of a log, its text as given. A line of thousands of characters is
// marked "long": it then breaks anywhere, as the stylesheet says, rather than
// where a line break would look best, which Chromium takes seconds per row
// to find in a line of hundreds of thousands of characters (far more of
// some kinds, such as U+FFFD).
const LONG_LINE = 2000;

export function logRow(props, ...children) {
  const row = el("li", props, ...children);
  if (row.textContent.length > LONG_LINE) row.classList.add("long");
  return row;
}

// Marks a row whose line is cut (longer than what is shown of it): `shown`
// of its `size` bytes are drawn.
export function markCut(row, shown, size) {
  const number = (value) => value.toLocaleString("en-US");
  row.classList.add("cut");
  row.append(el("span", { class: "cut-mark", text: ` … [line cut: ${number(shown)} of ${number(size)} bytes shown]` }));
  return row;
}

export function append(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// A link to a place in the viewer: its parts are encoded, so an id cannot
// leave the hash it belongs to.
export function link(parts, label, props = {}) {
  return el("a", { ...props, href: hash(parts) }, label);
}

export function hash(parts) {
  return "#/" + parts.map((part) => encodeURIComponent(String(part))).join("/");
}

export function show(view, ...children) {
  view.replaceChildren();
  append(view, children);
}

// A result's badge. `result` is a record's result field or a word; given the
// record, a result missing from it is derived from its counts and marked so.
export function resultBadge(result, record = null) {
  const { word, derived } = record ? resultOf(record) : { word: resultWord(result) || "unknown", derived: false };
  return el("span", {
    class: `badge result-${word.replace(/[^a-z]/g, "")}${derived ? " derived" : ""}`,
    title: derived ? "The record holds no result: this is what its counts give" : null,
    "data-derived": derived ? "true" : null,
    text: word,
  });
}

// A duration, readable, with the record's own duration text beside it when
// it gave one ("4.03 s 0:00:04.029493").
export function duration(value) {
  const readable = humanDuration(value);
  if (!readable) return "";
  const text = durationText(value);
  return text ? el("span", { class: "duration", title: text }, readable, " ", el("span", { class: "sub mono", text }))
    : el("span", { class: "duration", text: readable });
}

export function errorNote(error, what = "") {
  const detail = error && error.body && (error.body.error || error.body.detail);
  const text = detail || String((error && error.message) || error);
  return el("p", { class: "note error", role: "alert", text: what ? `${what}: ${text}` : text });
}

// The counters of a summary that say something: every non-zero count, in
// the summary's own order.
export function summaryCounts(summary) {
  if (!summary || typeof summary !== "object") return null;
  const items = Object.entries(summary).filter(
    ([key, value]) => key !== "success_rate" && typeof value === "number" && value !== 0);
  // Results in the page's words ("fail" -> "failed"); other counters as named.
  return el("span", { class: "counts" }, items.map(([key, value]) => {
    const word = knownResultWord(key);
    return el("span", { class: `count count-${(word || key).replace(/[^a-z_]/gi, "")}`,
      text: `${word || key.replace(/_/g, " ")} ${value}` });
  }));
}
