// How the records of every kind of archive read on the page: one word per
// result, a result derived from the counts where the record has none, a
// duration from seconds or from a duration text, and a name for every run,
// script and section.

// The producers' words for one result, as the page shows it.
const WORDS = new Map([
  ["pass", "passed"], ["passed", "passed"], ["ok", "passed"], ["success", "passed"],
  ["fail", "failed"], ["failed", "failed"], ["failure", "failed"],
  ["error", "errored"], ["errored", "errored"],
  ["skip", "skipped"], ["skipped", "skipped"],
  ["abort", "aborted"], ["aborted", "aborted"],
  ["block", "blocked"], ["blocked", "blocked"],
  ["not run", "not run"], ["notrun", "not run"], ["not_run", "not run"], ["never_ran", "not run"],
  ["running", "running"], ["passx", "passx"],
]);

// The result word of a record's result field (a word, or a mapping with
// "value" as the job report writes it), or "" when it holds none.
export function resultWord(result) {
  let value = result;
  if (value && typeof value === "object") value = value.value ?? value.result ?? "";
  const text = String(value ?? "").trim().toLowerCase();
  if (!text || text === "unknown" || text === "none" || text === "null") return "";
  return WORDS.get(text) || WORDS.get(text.replace(/[\s-]+/g, "_")) || text;
}

// The page's word for a result the producers spell their own way, or ""
// for a word that is not a result (a counter such as "total_tasks").
export function knownResultWord(text) {
  return WORDS.get(String(text ?? "").trim().toLowerCase()) || "";
}

function count(summary, ...keys) {
  let total = 0;
  for (const key of keys) {
    const value = Number(summary[key]);
    if (Number.isFinite(value) && value > 0) total += value;
  }
  return total;
}

// The result that a summary's counts give: failed when anything failed or
// errored, skipped when every counted test was skipped, passed when some
// passed; "" when the counts say nothing.
export function derivedResult(summary) {
  if (!summary || typeof summary !== "object") return "";
  const failed = count(summary, "fail", "failed", "error", "errored", "errors", "failures");
  if (failed > 0) return "failed";
  const skipped = count(summary, "skip", "skipped");
  const passed = count(summary, "pass", "passed", "passx");
  const others = count(summary, "abort", "aborted", "block", "blocked");
  if (skipped > 0 && passed === 0 && others === 0) return "skipped";
  if (passed > 0) return "passed";
  return "";
}

// { word, derived } for a record: its own result, else the one its counts
// give (marked derived), else "unknown".
export function resultOf(record) {
  if (!record || typeof record !== "object") return { word: "unknown", derived: false };
  const own = resultWord(record.result);
  if (own) return { word: own, derived: false };
  const derived = derivedResult(record.summary);
  return derived ? { word: derived, derived: true } : { word: "unknown", derived: false };
}

// The record whose result a section's badge shows: its own, else the one
// its counts give: the script's counts for the script's own section, else the
// results of the sections inside it (`children`: the script's sections by
// their parent's id). The overview and a section's page judge alike.
export function judged(section, script, children = new Map()) {
  if (resultWord(section.result)) return section;
  const type = String(section.section_type || section.type || "").toLowerCase();
  if (type === "testscript" && script && script.summary) return { summary: script.summary };
  if (section.summary) return section;
  const kids = children.get(String(section.id)) || [];
  if (!kids.length) return section;
  const summary = {};
  for (const kid of kids) {
    const { word } = resultOf(judged(kid, script, children));
    summary[word] = (summary[word] || 0) + 1;
  }
  return { summary };
}

// The record whose result a script's heading shows: the script's own, else
// its own section's (a job-report task and a Robot top suite keep their
// result there), else its counts.
export function scriptRecord(script, children = new Map()) {
  const meta = (script && script.meta) || {};
  const own = [meta.result, script && script.result].find((result) => resultWord(result));
  const section = (children.get(null) || []).find((root) =>
    String(root.section_type || root.type || "").toLowerCase() === "testscript" && resultWord(root.result));
  return { result: own ?? (section ? section.result : undefined), summary: script && script.summary };
}

// Seconds from a number or from a duration text: "0:00:04.029493",
// "1 day, 1:00:00", "-1 day, 23:59:57", "00:00:00", "12.5". null when none.
export function seconds(value) {
  if (value === null || value === undefined || value === "") return null;
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  const text = String(value).trim();
  if (/^-?\d+(\.\d+)?$/.test(text)) return Number(text);
  const match = /^(?:(-?\d+) days?,\s*)?(\d+):(\d{1,2}):(\d{1,2}(?:\.\d+)?)$/.exec(text);
  if (!match) return null;
  const [, days, hours, minutes, secs] = match;
  return Number(days || 0) * 86400 + Number(hours) * 3600 + Number(minutes) * 60 + Number(secs);
}

// A duration for people: "4.03 s", "2 min 5 s", "1 h 3 min", "1 d 1 h".
export function humanDuration(value) {
  const total = seconds(value);
  if (total === null) return "";
  const sign = total < 0 ? "−" : "";
  const s = Math.abs(total);
  if (s < 10) return `${sign}${Number(s.toFixed(2))} s`;
  if (s < 60) return `${sign}${Number(s.toFixed(1))} s`;
  const minutes = Math.floor(s / 60);
  if (minutes < 60) return `${sign}${minutes} min ${Math.floor(s % 60)} s`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${sign}${hours} h ${minutes % 60} min`;
  return `${sign}${Math.floor(hours / 24)} d ${hours % 24} h ${minutes % 60} min`;
}

// The duration as the record gives it, when that is a text worth showing
// beside the readable form; seconds as a number show as "12.5 s" alone.
export function durationText(value) {
  if (typeof value !== "string") return "";
  const text = value.trim();
  return seconds(text) === null || /^-?\d+(\.\d+)?$/.test(text) ? "" : text;
}

function nameOf(record) {
  for (const key of ["section_name", "name"]) {
    const value = record && record[key];
    if (value !== undefined && value !== null && String(value).trim() !== "") return String(value);
  }
  return "";
}

// A section's name: its own, else (for a script's own section) the script's
// task id, else its id.
export function sectionName(section, script) {
  const own = nameOf(section);
  if (own) return own;
  const meta = (script && script.meta) || {};
  const type = String(section && (section.section_type ?? section.type) || "").toLowerCase();
  if (meta.task_id && (type === "testscript" || type === "task" || type === "testsuite")) return String(meta.task_id);
  return String(section && section.id !== undefined ? section.id : "");
}

// The class a test case belongs to, when its record knows it.
export function className(section) {
  if (!section || typeof section !== "object") return "";
  for (const key of ["classname", "class_name", "test_class"]) {
    if (section[key]) return String(section[key]);
  }
  return "";
}

// A run's title: the job, the suite, the archive's file name, the id.
export function archiveTitle(archive, resultId) {
  for (const key of ["job", "suite_name", "name", "archive_name"]) {
    const value = archive && archive[key];
    if (value !== undefined && value !== null && String(value).trim() !== "") return String(value);
  }
  const location = String((archive && archive.archive_location) || "");
  return location ? location.split(/[\\/]/).pop() : String(resultId ?? "");
}

// A script's title: its name, else its task id.
export function scriptTitle(meta) {
  const value = meta && (meta.name || meta.task_id);
  return value ? String(value) : "Script";
}
