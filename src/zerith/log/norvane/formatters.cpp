// The house formatters: screen and task-log line formats, plain and coloured,
// one full header per output line. Building any of them makes every later
// record of the process a house record.
#include "hot_path.h"

namespace zerith::norvane {
namespace {

const char kTimestampFormat[] = "%Y-%m-%dT%H:%M:%S";
const char kScreenFormat[] = "%(asctime)s: %%%(norvane_appname)s-%(norvane_msgname)s: %(message)s";
const char kColouredScreenFormat[] =
    "%(asctime)s: %%%(norvane_appname)s-%(norvane_msgname)s: %(coloured_message)s";
const char kTaskLogFormat[] =
    "%(seqnum)s: %(hostname)s: %(asctime)s: "
    "%%%(norvane_appname)s-%(norvane_sev)s-%(norvane_msgname)s: %(tags)s%(message)s";
const char kColouredTaskLogFormat[] =
    "%(seqnum)s: %(hostname)s: %(asctime)s: "
    "%%%(norvane_appname)s-%(norvane_sev)s-%(norvane_msgname)s: %(tags)s%(coloured_message)s";

// Appends `more` to `message` on a line of its own.
py::object append_block(py::object message, const py::object& more) {
  const Names& n = names();
  if (!truthy(call_method(n.endswith, message, py::handle(n.newline)))) {
    message = own(PyNumber_Add(message.ptr(), n.newline));
  }
  return own(PyNumber_Add(message.ptr(), more.ptr()));
}

// record.getMessage(), in place while it is the logging package's own.
py::object record_message(py::handle record, py::handle logging) {
  const Names& n = names();
  if (!pyhost::runs_own_method(record, n.getMessage, getattr(logging, n.LogRecord))) {
    return call_method(n.getMessage, record);
  }
  py::object message = own(PyObject_Str(getattr(record, n.msg).ptr()));
  py::object args = getattr(record, n.args);
  if (truthy(args)) message = own(PyNumber_Remainder(message.ptr(), args.ptr()));
  return message;
}

// self.usesTime(), in place while it and its style's are the package's own.
bool uses_time(py::handle self, py::handle logging) {
  const Names& n = names();
  if (!pyhost::runs_own_method(self, n.usesTime, getattr(logging, n.Formatter))) {
    return truthy(call_method(n.usesTime, self));
  }
  py::object style = getattr(self, n._style);
  if (!pyhost::runs_own_method(style, n.usesTime, getattr(logging, n.PercentStyle))) {
    return truthy(call_method(n.usesTime, style));
  }
  py::object found =
      call_method(n.find, getattr(style, n._fmt), getattr(style, n.asctime_search));
  return found >= py::int_(0);
}

// The last time stamp made, so that the second formatter of a record (the
// screen's after the task log's) does not convert and format its time again.
// The text depends only on the creation time, the date format, get_time and
// the strftime in use; each is part of the key, held so that its identity
// cannot pass to another object. Kept for the life of the process on purpose.
struct StampCache {
  double created = 0;
  PyObject* datefmt = nullptr;
  PyObject* get_time = nullptr;
  PyObject* strftime = nullptr;
  PyObject* text = nullptr;

  bool holds(double seconds, PyObject* fmt, PyObject* fn, PyObject* strf) const {
    if (text == nullptr || seconds != created || fn != get_time || strf != strftime) return false;
    if (fmt == datefmt) return true;
    return PyUnicode_CheckExact(fmt) && PyUnicode_Compare(fmt, datefmt) == 0;
  }
  void keep(double seconds, PyObject* fmt, PyObject* fn, PyObject* strf, PyObject* made) {
    created = seconds;
    Py_XSETREF(datefmt, Py_NewRef(fmt));
    Py_XSETREF(get_time, Py_NewRef(fn));
    Py_XSETREF(strftime, Py_NewRef(strf));
    Py_XSETREF(text, Py_NewRef(made));
  }
};
StampCache& stamp_cache() {
  static StampCache* const cache = new StampCache();
  return *cache;
}

// self.formatTime(record, datefmt). While formatTime is the logging
// package's and the converter the house's, this is
// time.strftime(datefmt, get_time(record.created).timetuple()), made once per
// creation time.
py::object format_time(const Call& c, py::handle self, py::handle record, py::handle logging,
                       const py::object& datefmt) {
  const Names& n = names();
  if (!truthy(datefmt) ||
      !pyhost::runs_own_method(self, n.formatTime, getattr(logging, n.Formatter)) ||
      !pyhost::runs_own_method(self, n.converter, c.cls())) {
    return call_method(n.formatTime, self, record, datefmt);
  }
  py::object created = getattr(record, n.created);
  py::object get_time = global(c.globals(), n.get_time);
  py::object strftime = getattr(global(getattr(logging, n.dunder_dict).ptr(), n.time), n.strftime);
  bool cacheable = PyFloat_CheckExact(created.ptr()) && PyUnicode_CheckExact(datefmt.ptr());
  double seconds = cacheable ? PyFloat_AS_DOUBLE(created.ptr()) : 0;
  StampCache& cache = stamp_cache();
  if (cacheable && cache.holds(seconds, datefmt.ptr(), get_time.ptr(), strftime.ptr())) {
    return borrow(cache.text);
  }
  py::object when = call_method(n.timetuple, call(get_time, created));
  py::object text = call(strftime, datefmt, when);
  if (cacheable && PyUnicode_CheckExact(text.ptr())) {
    cache.keep(seconds, datefmt.ptr(), get_time.ptr(), strftime.ptr(), text.ptr());
  }
  return text;
}

// self.formatMessage(line): the line format filled in place while the
// formatter's and its style's methods are the logging package's own.
py::object format_line(py::handle self, py::handle line, py::handle logging) {
  const Names& n = names();
  if (!pyhost::runs_own_method(self, n.formatMessage, getattr(logging, n.Formatter))) {
    return call_method(n.formatMessage, self, line);
  }
  py::object style = getattr(self, n._style);
  py::object percent = getattr(logging, n.PercentStyle);
  if (pyhost::runs_own_method(style, n.format, percent) &&
      pyhost::runs_own_method(style, n._format, percent)) {
    return pyhost::percent_style_format(style, line);
  }
  return call_method(n.format, style, line);
}

// The record's message with its exception and stack text, one line part per
// line, each line through formatMessage.
py::object format_record(const Call& c) {
  auto [self_ptr, record_ptr] = c.bind("format", {"self", "record"});
  const Names& n = names();
  py::handle self(self_ptr), record(record_ptr);
  py::object logging = global(c.globals(), n.logging);
  py::object message = record_message(record, logging);
  if (uses_time(self, logging)) {
    setattr(record, n.asctime, format_time(c, self, record, logging, getattr(self, n.datefmt)));
  }
  py::object exc_info = getattr(record, n.exc_info);
  if (truthy(exc_info) && !truthy(getattr(record, n.exc_text))) {
    setattr(record, n.exc_text, call_method(n.formatException, self, exc_info));
  }
  py::object exc_text = getattr(record, n.exc_text);
  if (truthy(exc_text)) message = append_block(std::move(message), exc_text);
  py::object stack_info = getattr(record, n.stack_info);
  if (truthy(stack_info)) {
    message = append_block(std::move(message), call_method(n.formatStack, self, stack_info));
  }
  setattr(record, n.message, message);

  // A house record of one line yields itself: format it without the
  // iteration, while its __iter__ is the house record's own.
  PyObject* own_iter = PyList_GET_ITEM(c.context, 2);
  if (_PyType_Lookup(Py_TYPE(record.ptr()), n.dunder_iter) == own_iter &&
      lines_if_at_most_one(message) >= 0) {
    return format_line(self, record, logging);
  }
  py::object lines = own(PyObject_GetIter(record.ptr()));
  auto next_line = [&]() -> py::object {
    PyObject* line = PyIter_Next(lines.ptr());
    if (line == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(line);
  };
  py::object line = next_line();
  if (!line) return borrow(n.empty);
  py::object first = format_line(self, line, logging);
  line = next_line();
  if (!line) return first;
  py::list formatted;
  formatted.append(first);
  for (; line; line = next_line()) formatted.append(format_line(self, line, logging));
  return own(PyUnicode_Join(n.newline, formatted.ptr()));
}

py::object convert_time(const Call& c) {
  auto [self, seconds] = c.bind("converter", {"self", "seconds"});
  (void)self;
  const Names& n = names();
  return call_method(n.timetuple, call(global(c.globals(), n.get_time), py::handle(seconds)));
}

void define_base_formatter(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "NorvaneLogFormatter", py::make_tuple(g["logging"].attr("Formatter")));
  const auto& cell = cls.cell();
  cls.def("__init__", [g, cell](py::object self, py::args args, py::kwargs kwargs) {
    pyhost::super(cell, self).attr("__init__")(*args, **kwargs);
    g["logging"].attr("setLogRecordFactory")(g["NorvaneLogRecord"]);
  });
  py::list context = fast_context(g);
  context.append(g["NorvaneLogRecord"].attr("__dict__")["__iter__"]);
  cls.attr("converter", fast_method<convert_time>("converter", context, m));
  cls.attr("format", fast_method<format_record>("format", context, m));
  context[1] = cls.finish();
}

void define_screen_formatter(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "ScreenFormatter", py::make_tuple(g["NorvaneLogFormatter"]));
  const auto& cell = cls.cell();
  cls.attr("TIMESTAMP_FORMAT", py::str(kTimestampFormat));
  cls.attr("MESSAGE_FORMAT", py::str(kScreenFormat));
  cls.def("__init__", [cell](py::object self) {
    pyhost::super(cell, self).attr("__init__")(py::arg("fmt") = self.attr("MESSAGE_FORMAT"),
                                               py::arg("datefmt") = self.attr("TIMESTAMP_FORMAT"));
  });
  cls.finish();
}

// A class whose only own attribute is its line format.
void define_format_class(py::module_& m, const char* name, py::tuple bases, const char* format) {
  ClassBuilder cls(m, name, std::move(bases));
  cls.attr("MESSAGE_FORMAT", py::str(format));
  cls.finish();
}

}  // namespace

void define_formatters(py::module_& m, const Globals& g) {
  define_base_formatter(m, g);
  define_screen_formatter(m, g);
  define_format_class(m, "ColouredScreenFormatter",
                      py::make_tuple(g["ColouredLogLevelFormatter"], g["ScreenFormatter"]),
                      kColouredScreenFormat);
  define_format_class(m, "TaskLogFormatter", py::make_tuple(g["ScreenFormatter"]), kTaskLogFormat);
  define_format_class(m, "ColouredTaskLogFormatter",
                      py::make_tuple(g["ColouredLogLevelFormatter"], g["TaskLogFormatter"]),
                      kColouredTaskLogFormat);
}

}  // namespace zerith::norvane
