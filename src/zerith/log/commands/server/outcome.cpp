// A test case's outcome as the archive's xUnit document records it: the
// failure, error or skipped element (type, message and text, the traceback)
// and the case's captured system-out and system-err, which the results
// records do not keep.
//
// The case is found as the xUnit reader numbers it: the suites are the
// root's children (or the root itself when it is a single testsuite), in
// document order, each a script whose first record is the suite and whose
// further records are its testcase children in order. A record is thus
// located by its script and its place in it, never by its name (names
// repeat); the name only confirms the find.
#include "content.h"

#include "pyhost/breathing.h"
#include "pyhost/collector.h"

#include <string>
#include <utility>

namespace zerith::server::content {

namespace {

using pyhost::get;
using pyhost::put;
using pyhost::truthy;

// The attribute of a reader where the read of its document's outcomes is
// kept (a task, done once read): the archive keeps its reader while the zip
// is unchanged, and drops it with the unpacked document.
constexpr const char* kKept = "_section_outcomes";

bool equals(py::handle a, py::handle b) {
  int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (same < 0) throw py::error_already_set();
  return same != 0;
}

// `text` cut to kMaxOutcomeText bytes of UTF-8, at a character boundary;
// `truncated` set when cut. None and empty texts are None.
py::object bounded(const py::object& text, bool& truncated) {
  if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) == 0) return py::none();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) throw py::error_already_set();
  if (size <= kMaxOutcomeText) return text;
  Py_ssize_t cut = kMaxOutcomeText;
  while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
  truncated = true;
  return pyhost::own(PyUnicode_DecodeUTF8(utf8, cut, "strict"));
}

// The texts of repeated output elements, joined in document order. Parts
// beyond what an outcome keeps are not gathered: a case of many output
// elements costs no more than its kept text.
class Joined {
 public:
  void add(const py::object& text) {
    if (!truthy(text) || !PyUnicode_Check(text.ptr())) return;
    if (length_ > kMaxOutcomeText) {
      cut_ = true;
      return;
    }
    parts_.append(text);
    length_ += PyUnicode_GET_LENGTH(text.ptr());
  }
  // The joined text (None when there is none); `truncated` set when parts
  // were left out.
  py::object text(bool& truncated) const {
    if (py::len(parts_) == 0) return py::none();
    truncated = truncated || cut_;
    return py::str("").attr("join")(parts_);
  }
  bool empty() const { return py::len(parts_) == 0; }

 private:
  py::list parts_;
  Py_ssize_t length_ = 0;  // code points, never more than bytes
  bool cut_ = false;
};

struct Tags {
  py::str testsuites{"testsuites"}, testcase{"testcase"}, failure{"failure"}, error{"error"},
      skipped{"skipped"}, system_out{"system-out"}, system_err{"system-err"};
};

// One testcase element: (name, outcome), the outcome None for a case that
// passed and captured nothing.
py::object case_entry(const Tags& tags, const py::handle& el) {
  py::object attrib = el.attr("attrib");
  py::object name = get(attrib, "name");
  py::object kind = py::none(), type = py::none(), message = py::none(), trace = py::none();
  Joined out, err;
  for (auto item : el) {
    py::object child = py::reinterpret_borrow<py::object>(item);
    py::object tag = child.attr("tag");
    py::object text = child.attr("text");
    bool failure = tag.equal(tags.failure), error = tag.equal(tags.error), skipped = tag.equal(tags.skipped);
    if (failure || error || skipped) {
      // As the reader seeds its case: the last of these decides, and a
      // later one without a message or text keeps an earlier one's.
      kind = py::str(failure ? "failure" : error ? "error" : "skipped");
      py::object child_attrib = child.attr("attrib");
      type = get(child_attrib, "type");
      py::object child_message = get(child_attrib, "message");
      if (truthy(child_message)) message = child_message;
      if (truthy(text)) trace = text;
    } else if (tag.equal(tags.system_out)) {
      out.add(text);
    } else if (tag.equal(tags.system_err)) {
      err.add(text);
    }
  }
  if (kind.is_none()) {
    // GoogleTest marks a disabled test status="notrun" (result=
    // "suppressed"), CTest status="disabled", neither with a skipped
    // element: skipped, typed by their word as the reader types it, and
    // explained by the result the producer gives, else by that word.
    py::object status = get(attrib, "status");
    if (status.equal(py::str("notrun")) || status.equal(py::str("disabled"))) {
      kind = py::str("skipped");
      type = status;
      py::object result = get(attrib, "result");
      message = truthy(result) ? result : status;
    }
  }
  // The class tells apart cases of one name (pytest names a test by its
  // function alone).
  py::object classname = get(attrib, "classname");
  if (kind.is_none() && out.empty() && err.empty()) return py::make_tuple(name, py::none(), classname);
  bool truncated = false;
  py::dict outcome;
  outcome["kind"] = kind.is_none() ? py::str("passed") : kind;
  outcome["classname"] = classname;
  outcome["type"] = bounded(type, truncated);
  outcome["message"] = bounded(message, truncated);
  outcome["trace"] = bounded(trace, truncated);
  outcome["system_out"] = bounded(out.text(truncated), truncated);
  outcome["system_err"] = bounded(err.text(truncated), truncated);
  outcome["truncated"] = py::bool_(truncated);
  return py::make_tuple(name, outcome, classname);
}

// The outcomes of a whole document: a list per suite of (name, outcome) per
// case. Read incrementally (each case dropped once read), so a big document
// is never held whole; by the parser the reader uses, so that both see the
// same elements, texts and entities (none external). Runs on a worker thread.
py::list outcome_index(const std::string& path) {
  // Everything built here is kept: a collection started by these
  // allocations would walk it, and every object alive, with the lock held.
  pyhost::CollectorPause pause;
  Tags tags;
  py::object events = py::module_::import("xml.etree.ElementTree")
                          .attr("iterparse")(path, py::arg("events") = py::make_tuple("start", "end"));
  py::str start("start");
  py::list suites;
  py::object cases;
  long long depth = -1, suite_depth = -1;
  for (auto item : events) {
    // Driven from here, the parser's frames never hand the lock to the event
    // loop's thread on their own.
    pyhost::breathe();
    py::tuple event = py::reinterpret_borrow<py::tuple>(item);
    py::object el = event[1];
    if (equals(event[0], start)) {
      ++depth;
      if (depth == 0) suite_depth = equals(el.attr("tag"), tags.testsuites) ? 1 : 0;
      if (depth == suite_depth) {
        cases = py::list();
        suites.append(cases);
      }
      continue;
    }
    if (depth == suite_depth + 1 && equals(el.attr("tag"), tags.testcase)) {
      cases.attr("append")(case_entry(tags, el));
      el.attr("clear")();
    } else if (depth == suite_depth) {
      el.attr("clear")();
    }
    --depth;
  }
  pyhost::settle_as_old();
  return suites;
}

pyhost::Coro read_outcomes(std::string path) {
  // Nothing to undo: what the read builds is kept only once it is done.
  pyhost::OffLoop reading([path]() -> py::object { return outcome_index(path); }, {});
  py::object kept = co_await reading.job();
  reading.finished();
  co_return kept;
}

// The script number and the place in it of `record` among the reader's
// scripts; false when the reader does not hold it.
bool locate(const py::object& reader, const py::object& record, size_t& script, size_t& place) {
  py::object scripts = reader.attr("scripts");
  if (scripts.is_none()) return false;
  // The view holds the record itself; its id, unique in the reader, finds a
  // copy too.
  py::object id = get(record, "id");
  script = 0;
  for (auto entry : scripts) {
    place = 0;
    for (auto section : get(entry, "sections", py::list())) {
      if (section.is(record)) return true;
      if (!id.is_none() && PyDict_Check(section.ptr()) && equals(get(section, "id"), id)) return true;
      ++place;
    }
    ++script;
  }
  return false;
}

bool xunit_reader(const py::object& reader) {
  if (!truthy(reader)) return false;
  py::object meta = pyhost::optional_attr(reader, "meta");
  return meta && PyDict_Check(meta.ptr()) && get(meta, "result_format").equal(py::str("xunit"));
}

// The outcomes of the reader's document, as outcome_index gives them. One
// read per reader, which every request for them awaits, those that come
// while it runs included; a read that failed is not kept (the next request
// tries again) and raises.
pyhost::Coro kept_outcomes(py::object reader, py::object archive) {
  py::object asyncio = py::module_::import("asyncio");
  py::object reading = pyhost::optional_attr(reader, kKept);
  if (!reading) {
    std::string dir = py::str(archive.attr("dir"));
    std::string path = dir + "/xunit.xml";
    if (!pyhost::path_inside(dir, path)) {
      throw py::value_error("the archive's xunit.xml lies outside its directory");
    }
    reading = asyncio.attr("ensure_future")(pyhost::to_python(read_outcomes(path)));
    reader.attr(kKept) = reading;
  }
  py::object kept;
  try {
    // Shielded: a request that goes away leaves the read to the others.
    py::object waiting = asyncio.attr("shield")(reading);
    kept = co_await pyhost::await(std::move(waiting));
  } catch (py::error_already_set& e) {
    py::object held = pyhost::optional_attr(reader, kKept);
    if (pyhost::truthy(reading.attr("done")()) && held && held.is(reading)) py::delattr(reader, kKept);
    throw;
  }
  co_return kept;
}

}  // namespace

pyhost::Coro section_outcome(py::object section) {
  py::dict answer;
  answer["outcome"] = py::none();
  py::object record = section.attr("data");
  py::object archive = section.attr("archive");
  py::object reader = archive.attr("results");
  size_t script = 0, place = 0;
  if (!xunit_reader(reader) || !locate(reader, record, script, place) || place == 0) co_return answer;
  py::object reading = pyhost::to_python(kept_outcomes(reader, archive));
  py::object kept = co_await pyhost::await(std::move(reading));
  if (script >= py::len(kept)) co_return answer;
  py::list cases = kept[py::int_(script)];
  if (place - 1 >= py::len(cases)) co_return answer;
  py::tuple entry = cases[place - 1];
  // A name that differs means the document is not the one the records were
  // read from: no outcome rather than another case's.
  if (!equals(entry[0], get(record, "section_name"))) co_return answer;
  py::object outcome = entry[1];
  if (outcome.is_none()) {
    py::dict passed;
    passed["kind"] = "passed";
    passed["classname"] = entry[2];
    for (const char* key : {"type", "message", "trace", "system_out", "system_err"}) passed[key] = py::none();
    passed["truncated"] = false;
    outcome = passed;
  }
  answer["outcome"] = outcome;
  co_return answer;
}

pyhost::Coro classed_scripts(py::object reader) {
  py::object scripts = reader.attr("scripts");
  if (!xunit_reader(reader) || scripts.is_none()) co_return scripts.is_none() ? py::list() : scripts;
  py::object reading = pyhost::to_python(kept_outcomes(reader, reader.attr("archive")));
  py::object kept = co_await pyhost::await(std::move(reading));
  scripts = reader.attr("scripts");
  py::list classed;
  size_t script = 0;
  for (auto item : scripts) {
    py::object entry = py::reinterpret_borrow<py::object>(item);
    py::list cases = script < py::len(kept) ? py::list(kept[py::int_(script)]) : py::list();
    ++script;
    py::object records = PyDict_Check(entry.ptr()) ? get(entry, "sections") : py::none();
    if (records.is_none()) {
      classed.append(entry);
      continue;
    }
    // The records stay as read: the class goes on copies of the cases that
    // have one, found as an outcome is (by suite and place, the name only
    // confirming).
    py::list sections;
    size_t place = 0;
    for (auto held : records) {
      py::object record = py::reinterpret_borrow<py::object>(held);
      if (place > 0 && place - 1 < py::len(cases) && PyDict_Check(record.ptr())) {
        py::tuple found = cases[place - 1];
        if (truthy(found[2]) && equals(found[0], get(record, "section_name"))) {
          py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(record.ptr()));
          if (!copy) throw py::error_already_set();
          copy["classname"] = found[2];
          record = copy;
        }
      }
      sections.append(record);
      ++place;
    }
    py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(entry.ptr()));
    if (!copy) throw py::error_already_set();
    copy["sections"] = sections;
    classed.append(copy);
  }
  co_return classed;
}

}  // namespace zerith::server::content
