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

// The record's message with its exception and stack text, one line part per
// line, each line through formatMessage.
py::object format_record(const Call& c) {
  auto [self_ptr, record_ptr] = c.bind("format", {"self", "record"});
  const Names& n = names();
  py::handle self(self_ptr), record(record_ptr);
  py::object message = call_method(n.getMessage, record);
  if (truthy(call_method(n.usesTime, self))) {
    setattr(record, n.asctime, call_method(n.formatTime, self, record, getattr(self, n.datefmt)));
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

  py::object lines = own(PyObject_GetIter(record.ptr()));
  auto next_line = [&]() -> py::object {
    PyObject* line = PyIter_Next(lines.ptr());
    if (line == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(line);
  };
  py::object line = next_line();
  if (!line) return borrow(n.empty);
  py::object first = call_method(n.formatMessage, self, line);
  line = next_line();
  if (!line) return first;
  py::list formatted;
  formatted.append(first);
  for (; line; line = next_line()) formatted.append(call_method(n.formatMessage, self, line));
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
