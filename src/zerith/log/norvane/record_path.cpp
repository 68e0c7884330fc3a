// The per-record path of the house handlers: handle (filters, the handler
// lock, emit) and emit (format, write, flush, handleError), run in C++ while
// the logging package's own methods would run. Whatever a subclass or an
// instance overrides (filter, acquire, release, format, flush, emit) is called
// instead, so the handlers keep every contract of a logging stream handler.
#include "hot_path.h"

namespace zerith::norvane {
namespace {

using pyhost::runs_own_method;

// self.acquire() or self.release()
void lock_step(py::handle self, const py::object& logging, PyObject* step) {
  const Names& n = names();
  if (!runs_own_method(self, step, getattr(logging, n.Handler))) {
    call_method(step, self);
    return;
  }
  py::object lock = getattr(self, n.lock);
  if (truthy(lock)) call_method(step, lock);
}

template <typename F>
void holding_lock(py::handle self, const py::object& logging, F&& body) {
  const Names& n = names();
  lock_step(self, logging, n.acquire);
  try {
    body();
  } catch (...) {
    lock_step(self, logging, n.release);
    throw;
  }
  lock_step(self, logging, n.release);
}

// self.stream. The screen handler's stream property (held in its context)
// is read in place: the handler's own stream, else the current sys.stdout.
py::object stream_of(py::handle self, const Call& c) {
  const Names& n = names();
  if (PyList_GET_SIZE(c.context) > 2 &&
      _PyType_Lookup(Py_TYPE(self.ptr()), n.stream) == PyList_GET_ITEM(c.context, 2)) {
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    PyObject* own_stream = dict && *dict ? PyDict_GetItemWithError(*dict, n._stream) : nullptr;
    if (own_stream == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (own_stream == Py_None) return getattr(global(c.globals(), n.sys), n.stdout_);
    if (own_stream != nullptr) return borrow(own_stream);
  }
  return getattr(self, n.stream);
}

// self.flush()
void flush_handler(py::handle self, const Call& c, const py::object& logging) {
  const Names& n = names();
  if (!runs_own_method(self, n.flush, getattr(logging, n.StreamHandler))) {
    call_method(n.flush, self);
    return;
  }
  holding_lock(self, logging, [&] {
    py::object stream = stream_of(self, c);
    if (!truthy(stream)) return;
    py::object flush = pyhost::optional_attr(stream, n.flush);
    if (flush) call(flush);
  });
}

// self.format(record)
py::object format_for(py::handle self, py::handle record, const py::object& logging) {
  const Names& n = names();
  if (!runs_own_method(self, n.format, getattr(logging, n.Handler))) {
    return call_method(n.format, self, record);
  }
  py::object formatter = getattr(self, n.formatter);
  if (!truthy(formatter)) formatter = getattr(logging, n._defaultFormatter);
  return call_method(n.format, formatter, record);
}

// self.handleError(record), called as from the `except Exception` clause of
// the stream handler's emit: the error is the one being handled, which is
// where handleError reads it (sys.exc_info()).
void report_error(py::handle self, py::handle record, py::error_already_set& error) {
  const Names& n = names();
  // The error arose in C++, under no frame of its own: its traceback starts
  // at the frame that called the handler, which is where handleError begins
  // to walk out of the logging package.
  error.restore();
  PyFrameObject* frame = PyEval_GetFrame();  // borrowed
  if (frame != nullptr && PyTraceBack_Here(frame) < 0) throw py::error_already_set();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  py::object exception = py::reinterpret_steal<py::object>(value);
  if (traceback != nullptr) PyException_SetTraceback(exception.ptr(), traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  PyObject* outer = PyErr_GetHandledException();
  PyErr_SetHandledException(exception.ptr());
  try {
    call_method(n.handleError, self, record);
  } catch (...) {
    PyErr_SetHandledException(outer);
    Py_XDECREF(outer);
    throw;
  }
  PyErr_SetHandledException(outer);
  Py_XDECREF(outer);
}

// StreamHandler.emit(self, record)
void emit_record(py::handle self, py::handle record, const Call& c, const py::object& logging) {
  const Names& n = names();
  try {
    try {
      py::object text = format_for(self, record, logging);
      py::object stream = stream_of(self, c);
      py::object line = own(PyNumber_Add(text.ptr(), getattr(self, n.terminator).ptr()));
      call_method(n.write, stream, line);
      flush_handler(self, c, logging);
    } catch (py::builtin_exception& e) {
      e.set_error();
      throw py::error_already_set();
    }
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_RecursionError) || !error.matches(PyExc_Exception)) throw;
    report_error(self, record, error);
  }
}

py::object emit(const Call& c) {
  auto [self, record] = c.bind("emit", {"self", "record"});
  emit_record(self, record, c, global(c.globals(), names().logging));
  return py::none();
}

// Handler.handle(self, record): the filters, then emit under the handler
// lock; a filter may hand back the record to emit in place of this one.
py::object handle(const Call& c) {
  auto [self_ptr, record_ptr] = c.bind("handle", {"self", "record"});
  const Names& n = names();
  py::handle self(self_ptr);
  py::object record = borrow(record_ptr);
  py::object logging = global(c.globals(), n.logging);
  py::object passed;
  if (runs_own_method(self, n.filter, getattr(logging, n.Filterer))) {
    py::object filters = getattr(self, n.filters);
    if (PyList_CheckExact(filters.ptr()) && PyList_GET_SIZE(filters.ptr()) == 0) {
#if PY_VERSION_HEX >= 0x030C0000
      passed = record;
#else
      passed = py::bool_(true);
#endif
    }
  }
  if (!passed) passed = call_method(n.filter, self, record);
#if PY_VERSION_HEX >= 0x030C0000
  int is_record = PyObject_IsInstance(passed.ptr(), getattr(logging, n.LogRecord).ptr());
  if (is_record < 0) throw py::error_already_set();
  if (is_record) record = passed;
#endif
  if (truthy(passed)) {
    holding_lock(self, logging, [&] {
      if (runs_own_method(self, n.emit, c.cls())) {
        emit_record(self, record, c, logging);
      } else {
        call_method(n.emit, self, record);
      }
    });
  }
  return passed;
}

}  // namespace

void define_record_path(ClassBuilder& cls, const py::list& context, py::module_& m) {
  cls.attr("handle", fast_method<handle>("handle", context, m));
  cls.attr("emit", fast_method<emit>("emit", context, m));
}

}  // namespace zerith::norvane
