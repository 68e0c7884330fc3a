// Interned names, argument binding and fast methods for the per-record code.
#include "hot_path.h"

#include <cstring>

namespace zerith::norvane {
namespace {

PyObject* intern(const char* text) {
  PyObject* name = PyUnicode_InternFromString(text);
  if (name == nullptr) throw py::error_already_set();
  return name;
}

// Takes over the references of `items`.
PyObject* tuple_of(std::initializer_list<PyObject*> items) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (tuple == nullptr) throw py::error_already_set();
  Py_ssize_t i = 0;
  for (PyObject* item : items) PyTuple_SET_ITEM(tuple, i++, item);
  return tuple;
}

}  // namespace

Names::Names()
    : process(intern("process")),
      processName(intern("processName")),
      thread(intern("thread")),
      threadName(intern("threadName")),
      name(intern("name")),
      levelname(intern("levelname")),
      seqnum(intern("seqnum")),
      hostname(intern("hostname")),
      tags(intern("tags")),
      norvane_appname(intern("norvane_appname")),
      norvane_sev(intern("norvane_sev")),
      norvane_msgname(intern("norvane_msgname")),
      message(intern("message")),
      parts(intern("parts")),
      asctime(intern("asctime")),
      exc_info(intern("exc_info")),
      exc_text(intern("exc_text")),
      stack_info(intern("stack_info")),
      dunder_dict(intern("__dict__")),
      update(intern("update")),
      get(intern("get")),
      copy(intern("copy")),
      splitlines(intern("splitlines")),
      gethostname(intern("gethostname")),
      active_count(intern("active_count")),
      getMessage(intern("getMessage")),
      usesTime(intern("usesTime")),
      formatTime(intern("formatTime")),
      datefmt(intern("datefmt")),
      formatException(intern("formatException")),
      formatStack(intern("formatStack")),
      formatMessage(intern("formatMessage")),
      timetuple(intern("timetuple")),
      endswith(intern("endswith")),
      dunder_init(intern("__init__")),
      LOG_SEQUENCE_COUNTER(intern("LOG_SEQUENCE_COUNTER")),
      NORVANE_MSG_SEV_MAP(intern("NORVANE_MSG_SEV_MAP")),
      NorvaneLogTags(intern("NorvaneLogTags")),
      NorvaneLogRecordPart(intern("NorvaneLogRecordPart")),
      socket(intern("socket")),
      threading(intern("threading")),
      get_time(intern("get_time")),
      sys(intern("sys")),
      stdout_(intern("stdout")),
      _stream(intern("_stream")),
      INFO(intern("INFO")),
      newline(intern("\n")),
      empty(intern("")),
      percent(intern("%")),
      colon_space(intern(": ")),
      open_bracket(intern("[")),
      equals(intern("=")),
      close_bracket(intern("]")),
      kw_pid_pname(tuple_of({intern("pid"), intern("pname")})),
      kw_tid_tname(tuple_of({intern("tid"), intern("tname")})),
      kw_part(tuple_of({intern("part")})),
      kw_part_args(tuple_of(
          {intern("record"), intern("message"), intern("index"), intern("total")})) {}

const Names& names() {
  static const Names* const names = new Names();
  return *names;
}

py::object global(PyObject* globals, PyObject* name) {
  PyObject* value = PyDict_GetItemWithError(globals, name);  // borrowed
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

void Call::bind_into(const char* function, const char* const* params, size_t count,
                     PyObject** out) const {
  auto fail = [&](const std::string& message) {
    PyErr_Format(PyExc_TypeError, "%s() %s", function, message.c_str());
    throw py::error_already_set();
  };
  if (static_cast<size_t>(nargs) > count) {
    fail("takes " + std::to_string(count) + " positional arguments but " + std::to_string(nargs) +
         " were given");
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    const char* key = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
    if (key == nullptr) throw py::error_already_set();
    size_t slot = 0;
    while (slot < count && std::strcmp(params[slot], key) != 0) ++slot;
    if (slot == count) fail(std::string("got an unexpected keyword argument '") + key + "'");
    if (out[slot] != nullptr) fail(std::string("got multiple values for argument '") + key + "'");
    out[slot] = args[nargs + k];
  }
  for (size_t i = 0; i < count; ++i) {
    if (out[i] == nullptr) {
      fail(std::string("missing required argument: '") + params[i] + "'");
    }
  }
}

py::list fast_context(const Globals& g) {
  py::list context;
  context.append(g.dict());
  context.append(py::none());
  return context;
}

py::object make_fast_method(PyMethodDef* def, const py::list& context, const py::module_& m) {
  py::object function = own(PyCFunction_NewEx(def, context.ptr(), m.attr("__name__").ptr()));
  // An instance method binds to the instance, like a Python function does.
  return own(PyInstanceMethod_New(function.ptr()));
}

}  // namespace zerith::norvane
