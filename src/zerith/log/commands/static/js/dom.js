// Element building for every view. Whatever comes from an archive or a run
// (names, messages, log lines) is untrusted: it only ever becomes text nodes
// or attribute values, never markup.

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

export function resultBadge(result) {
  const word = result === undefined || result === null || result === "" ? "unknown" : String(result);
  return el("span", { class: `badge result-${word.toLowerCase().replace(/[^a-z]/g, "")}`, text: word });
}

export function duration(seconds) {
  const value = Number(seconds);
  if (seconds === null || seconds === undefined || seconds === "" || !Number.isFinite(value)) return "";
  if (value < 60) return `${value.toFixed(value < 10 ? 1 : 0)} s`;
  const minutes = Math.floor(value / 60);
  if (minutes < 60) return `${minutes} min ${Math.round(value % 60)} s`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

export function errorNote(error) {
  const detail = error && error.body && (error.body.error || error.body.detail);
  return el("p", { class: "note error", role: "alert", text: detail || String(error && error.message || error) });
}

// The counters of a summary that say something: every non-zero count, in
// the summary's own order.
export function summaryCounts(summary) {
  if (!summary || typeof summary !== "object") return null;
  const items = Object.entries(summary).filter(
    ([key, value]) => key !== "success_rate" && typeof value === "number" && value !== 0);
  return el("span", { class: "counts" },
    items.map(([key, value]) => el("span", { class: `count count-${key.replace(/[^a-z_]/gi, "")}`, text: `${key} ${value}` })));
}
