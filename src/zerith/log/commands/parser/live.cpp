// zerith.log.commands.parser.live: turns the job reporter's section events and
// its whole test-suite tree into the flat live sections that the live view
// sends to browsers, and keeps the table from task log file to task id.
#include <Python.h>

#include "pyhost/pyhost.h"

namespace zerith::live {
namespace {

namespace py = pybind11;
using pyhost::as_str;
using pyhost::ClassBuilder;
using pyhost::get;
using pyhost::Globals;
using pyhost::item;
using pyhost::optional_attr;
using pyhost::truthy;

const char kTimeFormat[] = "%Y-%m-%dT%H:%M:%S";
const char kLockAttr[] = "_tasks_lock";

// Reporter events are mappings, read with item() where a missing key must
// raise KeyError naming it and with get() where a key is optional. Tree nodes
// are objects: optional_attr() gives a null handle for a missing attribute,
// so the caller can tell it from one that holds None; only AttributeError
// means "missing", any other failure of the lookup is real.
py::object attr_or_none(py::handle node, const char* name) {
  py::object value = optional_attr(node, name);
  return value ? value : py::none();
}

// Holds a handler's task-table lock for exactly one insertion or lookup.
// The lock is a threading.RLock, so a thread that has to wait for it gives up
// the interpreter lock meanwhile: the event loop and the tree walks on executor
// threads can never hold one lock each while waiting for the other.
class TasksLock {
 public:
  explicit TasksLock(py::handle handler) : lock_(handler.attr(kLockAttr)) {
    lock_.attr("acquire")();
  }
  TasksLock(const TasksLock&) = delete;
  TasksLock& operator=(const TasksLock&) = delete;
  ~TasksLock() {
    // May run while an error unwinds (error_already_set holds it, so the
    // indicator is clear): must not throw.
    PyObject* done = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (done == nullptr) PyErr_WriteUnraisable(lock_.ptr());
    Py_XDECREF(done);
  }

 private:
  py::object lock_;
};

void store_task(py::handle handler, py::handle logfile, py::handle task_id) {
  py::object tasks = handler.attr("tasks");
  TasksLock hold(handler);
  tasks[logfile] = task_id;
}

// The task id stored for a log file, or a null handle. A failed lookup (no
// entry, an unhashable file name, ...) only means the section gets no task id.
py::object lookup_task(py::handle handler, py::handle log_file) {
  py::object task_id;
  pyhost::ignoring_errors([&] {
    py::object tasks = handler.attr("tasks");
    TasksLock hold(handler);
    task_id = tasks[log_file];
  });
  return task_id;
}

py::object process_datetime(py::handle self, py::handle dt) {
  return self.attr("_process_datetime")(dt);
}

void set_result(py::dict& record, py::handle result) {
  record["result"] = as_str(result.attr("value"));
  record["result_reason"] = result.attr("reason");
  record["result_data"] = result.attr("data");
}

// The live section of one reporter event; any failure propagates.
py::dict event_section(py::handle self, py::handle event) {
  py::dict record;
  record["event"] = item(event, "event");
  record["id"] = as_str(item(event, "seq_num"));
  py::object parent_id = get(event, "parent_seq_num");
  if (PyLong_Check(parent_id.ptr())) parent_id = as_str(parent_id);
  record["parent_id"] = parent_id;
  record["section_type"] = item(event, "type").attr("lower")();
  py::object name = item(event, "name");
  record["section_name"] = name;
  record["fullid"] = get(event, "fullid");
  if (py::str("step").equal(record["section_type"])) {
    record["section_name"] = py::str("{} {}").format(item(event, "id"), name);
  }

  py::object starttime = get(event, "starttime");
  if (truthy(starttime)) record["start_time"] = process_datetime(self, starttime);

  record["result"] = py::str("");
  py::object result = get(event, "result");
  if (!result.is_none()) set_result(record, result);

  py::object stoptime = get(event, "stoptime");
  if (truthy(stoptime)) {
    record["stop_time"] = process_datetime(self, stoptime);
    record["run_time"] = item(event, "runtime");
  } else {
    record["result"] = py::str("running");
  }

  py::object xref = get(event, "xref");
  if (truthy(xref)) {
    record["source_file"] = get(xref, "file", py::str(""));
    record["source_line"] = get(xref, "line", py::int_(0));
  }

  py::object logfile = get(event, "logfile");
  if (truthy(logfile)) record["logfile"] = logfile;

  py::object kind = record["event"];
  if (kind.equal(py::str("start_task")) || kind.equal(py::str("stop_task"))) {
    py::object task_logfile = item(event, "logfile");
    store_task(self, task_logfile, record["id"]);
    record["log_file"] = task_logfile;
    record["log_start"] = py::int_(0);
    record["log_size"] = py::int_(-1);
  }

  py::object logs = get(event, "logs");
  if (truthy(logs)) {
    py::object log_file = item(logs, "file");
    record["log_file"] = log_file;
    record["log_start"] = get(logs, "begin", py::int_(0));
    record["log_size"] = get(logs, "size", py::int_(-1));
    if (py::object task_id = lookup_task(self, log_file)) record["task_id"] = task_id;
  }
  return record;
}

// A value's text for the error result. A value whose own __str__ fails still
// gets a text, so that a bad event can never escape parse_section as an error.
py::str text_of(py::handle value) {
  PyObject* text = PyObject_Str(value.ptr());
  if (text) return py::reinterpret_steal<py::str>(text);
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return py::reinterpret_steal<py::str>(
      PyUnicode_FromFormat("<unprintable %s object>", Py_TYPE(value.ptr())->tp_name));
}

py::object parse_section(const Globals& g, py::object self, py::object event) {
  try {
    return event_section(self, event);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object trace = e.trace() ? e.trace() : py::none();
    py::list lines = g["traceback"].attr("format_exception")(e.type(), e.value(), trace);
    g["logger"].attr("debug")(py::str("").attr("join")(lines));
    py::dict error;
    error["error"] = text_of(e.value());
    error["section"] = text_of(event);
    return error;
  }
}

void walk_child(py::list& out, py::handle self, py::handle child, py::handle record) {
  pyhost::extend(out, self.attr("parse_testsuite_section")(child, record));
}

// A task's or plugin's log slice is its whole log file.
void reset_logs(py::handle node) {
  py::dict logs;
  logs["file"] = node.attr("logfile");
  logs["begin"] = py::int_(0);
  logs["size"] = py::int_(-1);
  node.attr("logs") = logs;
}

// Processors and plugins come as mappings from a key to a list of nodes.
template <typename BeforeWalk>
void walk_groups(py::list& out, py::handle self, py::handle groups, py::handle record,
                 BeforeWalk before_walk) {
  for (auto key : groups) {
    for (auto node : py::object(groups[key])) {
      before_walk(node);
      walk_child(out, self, node, record);
    }
  }
}

py::list walk_section(py::handle self, py::handle node, py::handle parent) {
  // A very deep (or cyclic) tree ends in RecursionError.
  pyhost::RecursionGuard depth(" while walking the test-suite tree");
  py::list out;
  py::dict record;
  record["id"] = as_str(node.attr("seq_num"));
  py::object fullid = node.attr("fullid");
  if (truthy(fullid)) record["fullid"] = fullid;
  record["parent_id"] = parent["id"];
  record["section_type"] = node.attr("type").attr("lower")();
  py::object name = node.attr("name");
  record["section_name"] = name;
  if (py::str("step").equal(record["section_type"])) {
    record["section_name"] = py::str("{} {}").format(node.attr("id"), name);
  }

  py::object starttime = node.attr("starttime");
  if (!starttime.is_none()) record["start_time"] = process_datetime(self, starttime);

  record["result"] = py::str("");
  py::object result = attr_or_none(node, "result");
  if (!result.is_none()) set_result(record, result);

  py::object stoptime = node.attr("stoptime");
  if (!stoptime.is_none()) {
    record["stop_time"] = process_datetime(self, stoptime);
    record["run_time"] = node.attr("runtime");
  } else {
    record["result"] = py::str("running");
  }

  py::object xref = attr_or_none(node, "xref");
  if (!xref.is_none()) {
    record["source_file"] = get(xref, "file", py::str(""));
    record["source_line"] = get(xref, "line", py::int_(0));
  }

  py::object logfile = attr_or_none(node, "logfile");
  if (!logfile.is_none()) record["logfile"] = logfile;

  py::object logs = attr_or_none(node, "logs");
  if (!logs.is_none()) {
    py::object log_file = item(logs, "file");
    record["log_file"] = log_file;
    record["log_start"] = get(logs, "begin", py::int_(0));
    record["log_size"] = get(logs, "size", py::int_(-1));
    if (py::object task_id = lookup_task(self, log_file)) record["task_id"] = task_id;
  }
  out.append(record);

  py::object processors = attr_or_none(node, "processors");
  if (!processors.is_none()) walk_groups(out, self, processors, record, [](py::handle) {});
  py::object plugins = attr_or_none(node, "plugins");
  if (!plugins.is_none()) walk_groups(out, self, plugins, record, reset_logs);
  // A node without `sections` is a leaf; one whose `sections` is None is broken.
  if (py::object sections = optional_attr(node, "sections")) {
    for (auto child : sections) walk_child(out, self, child, record);
  }
  return out;
}

py::list walk_testsuite(py::handle self, py::handle suite) {
  py::list out;
  if (!truthy(suite)) return out;
  py::dict root;
  root["id"] = as_str(suite.attr("seq_num"));
  py::object fullid = suite.attr("fullid");
  if (truthy(fullid)) root["fullid"] = fullid;
  root["section_name"] = suite.attr("name");
  root["parent_id"] = py::none();
  root["section_type"] = suite.attr("type").attr("lower")();
  root["result"] = py::str("");
  py::object result = attr_or_none(suite, "result");
  if (!result.is_none()) set_result(root, result);
  py::object starttime = suite.attr("starttime");
  if (!starttime.is_none()) root["start_time"] = process_datetime(self, starttime);
  py::object stoptime = suite.attr("stoptime");
  if (!stoptime.is_none()) {
    root["stop_time"] = process_datetime(self, stoptime);
    root["run_time"] = suite.attr("runtime");
  } else {
    root["result"] = py::str("running");
  }
  out.append(root);

  for (auto task : suite.attr("tasks")) {
    store_task(self, task.attr("logfile"), task.attr("seq_num"));
    reset_logs(task);
    walk_child(out, self, task, root);
  }
  return out;
}

void define_section_handler(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "SectionHandler",
                   py::make_tuple(pyhost::builtin("object")));
  cls.def("__init__", [](py::object self) {
    self.attr("tasks") = py::dict();
    self.attr(kLockAttr) = py::module_::import("threading").attr("RLock")();
  });
  cls.def(
      "parse_section",
      [g](py::object self, py::object section) { return parse_section(g, self, section); },
      py::arg("section"));
  cls.def(
      "parse_testsuite_section",
      [](py::object self, py::object section, py::object parent) {
        return walk_section(self, section, parent);
      },
      py::arg("section"), py::arg("parent"));
  cls.def(
      "parse_testsuite",
      [](py::object self, py::object testsuite) { return walk_testsuite(self, testsuite); },
      py::arg("testsuite"));
  cls.def_staticmethod(
      "_process_datetime",
      [](py::object dt) -> py::object {
        if (!truthy(dt)) return py::none();
        return dt.attr("strftime")(kTimeFormat);
      },
      py::arg("dt"));
  cls.finish();
}

}  // namespace
}  // namespace zerith::live

PYBIND11_MODULE(live, m) {
  using namespace zerith::live;
  pyhost::PlainDocstrings docstrings;
  m.attr("logging") = py::module_::import("logging");
  m.attr("traceback") = py::module_::import("traceback");
  Globals g(m);
  m.attr("logger") = g["logging"].attr("getLogger")(m.attr("__name__"));
  define_section_handler(m, g);
}
