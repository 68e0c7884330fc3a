// How a test case ended, as the reader reads it from its testcase element:
// the one reading that both the reader's test objects and the viewer's
// outcome answers are made from, so that what a section's record says and
// what its outcome shows never tell two stories.
//
// The records keep only the result word. The outcome's texts (type,
// message, trace, captured output) are read again from the document when
// they are first asked for, once per reader: `case_outcomes(reader)` reads
// the whole document incrementally on a thread of its own and keeps one entry
// per case on the reader; `case_outcome(reader, record)` finds a record's
// entry by its script and its place in it (names repeat), through the first
// record number of each script.
#include "xunit_results.h"

#include <algorithm>
#include <string>
#include <vector>

#include "pyhost/breathing.h"
#include "pyhost/collector.h"
#include "pyhost/paths.h"
#include "../reader_errors.h"

namespace zerith::xunit_results {

using pyhost::borrow;
using pyhost::get;
using pyhost::getattr;
using pyhost::item;
using pyhost::own;
using pyhost::put;
using pyhost::truthy;

py::object required_attribute(py::handle attrib, PyObject* key, const char* tag, py::handle own,
                              py::handle suite) {
  return reader_errors::required_attribute(attrib, key, "xunit.xml", [&] {
    py::str element = truthy(own) ? reader_errors::reason("the <{}> {!r}", tag, own)
                                  : reader_errors::reason("a <{}>", tag);
    return truthy(suite) ? reader_errors::reason("{} of the testsuite {!r}", element, suite) : element;
  });
}

CaseReading read_case(py::handle el, py::handle suite_name) {
  const Names& n = names();
  CaseReading r;
  r.attrib = getattr(el, n.attrib);
  r.classname = get(r.attrib, n.classname);
  if (!truthy(r.classname)) r.classname = borrow(suite_name.ptr());
  r.name = required_attribute(r.attrib, n.name, "testcase", py::none(), suite_name);
  r.own_text = getattr(el, n.text);
  if (!truthy(r.own_text)) r.own_text = py::none();
  py::object message = py::none(), text = py::none();
  // A case that has failed or errored stays so, whatever its producer
  // writes after that (GoogleTest writes a skip that follows a failure, and
  // reports the test failed): the first failure or error decides, and what
  // follows it neither replaces the case nor takes its output.
  bool decided = false;
  for_each_child(el, [&](py::handle child) {
    py::object tag = getattr(child, n.tag);
    PyObject* word = equals(tag, n.failure)   ? n.fail
                     : equals(tag, n.error)   ? n.error
                     : equals(tag, n.skipped) ? n.skip
                                              : nullptr;
    if (word && !decided) {
      decided = word != n.skip;
      py::object child_attrib = getattr(child, n.attrib);
      py::object child_message = get(child_attrib, n.message);
      if (truthy(child_message)) message = child_message;
      py::object child_text = getattr(child, n.text);
      if (truthy(child_text)) text = child_text;
      r.outcomes.push_back({word, get(child_attrib, n.type), message, text});
      // Each of these outcome elements makes a new case: output read before
      // it stays on the one it replaces.
      r.stdout_ = py::object();
      r.stderr_ = py::object();
    }
    if (equals(tag, n.system_out) || equals(tag, n.system_err)) {
      py::object output = output_of(child);
      if (output) (equals(tag, n.system_out) ? r.stdout_ : r.stderr_) = output;
    }
  });
  // A case its producer never ran has no outcome element (GoogleTest's
  // disabled tests say status="notrun", CTest's say "disabled").
  py::object status = get(r.attrib, n.status);
  if (r.outcomes.empty() && !status.is_none() && (equals(status, n.notrun) || equals(status, n.disabled))) {
    r.not_run = status;
  }
  return r;
}

namespace {

// The texts an outcome is told with, made once.
struct OutcomeNames {
  PyObject* kind = pyhost::intern("kind");
  PyObject* system_out = pyhost::intern("system_out");
  PyObject* system_err = pyhost::intern("system_err");
  PyObject* failure = pyhost::intern("failure");
  PyObject* skipped = pyhost::intern("skipped");
  PyObject* passed = pyhost::intern("passed");
  PyObject* start = pyhost::intern("start");
  PyObject* clear = pyhost::intern("clear");
  PyObject* kept = pyhost::intern("_case_outcomes");
};
const OutcomeNames& outcome_names() {
  static const OutcomeNames* made = new OutcomeNames();
  return *made;
}

bool blank(py::handle text) {
  if (!truthy(text)) return true;
  return !truthy(pyhost::call_method(names().strip, text));
}

// A case's outcome: kind ("failure", "error", "skipped" or "passed"), type,
// message, trace, system_out, system_err and classname. None for a case that
// passed and captured nothing, unless `always`.
py::object outcome_view(const CaseReading& r, bool always) {
  const Names& n = names();
  const OutcomeNames& o = outcome_names();
  py::object kind, type = py::none(), message = py::none(), trace = py::none();
  if (!r.outcomes.empty()) {
    const CaseReading::Outcome& last = r.outcomes.back();
    kind = borrow(last.word == n.fail ? o.failure : last.word == n.error ? n.error : o.skipped);
    type = last.type;
    message = last.message;
    trace = last.text;
  } else if (r.not_run) {
    // Typed by the producer's word, explained by its result (else the word).
    kind = borrow(o.skipped);
    type = r.not_run;
    py::object result = get(r.attrib, n.result);
    message = truthy(result) ? result : r.not_run;
    if (!blank(r.own_text)) trace = r.own_text;
  } else {
    if (!always && !r.stdout_ && !r.stderr_) return py::none();
    kind = borrow(o.passed);
  }
  py::dict view;
  put(view, o.kind, kind);
  put(view, n.type, type);
  put(view, n.message, message);
  put(view, n.trace, trace);
  put(view, o.system_out, r.stdout_ ? r.stdout_ : py::none());
  put(view, o.system_err, r.stderr_ ? r.stderr_ : py::none());
  put(view, n.classname, r.classname);
  return view;
}

// One entry per case of a document: (name, outcome or None, class name), a
// list per script, suites and cases as the reader reads them (a suite that
// holds only suites is no script). Read incrementally (each case dropped once
// read), so a large document is never held whole, and by the standard
// library's parser, as the reader's worker parses (no external entities).
// Runs on a thread of its own.
py::list read_outcomes(const Globals& g, const std::string& path) {
  // Everything built here is kept: a collection started by these
  // allocations would walk it, and every object alive, with the lock held.
  pyhost::CollectorPause pause;
  const Names& n = names();
  const OutcomeNames& o = outcome_names();
  py::object events = g["ElementTree"].attr("iterparse")(path, py::arg("events") = py::make_tuple("start", "end"));
  // One list per suite, in the order the suites start; those that turn out
  // to hold only suites are left out at the end.
  py::list suites;
  std::vector<bool> scripts;
  struct Open {
    long long depth;
    size_t slot;
    py::list cases;
    py::object name;
    bool holds_cases = false, holds_suites = false;
  };
  std::vector<Open> open;
  // One text per class name: a suite's cases mostly share theirs.
  py::dict classnames;
  long long depth = -1, top_depth = -1;
  for (auto event : events) {
    // Driven from here, the parser's frames never hand the lock to the event
    // loop's thread on their own.
    pyhost::breathe();
    py::object kind = own(PySequence_GetItem(event.ptr(), 0));
    py::object el = own(PySequence_GetItem(event.ptr(), 1));
    if (equals(kind, o.start)) {
      ++depth;
      if (depth == 0) top_depth = equals(getattr(el, n.tag), n.testsuites) ? 1 : 0;
      bool suite = depth == top_depth ||
                   (!open.empty() && open.back().depth == depth - 1 && equals(getattr(el, n.tag), n.testsuite));
      if (suite) {
        if (static_cast<long long>(open.size()) >= Py_GetRecursionLimit()) {
          PyErr_SetString(PyExc_RecursionError,
                          "maximum recursion depth exceeded while reading the nested suites of xunit.xml");
          throw py::error_already_set();
        }
        if (!open.empty()) open.back().holds_suites = true;
        py::list cases;
        pyhost::append(suites, cases);
        scripts.push_back(true);
        open.push_back({depth, scripts.size() - 1, cases, get(getattr(el, n.attrib), n.name)});
      }
      continue;
    }
    if (!open.empty() && open.back().depth == depth - 1 && equals(getattr(el, n.tag), n.testcase)) {
      Open& suite = open.back();
      suite.holds_cases = true;
      CaseReading r = read_case(el, suite.name);
      if (!r.classname.is_none()) {
        PyObject* shared = PyDict_SetDefault(classnames.ptr(), r.classname.ptr(), r.classname.ptr());
        if (shared == nullptr) throw py::error_already_set();
        r.classname = borrow(shared);
      }
      pyhost::append(suite.cases, py::make_tuple(r.name, outcome_view(r, false), r.classname));
      pyhost::call_method(o.clear, el);
    } else if (!open.empty() && open.back().depth == depth) {
      scripts[open.back().slot] = open.back().holds_cases || !open.back().holds_suites;
      open.pop_back();
      pyhost::call_method(o.clear, el);
    }
    --depth;
  }
  py::list kept;
  for (size_t i = 0; i < scripts.size(); ++i) {
    if (scripts[i]) pyhost::append(kept, py::handle(PyList_GET_ITEM(suites.ptr(), static_cast<Py_ssize_t>(i))));
  }
  pyhost::settle_as_old();
  return kept;
}

// The read of `reader`'s outcomes. What it keeps stays with the reader for
// as long as the reader lives: the texts of every case, for a document of
// long captured outputs more than the reader's own records, so it counts
// with the reader's archive in the cache's memory bound (its count_built)
// from the moment it is kept. An archive object without one (a host's
// stand-in) is not counted.
pyhost::Coro reading(Globals g, py::object reader, std::string path) {
  py::object archive = pyhost::optional_attr(reader, names().archive);
  // Read in turn with the parses of large documents (the archive's
  // build_turn): its peak is a parse's.
  py::object turn = archive ? pyhost::turn_of(archive, "build_turn") : py::object(py::none());
  pyhost::Acquire entering(turn);
  co_await entering;
  pyhost::LockHeld held(turn);
  // Nothing to undo: what the read builds is kept only once it is done.
  pyhost::OffLoop read([g, path]() -> py::object { return read_outcomes(g, path); }, {});
  py::object kept = co_await read.job();
  read.finished();
  py::object count = archive ? pyhost::optional_attr(archive, "count_built") : py::object();
  if (count && !count.is_none()) co_await pyhost::await(count(reader, kept));
  co_return kept;
}

// The reader's outcomes: one read per reader, which every caller awaits,
// those that come while it runs included; a read that failed is not kept
// (the next call tries again) and raises.
pyhost::Coro case_outcomes(Globals g, py::object reader) {
  const OutcomeNames& o = outcome_names();
  py::object asyncio = g["asyncio"];
  py::object task = pyhost::optional_attr(reader, o.kept);
  if (!task) {
    std::string dir = py::str(getattr(getattr(reader, names().archive), names().dir));
    std::string path = dir + "/xunit.xml";
    if (!pyhost::path_inside(dir, path)) {
      throw py::value_error("the archive's xunit.xml lies outside its directory");
    }
    task = asyncio.attr("ensure_future")(pyhost::to_python(reading(g, reader, path), "case_outcomes"));
    pyhost::setattr(reader, o.kept, task);
  }
  py::object kept;
  try {
    // Shielded: a caller that goes away leaves the read to the others.
    kept = co_await pyhost::await(asyncio.attr("shield")(task));
  } catch (py::error_already_set&) {
    py::object held = pyhost::optional_attr(reader, o.kept);
    if (truthy(task.attr("done")()) && held && held.is(task)) {
      if (PyObject_DelAttr(reader.ptr(), o.kept) < 0) throw py::error_already_set();
    }
    throw;
  }
  co_return kept;
}

// The script and the place in it of `record` among the reader's scripts. The
// reader numbers each script's records one after the other from its own
// record's number: a search among those first numbers, confirmed by the
// record found there.
bool locate(py::handle reader, py::handle record, size_t& script, size_t& place) {
  const Names& n = names();
  py::object scripts = pyhost::optional_attr(reader, n.scripts);
  if (!scripts || !PyList_Check(scripts.ptr()) || !PyDict_Check(record.ptr())) return false;
  py::object number = get(record, n.sequence_number);
  if (!PyLong_Check(number.ptr())) return false;
  long long wanted = PyLong_AsLongLong(number.ptr());
  if (wanted == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  auto sections_of = [&](Py_ssize_t at) -> py::object {
    py::object entry = borrow(PyList_GET_ITEM(scripts.ptr(), at));
    if (!PyDict_Check(entry.ptr())) return py::object();
    py::object sections = get(entry, n.sections);
    return PyList_Check(sections.ptr()) && PyList_GET_SIZE(sections.ptr()) ? sections : py::object();
  };
  auto first_number = [&](Py_ssize_t at) -> long long {
    py::object sections = sections_of(at);
    if (!sections) return -1;
    py::object first = borrow(PyList_GET_ITEM(sections.ptr(), 0));
    py::object value = PyDict_Check(first.ptr()) ? get(first, n.sequence_number) : py::object(py::none());
    if (!PyLong_Check(value.ptr())) return -1;
    long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    return v;
  };
  // The last script whose first number is at most the record's.
  Py_ssize_t low = 0, high = PyList_GET_SIZE(scripts.ptr());
  while (low < high) {
    Py_ssize_t mid = low + (high - low) / 2;
    long long first = first_number(mid);
    if (first != -1 && first <= wanted) low = mid + 1;
    else high = mid;
  }
  if (low == 0) return false;
  py::object sections = sections_of(low - 1);
  long long first = first_number(low - 1);
  if (!sections || first == -1) return false;
  long long offset = wanted - first;
  if (offset < 0 || offset >= PyList_GET_SIZE(sections.ptr())) return false;
  py::object found = borrow(PyList_GET_ITEM(sections.ptr(), static_cast<Py_ssize_t>(offset)));
  // The record itself, or a copy of it (its id is unique in the reader).
  if (!found.is(record) && !(PyDict_Check(found.ptr()) && equals(get(found, n.id), get(record, n.id)))) {
    return false;
  }
  script = static_cast<size_t>(low - 1);
  place = static_cast<size_t>(offset);
  return true;
}

pyhost::Coro case_outcome(Globals g, py::object reader, py::object record) {
  size_t script = 0, place = 0;
  // A suite's own record (place 0) has no outcome.
  if (!locate(reader, record, script, place) || place == 0) co_return py::none();
  py::object kept = co_await pyhost::await(pyhost::to_python(case_outcomes(g, reader), "case_outcomes"));
  if (script >= static_cast<size_t>(PyList_GET_SIZE(kept.ptr()))) co_return py::none();
  py::object cases = borrow(PyList_GET_ITEM(kept.ptr(), static_cast<Py_ssize_t>(script)));
  if (place - 1 >= static_cast<size_t>(PyList_GET_SIZE(cases.ptr()))) co_return py::none();
  py::object entry = borrow(PyList_GET_ITEM(cases.ptr(), static_cast<Py_ssize_t>(place - 1)));
  // A name that differs means the document is not the one the records were
  // read from: no outcome rather than another case's.
  if (!equals(own(PySequence_GetItem(entry.ptr(), 0)), get(record, names().section_name))) co_return py::none();
  py::object outcome = own(PySequence_GetItem(entry.ptr(), 1));
  if (outcome.is_none()) {
    CaseReading passed;
    passed.classname = own(PySequence_GetItem(entry.ptr(), 2));
    outcome = outcome_view(passed, true);
  }
  co_return outcome;
}

}  // namespace

void forget_outcomes(py::handle reader) {
  if (pyhost::optional_attr(reader, outcome_names().kept)) {
    if (PyObject_DelAttr(reader.ptr(), outcome_names().kept) < 0) throw py::error_already_set();
  }
}

void define_outcomes(py::module_& m, const Globals& g) {
  py::object module_name = m.attr("__name__");
  py::cpp_function all([g](py::object reader) { return case_outcomes(g, std::move(reader)); },
                       py::name("case_outcomes"), py::arg("reader"));
  m.add_object("case_outcomes",
               pyhost::coroutine_function(
                   all, "case_outcomes", "case_outcomes", module_name,
                   "The outcomes of a parsed reader's test cases, read from its xunit.xml once and kept: "
                   "a list per suite of (name, outcome or None for a pass that captured nothing, class "
                   "name) per case."));
  py::cpp_function one([g](py::object reader, py::object record) {
    return case_outcome(g, std::move(reader), std::move(record));
  }, py::name("case_outcome"), py::arg("reader"), py::arg("record"));
  m.add_object("case_outcome",
               pyhost::coroutine_function(
                   one, "case_outcome", "case_outcome", module_name,
                   "How the test case of a parsed reader's section record ended: a mapping of kind, type, "
                   "message, trace, system_out, system_err and classname; None for any other record."));
}

}  // namespace zerith::xunit_results
