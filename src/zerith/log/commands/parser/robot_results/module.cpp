// zerith.log.commands.parser.robot_results: the reader of a Robot Framework
// run (output.xml). Each top-level suite becomes a script whose records are
// the suite itself, then each of its tests followed by the test's documented
// keywords, numbered across the whole job. Section content is read later from
// the same output.xml by the reader base, which is why the records carry no
// task-log slice.
//
// The XML package (lxml) is optional: the module imports without it and a
// read reports it missing.
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "pyhost/collector.h"
#include "pyhost/imports.h"
#include "pyhost/pyhost.h"
#include "pyhost/breathing.h"
#include "../reader_draft.h"
#include "../reader_errors.h"
#include "../reader_records.h"
#include "suite_teardowns.h"
#include "times.h"

namespace zerith::robot_results {
namespace {

namespace py = pybind11;
using py::handle;
using py::object;
using pyhost::call_method;
using pyhost::ClassBuilder;
using pyhost::Globals;
using pyhost::intern;
using pyhost::item;

const char kLxmlMissing[] =
    "Optional package 'lxml' is not found. \nTo view robot result, please run 'pip install lxml'.";
const char kLegacyFormat[] = "%Y%m%d %H:%M:%S.%f";
const char kDocument[] = "output.xml";

// ---------------------------------------------------------------------------
// Reading elements.

// A text used as a key, a tag or an attribute name, interned once per use
// site for the life of the process.
#define NAME(text) ([]() { static PyObject* interned = intern(text); return interned; }())

// record[key] = value, for a record the reader is building.
void put(const py::dict& record, PyObject* key, handle value) {
  if (PyDict_SetItem(record.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

object optional_attrib(handle element, PyObject* name) {
  return call_method(NAME("get"), element, handle(name));
}

// How a reason names an element: its tag with its name, else its id, else
// its text (a statistics row), as in "the <suite> 'Main'".
py::str described(handle element) {
  object tag = pyhost::getattr(element, NAME("tag"));
  object name = optional_attrib(element, NAME("name"));
  if (!name.is_none()) return reader_errors::reason("the <{}> {!r}", tag, name);
  object id = optional_attrib(element, NAME("id"));
  if (!id.is_none()) return reader_errors::reason("the <{}> of id {!r}", tag, id);
  object text = pyhost::getattr(element, NAME("text"));
  if (pyhost::truthy(text)) return reader_errors::reason("the <{}> {!r}", tag, text);
  return reader_errors::reason("a <{}>", tag);
}

// element.attrib[name]: KeyError when the element lacks it, saying which.
object attrib_by_key(handle element, PyObject* name) {
  object value = optional_attrib(element, name);
  if (value.is_none()) {
    reader_errors::missing_key(
        name, reader_errors::reason("{}: {} lacks the attribute {!r}", kDocument,
                                    described(element), handle(name)));
  }
  return value;
}

object xpath(handle element, const object& path) { return call_method(NAME("xpath"), element, path); }

object get_text(handle element, const object& path, const object& fallback) {
  object matches = xpath(element, path);
  if (py::len(matches) == 0) return fallback;
  object text = matches[py::int_(0)].attr("text");
  return pyhost::truthy(text) ? text : fallback;
}

object get_attrib(handle element, const object& path, handle name, const object& fallback) {
  object matches = xpath(element, path);
  if (py::len(matches) == 0) return fallback;
  object value = attrib_by_key(matches[py::int_(0)], name.ptr());
  return pyhost::truthy(value) ? value : fallback;
}

// The first element a path of child tags selects, or IndexError (as
// `xpath(...)[0]` raises) saying what lacks it.
object first_match(handle element, const char* path) {
  object matches = xpath(element, py::str(path));
  if (py::len(matches) == 0) {
    // The document itself (an ElementTree) is named by its root element.
    object tag = pyhost::optional_attr(element, NAME("tag"));
    if (!tag) tag = pyhost::getattr(call_method(NAME("getroot"), element), NAME("tag"));
    reader_errors::missing_element(
        reader_errors::reason("{}: <{}> lacks a <{}> element", kDocument, tag, path));
  }
  return matches[py::int_(0)];
}

// value == text, for a value that may be any object.
bool text_is(handle value, const char* text) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// The first `status` and `doc` children of an element (each None when it has
// none): what the one-step paths "status" and "doc" select first. A child is
// reached by index in time growing with its position, which is cheapest for
// the few children of most elements; for many (a keyword that logged many
// messages) the XML package filters them by tag in one pass in C, making no
// object for a child that is neither.
struct Parts {
  object status = py::none();
  object doc = py::none();
};

constexpr Py_ssize_t kFewChildren = 32;

Parts parts_of(handle element) {
  Parts parts;
  auto take = [&parts](object child) {
    object tag = pyhost::getattr(child, NAME("tag"));
    if (parts.status.is_none() && text_is(tag, "status")) {
      parts.status = std::move(child);
    } else if (parts.doc.is_none() && text_is(tag, "doc")) {
      parts.doc = std::move(child);
    }
    return !parts.status.is_none() && !parts.doc.is_none();
  };
  Py_ssize_t count = PySequence_Size(element.ptr());
  if (count < 0) throw py::error_already_set();
  if (count <= kFewChildren) {
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (take(pyhost::own(PySequence_GetItem(element.ptr(), i)))) break;
    }
    return parts;
  }
  object children = call_method(NAME("iterchildren"), element, handle(NAME("status")),
                                handle(NAME("doc")));
  for (handle child : children) {
    if (take(py::reinterpret_borrow<object>(child))) break;
  }
  return parts;
}

// The text of a `doc` child, "" when there is none or it is empty.
object doc_text(const Parts& parts) {
  if (parts.doc.is_none()) return py::str("");
  object text = pyhost::getattr(parts.doc, NAME("text"));
  return pyhost::truthy(text) ? text : object(py::str(""));
}

// The status word robot wrote; the empty text for a status without one
// (robot always writes it: a record without it is read without a result
// rather than costing the whole archive).
object status_word(const Parts& parts) {
  if (parts.status.is_none()) {
    PyErr_SetObject(PyExc_KeyError, NAME("status"));
    throw py::error_already_set();
  }
  object value = optional_attrib(parts.status, NAME("status"));
  return value.is_none() ? object(py::str("")) : value;
}

object result_word(const object& value) {
  if (text_is(value, "PASS")) return py::str("passed");
  if (text_is(value, "FAIL")) return py::str("failed");
  return value;
}

object result_word(const Parts& parts) { return result_word(status_word(parts)); }

// ---------------------------------------------------------------------------
// Times.

struct Times {
  object start, stop, run;
};

std::optional<std::string_view> utf8_view(const object& value) {
  if (!PyUnicode_Check(value.ptr())) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<size_t>(size));
}

py::str text_of(const std::string& text) {
  return py::reinterpret_steal<py::str>(
      pyhost::own(PyUnicode_DecodeASCII(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr))
          .release());
}

// One call of a reader method: the reader, the module's names, and whether
// the module's `datetime` is still the interpreter's own class (a host that
// replaced it gets its replacement called for every time field).
struct Walk {
  Walk(object reader, const Globals& globals)
      : self(std::move(reader)), g(globals),
        native(g["datetime"].is(py::module_::import("datetime").attr("datetime"))) {}

  object self;
  const Globals& g;
  bool native;

  Times legacy_times(const object& start, const object& stop) const;
  Times current_times(const object& start, const object& elapsed) const;
  Times read_times(handle element, const Parts& parts) const;

 private:
  struct Moment;
  Moment legacy_moment(const object& text) const;
  object as_datetime(const Moment& moment, const object& text) const;
};

// A time the legacy form leaves unknown: Robot Framework 6 wrote "N/A" where
// an item has no start or end of its own (a suite of several merged outputs).
bool unknown_time(const object& value) { return text_is(value, "N/A"); }

// What the interpreter makes of `make()`, or None when it rejects the value
// (a time robot did not write: an item is then read with what it has).
template <typename F>
object unless_unreadable(F&& make) {
  object made = py::none();
  try {
    made = make();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) &&
        !e.matches(PyExc_OverflowError)) {
      throw;
    }
  }
  return made;
}

// One legacy time: read here for the form robot writes, else by the
// interpreter's parsing (which takes a few forms more), else nothing.
struct Walk::Moment {
  std::optional<Stamp> stamp;
  object value = py::none();
  bool known() const { return stamp.has_value() || !value.is_none(); }
};

Walk::Moment Walk::legacy_moment(const object& text) const {
  Moment moment;
  if (text.is_none() || unknown_time(text)) return moment;
  if (native) {
    if (auto view = utf8_view(text)) moment.stamp = parse_legacy(*view);
    if (moment.stamp) return moment;
  }
  moment.value = unless_unreadable([&] { return g["datetime"].attr("strptime")(text, kLegacyFormat); });
  return moment;
}

object Walk::as_datetime(const Moment& moment, const object& text) const {
  if (!moment.stamp) return moment.value;
  return g["datetime"].attr("strptime")(text, kLegacyFormat);
}

// The three texts of two legacy times. Each time costs only itself: one
// that is missing, unknown ("N/A") or unreadable leaves its own field and
// the run time empty.
Times Walk::legacy_times(const object& start, const object& stop) const {
  Moment from = legacy_moment(start), to = legacy_moment(stop);
  if (from.stamp && to.stamp) {
    auto length = micros_between(*from.stamp, *to.stamp);
    return {text_of(datetime_text(*from.stamp)), text_of(datetime_text(*to.stamp)),
            length ? object(text_of(timedelta_text(*length))) : object(py::none())};
  }
  object first = from.known() ? as_datetime(from, start) : object(py::none());
  object last = to.known() ? as_datetime(to, stop) : object(py::none());
  object run = py::none();
  if (!first.is_none() && !last.is_none()) {
    run = unless_unreadable([&] { return pyhost::as_str(last - first); });
  }
  return {first.is_none() ? first : pyhost::as_str(first), last.is_none() ? last : pyhost::as_str(last),
          run};
}

// Robot Framework 7 writes a start and the seconds elapsed. `elapsed` is
// None when the status has none. A start that cannot be read leaves the item
// without times; an elapsed time that cannot be read, or that reaches
// beyond the calendar (or none), leaves it with its start alone.
Times Walk::current_times(const object& start, const object& elapsed) const {
  if (native) {
    auto start_text = utf8_view(start);
    auto elapsed_text = elapsed.is_none() ? std::nullopt : utf8_view(elapsed);
    auto from = start_text ? parse_iso(*start_text) : std::nullopt;
    auto length = elapsed_text ? parse_elapsed(*elapsed_text) : std::nullopt;
    std::optional<Stamp> to;
    if (from && length) to = shifted(*from, *length);
    if (to) {
      return {text_of(datetime_text(*from)), text_of(datetime_text(*to)),
              text_of(timedelta_text(*length))};
    }
    if (from && elapsed.is_none()) return {text_of(datetime_text(*from)), py::none(), py::none()};
  }
  object from = unless_unreadable([&] { return g["datetime"].attr("fromisoformat")(start); });
  if (from.is_none()) return {py::none(), py::none(), py::none()};
  object to = elapsed.is_none() ? object(py::none()) : unless_unreadable([&] {
    object seconds = pyhost::builtin("float")(elapsed);
    return object(from + py::module_::import("datetime").attr("timedelta")(py::arg("seconds") = seconds));
  });
  if (to.is_none()) return {pyhost::as_str(from), py::none(), py::none()};
  return {pyhost::as_str(from), pyhost::as_str(to), pyhost::as_str(to - from)};
}

// An item robot wrote without any status: nothing tells how it went.
[[noreturn]] void without_status(handle element) {
  PyErr_SetObject(PyExc_ValueError,
                  reader_errors::reason("{}: {} lacks a <status> element", kDocument,
                                        described(element))
                      .ptr());
  throw py::error_already_set();
}

// The times of an element from its first status child, in either form. An
// item that never started has no times: Robot Framework 7 then leaves out
// `start` (keeping `elapsed`) and its legacy form leaves out both times
// (dry runs, suites of merged outputs).
Times Walk::read_times(handle element, const Parts& parts) const {
  if (parts.status.is_none()) without_status(element);
  const object& status = parts.status;
  object start = optional_attrib(status, NAME("starttime"));
  object end = optional_attrib(status, NAME("endtime"));
  if (start.is_none()) {
    object begun = optional_attrib(status, NAME("start"));
    if (!begun.is_none()) return current_times(begun, optional_attrib(status, NAME("elapsed")));
    if (end.is_none()) return {py::none(), py::none(), py::none()};
  }
  return legacy_times(start, end);
}

// ---------------------------------------------------------------------------
// Records.

using reader_records::take_section_number;
using reader_records::lineage;

py::dict init_info(handle element, const Parts& parts, const object& section_type) {
  py::dict info;
  object name = attrib_by_key(element, NAME("name"));
  put(info, NAME("section_name"), name);
  // A keyword has no id of its own: its name stands in.
  object id = optional_attrib(element, NAME("id"));
  put(info, NAME("section_id"), id.is_none() ? name : id);
  put(info, NAME("section_type"), section_type);
  put(info, NAME("description"), doc_text(parts));
  py::str empty("");
  py::int_ zero(0);
  put(info, NAME("log_file"), empty);
  put(info, NAME("log_start"), zero);
  put(info, NAME("log_size"), zero);
  put(info, NAME("source_file"), empty);
  put(info, NAME("source_line"), zero);
  return info;
}

// The teardowns of the suites above a test that failed or skipped, inner
// suites first (as robot applies them); none for most tests.
using Teardowns = std::vector<const Teardown*>;

py::dict parse_section(const Walk& w, handle element, const Parts& parts, const object& parent,
                       const object& section_type, const object& parents,
                       const Teardowns& teardowns = {}) {
  py::dict record;
  put(record, NAME("parent_id"), parent);
  Times times = w.read_times(element, parts);
  put(record, NAME("start_time"), times.start);
  put(record, NAME("stop_time"), times.stop);
  put(record, NAME("run_time"), times.run);
  object word = status_word(parts);
  for (const Teardown* teardown : teardowns) word = word_after(*teardown, word);
  put(record, NAME("result"), result_word(word));
  put(record, NAME("parents"), parents);
  take_section_number(w.self, record);
  if (PyDict_Update(record.ptr(), init_info(element, parts, section_type).ptr()) < 0) {
    throw py::error_already_set();
  }
  return record;
}

py::list parse_testsections(const Walk& w, handle test, const object& parent,
                            const object& parents) {
  py::list records;
  object type = pyhost::borrow(NAME("testsection"));
  for (handle child : test) {
    pyhost::breathe();
    Parts parts = parts_of(child);
    if (parts.doc.is_none()) continue;
    records.append(parse_section(w, child, parts, parent, type, parents));
  }
  return records;
}

py::list parse_testcase(const Walk& w, handle test, const object& parent, const object& parents,
                        const Teardowns& teardowns = {}) {
  py::dict record = parse_section(w, test, parts_of(test), parent, pyhost::borrow(NAME("testcase")),
                                  parents, teardowns);
  py::list records;
  records.append(record);
  // One ancestors' list for all the test's sections.
  pyhost::extend(records, parse_testsections(w, test, item(record, NAME("id")), lineage(record)));
  return records;
}

// The tests of a suite in document order, those of the suites nested in it
// included (what robot writes for a directory of test files), each with the
// failed or skipped teardowns of the suites above it when those are still to
// be applied. Walked with an explicit stack: however deep the suites nest, no
// C stack is used up.
struct TestsBelow {
  std::vector<object> tests;
  std::vector<Teardowns> teardowns;  // one per test
  std::deque<Teardown> held;         // what `teardowns` point into
};

TestsBelow tests_of(handle suite, bool apply_teardowns) {
  TestsBelow below;
  struct Pending {
    object children;
    size_t first_test;
    Teardown teardown;
  };
  std::vector<Pending> pending;
  pending.push_back({py::iter(suite), 0, {}});
  while (!pending.empty()) {
    PyObject* child = PyIter_Next(pending.back().children.ptr());
    if (child == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      Pending done = std::move(pending.back());
      pending.pop_back();
      if (done.teardown.kind != Teardown::none) {
        below.held.push_back(std::move(done.teardown));
        for (size_t i = done.first_test; i < below.tests.size(); ++i) {
          below.teardowns[i].push_back(&below.held.back());
        }
      }
      continue;
    }
    object next = py::reinterpret_steal<object>(child);
    pyhost::breathe();
    object tag = pyhost::getattr(next, NAME("tag"));  // not text for comments and the like
    if (text_is(tag, "test")) {
      below.tests.push_back(next);
      below.teardowns.emplace_back();
    } else if (text_is(tag, "suite")) {
      pending.push_back({py::iter(next), below.tests.size(), {}});
    } else if (apply_teardowns && text_is(tag, "kw")) {
      Teardown teardown = teardown_of(next);
      if (teardown.kind != Teardown::none) pending.back().teardown = std::move(teardown);
    }
  }
  return below;
}

// Where a top-level suite was read from; the empty text for one made of
// several sources (`robot dir1 dir2`, `rebot a.xml b.xml`), which has none.
object source_of(handle suite) {
  object source = optional_attrib(suite, NAME("source"));
  return source.is_none() ? object(py::str("")) : source;
}

py::list parse_script(const Walk& w, handle suite) {
  py::list records;
  py::dict record;
  Parts parts = parts_of(suite);
  Times times = w.read_times(suite, parts);
  put(record, NAME("start_time"), times.start);
  put(record, NAME("stop_time"), times.stop);
  put(record, NAME("run_time"), times.run);
  put(record, NAME("section_name"), attrib_by_key(suite, NAME("name")));
  put(record, NAME("section_id"), attrib_by_key(suite, NAME("id")));
  put(record, NAME("section_type"), NAME("testscript"));
  py::str empty("");
  py::int_ zero(0);
  put(record, NAME("log_file"), empty);
  put(record, NAME("log_start"), zero);
  put(record, NAME("log_size"), zero);
  put(record, NAME("result"), result_word(parts));
  put(record, NAME("description"), empty);
  put(record, NAME("parent_id"), py::none());
  put(record, NAME("parents"), py::list());
  put(record, NAME("source_file"), source_of(suite));
  put(record, NAME("source_line"), zero);
  take_section_number(w.self, record);
  records.append(record);
  object id = item(record, NAME("id"));
  bool apply_teardowns = written_by_robot(call_method(NAME("getroot"),
                                                      call_method(NAME("getroottree"), suite)));
  TestsBelow below = tests_of(suite, apply_teardowns);
  for (size_t i = 0; i < below.tests.size(); ++i) {
    pyhost::extend(records, parse_testcase(w, below.tests[i], id, lineage(record), below.teardowns[i]));
  }
  return records;
}

py::dict zero_summary() {
  return reader_records::zero_counters({"abort", "applicable_tasks", "block", "error", "fail",
                                        "never_ran", "pass", "passx", "skip", "total_tasks",
                                        "unknown"});
}

// Robot Framework 4 and later count skipped tests apart; an older `stat`
// has no `skip` and counts them nowhere. The integers of what a row holds:
// a row without `pass` or `fail` raises KeyError naming it.
void count_from(py::dict& summary, handle stat) {
  object integer = pyhost::builtin("int");
  summary["pass"] = integer(attrib_by_key(stat, NAME("pass")));
  summary["fail"] = integer(attrib_by_key(stat, NAME("fail")));
  object skip = optional_attrib(stat, NAME("skip"));
  if (!skip.is_none()) summary["skip"] = integer(skip);
}

void total_up(py::dict& summary) {
  summary["total_tasks"] =
      object(summary["pass"]) + object(summary["fail"]) + object(summary["skip"]);
  summary["applicable_tasks"] = summary["total_tasks"];
}

py::dict parse_summary(handle statistics) {
  py::dict summary = zero_summary();
  object total = first_match(statistics, "total");
  for (handle child : total) {
    object text = child.attr("text");
    // A task run (`robot --rpa`) names its total row "All Tasks".
    if (text_is(text, "All Tests") || text_is(text, "All Tasks")) {
      count_from(summary, child);
      break;
    }
  }
  total_up(summary);
  return summary;
}

py::dict parse_script_summary(handle statistics, const object& id) {
  py::dict summary = zero_summary();
  for (handle stat : xpath(statistics, py::str("suite/stat"))) {
    if (attrib_by_key(stat, NAME("id")).equal(id)) {
      count_from(summary, stat);
      break;
    }
  }
  total_up(summary);
  return summary;
}

void parse_job_info(const Walk& w, handle root, const object& format) {
  py::str empty("");
  const object& self = w.self;
  py::dict meta;
  meta["suite_name"] = get_attrib(root, py::str("suite"), NAME("name"), empty);
  meta["result_id"] = self.attr("result_id");
  meta["result_format"] = format;
  meta["submitter"] = empty;
  meta["testbed"] = empty;
  // The times of the first status child of a top-level suite, in document
  // order (the suite owning the first "suite/status" match).
  object matches = xpath(root, py::str("suite/status"));
  if (py::len(matches) == 0) {
    PyErr_SetString(PyExc_ValueError, "output.xml: no top-level <suite> has a <status> element");
    throw py::error_already_set();
  }
  object timed = matches[py::int_(0)].attr("getparent")();
  Times times = w.read_times(timed, parts_of(timed));
  meta["start_time"] = times.start;
  meta["stop_time"] = times.stop;
  meta["run_time"] = times.run;
  meta["zet_tree"] = empty;
  meta["exec_host"] = empty;
  meta["archive_location"] = pyhost::as_str(self.attr("archive").attr("file"));
  meta["job"] = meta["suite_name"];
  reader_records::put_origin(meta, self);
  meta["meta_info"] = self.attr("meta_info");
  self.attr("results")["meta"] = meta;
}

void parse_job(const object& self, handle root) {
  object suites = xpath(root, py::str("suite"));
  object statistics = first_match(root, "statistics");
  self.attr("results")["scripts"] = py::list();
  for (handle suite : suites) {
    py::dict script;
    script["meta"] = self.attr("_parse_script_info")(suite);
    script["sections"] = self.attr("_parse_script")(suite);
    script["summary"] = self.attr("_parse_script_summary")(statistics, attrib_by_key(suite, NAME("id")));
    pyhost::append(item(self.attr("results"), "scripts"), script);
  }
}

object get_root(const Globals& g, const object& self) {
  object etree;
  try {
    etree = py::module_::import("lxml.etree");
  } catch (py::error_already_set&) {
    g["logger"].attr("error")(kLxmlMissing);
    throw;
  }
  object path = pyhost::joined_path(self.attr("archive").attr("dir"), "output.xml");
  // output.xml comes from an archive: no entities resolved, no network.
  object parser =
      etree.attr("XMLParser")(py::arg("resolve_entities") = false, py::arg("no_network") = true);
  return etree.attr("parse")(path, py::arg("parser") = parser);
}

// The load, then the walk that builds the records and their index, each on
// a thread of its own: a large output.xml takes long to walk, and the event
// loop keeps serving meanwhile. The walk builds on a draft of the reader,
// which reaches the reader in one step once the walk has ended.
pyhost::Coro parse(object self, Globals g, pyhost::ClassCell cell) {
  object tree;
  {
    pyhost::ExecutorScope pool(g["concurrent"].attr("futures").attr("ThreadPoolExecutor")());
    object load = g["partial"](self.attr("get_root"));
    pyhost::Await loading = pool.run(std::move(load));
    tree = co_await loading;
  }
  reader_draft::DraftBuild building(self, [cell, tree](const object& draft) mutable {
    object root = std::move(tree);
    object parsed;
    {
      // The records are built in one synchronous step, without the
      // collector walking the document tree and the new records again and
      // again.
      pyhost::CollectorPause pause;
      draft.attr("_parse_job_info")(root, "robot");
      draft.attr("_parse_job")(root);
      draft.attr("_parse_job_summary")(root);
      root = object();
      parsed = pyhost::super(cell, draft).attr("parse")();
    }
    pyhost::settle_as_old();
    return parsed;
  });
  tree = object();
  object built = co_await building.job();
  co_return building.finish(built);
}

void define_reader(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "RobotParser", py::make_tuple(g["BaseResultsParser"]),
                   "Reads a Robot Framework run (output.xml) into the results document.");
  pyhost::ClassCell cell = cls.cell();
  cls.def("get_root", [g](object self) { return get_root(g, self); });
  pyhost::def_coroutine(cls, "parse",
                        [g, cell](object self) { return parse(std::move(self), g, cell); });
  cls.def("_parse_job_summary",
          [](object self, object element) {
            self.attr("results")["summary"] =
                self.attr("_parse_summary")(first_match(element, "statistics"));
          },
          py::arg("element"));
  cls.def("_parse_job_info",
          [g](object self, object root, object format) {
            parse_job_info(Walk(std::move(self), g), root, format);
          },
          py::arg("root_element"), py::arg("_format"));
  cls.def("_parse_job", [](object self, object root) { parse_job(self, root); },
          py::arg("root_element"));
  cls.def("_parse_script_info",
          [](object, object suite) {
            py::dict meta;
            meta["task_id"] = attrib_by_key(suite, NAME("id"));
            meta["name"] = attrib_by_key(suite, NAME("name"));
            meta["path"] = source_of(suite);
            return meta;
          },
          py::arg("script_element"));
  cls.def("_parse_script",
          [g](object self, object suite) { return parse_script(Walk(std::move(self), g), suite); },
          py::arg("element"));
  cls.def("_parse_testcase",
          [g](object self, object test, object parent, object parents) {
            return parse_testcase(Walk(std::move(self), g), test, parent, parents);
          },
          py::arg("element"), py::arg("parent"), py::arg("parents"));
  cls.def("_parse_testsections",
          [g](object self, object test, object parent, object parents) {
            return parse_testsections(Walk(std::move(self), g), test, parent, parents);
          },
          py::arg("element"), py::arg("parent"), py::arg("parents"));
  cls.def("_parse_section",
          [g](object self, object element, object parent, object section_type, object parents) {
            return parse_section(Walk(std::move(self), g), element, parts_of(element), parent,
                                 section_type, parents);
          },
          py::arg("element"), py::arg("parent") = py::none(),
          py::arg("section_type") = "testsection", py::arg("parents") = py::none());
  cls.def("_parse_init_info",
          [](object, object element, object section_type) {
            return init_info(element, parts_of(element), section_type);
          },
          py::arg("element"), py::arg("section_type") = "testsection");
  cls.def("_parse_summary", [](object, object element) { return parse_summary(element); },
          py::arg("element"));
  cls.def("_parse_script_summary",
          [](object, object element, object id) { return parse_script_summary(element, id); },
          py::arg("element"), py::arg("id"));
  cls.def("_get_text",
          [](object, object element, object path, object fallback) {
            return get_text(element, path, fallback);
          },
          py::arg("element"), py::arg("path"), py::arg("default") = "");
  cls.def("_get_attrib",
          [](object, object element, object path, object name, object fallback) {
            return get_attrib(element, path, name, fallback);
          },
          py::arg("element"), py::arg("path"), py::arg("attrib"), py::arg("default") = "");
  cls.finish();
}

}  // namespace
}  // namespace zerith::robot_results

PYBIND11_MODULE(robot_results, m) {
  using namespace zerith::robot_results;
  pyhost::PlainDocstrings docstrings;
  m.attr("asyncio") = py::module_::import("asyncio");
  m.attr("logging") = py::module_::import("logging");
  py::module_::import("concurrent.futures");
  m.attr("concurrent") = py::module_::import("concurrent");
  m.attr("datetime") = pyhost::import_from("datetime", "datetime");
  m.attr("partial") = pyhost::import_from("functools", "partial");
  m.attr("BaseResultsParser") =
      pyhost::import_from("zerith.log.commands.parser.base_parser", "BaseResultsParser");
  m.attr("logger") = m.attr("logging").attr("getLogger")("zerith.log.commands.parser.robot_results");
  zerith::reader_errors::import_types();
  Globals g(m);
  define_reader(m, g);
}
