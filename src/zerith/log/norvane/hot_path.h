// Tools for the code that runs for every log record: interned attribute
// names, calls through vectorcall, and methods bound without pybind11's
// argument dispatch. Module-level names are still looked up at every call.
#pragma once

#include <array>
#include <initializer_list>
#include <string>

#include "norvane.h"

namespace zerith::norvane {

// Interned names, made once. Raw pointers, kept for the life of the process
// on purpose: nothing of ours runs for them at exit.
struct Names {
  Names();
  // record attributes
  PyObject *process, *processName, *thread, *threadName, *name, *levelname, *seqnum,
      *hostname, *tags, *norvane_appname, *norvane_sev, *norvane_msgname, *message, *parts,
      *asctime, *exc_info, *exc_text, *stack_info, *dunder_dict;
  // methods
  PyObject *update, *get, *copy, *splitlines, *gethostname, *active_count, *getMessage, *usesTime,
      *formatTime, *datefmt, *formatException, *formatStack, *formatMessage, *timetuple, *endswith,
      *dunder_init;
  // module-level names
  PyObject *LOG_SEQUENCE_COUNTER, *NORVANE_MSG_SEV_MAP, *NorvaneLogTags, *NorvaneLogRecordPart,
      *socket, *threading, *get_time, *sys, *stdout_, *_stream;
  // keyword names and texts
  PyObject *INFO, *newline, *empty, *percent, *colon_space, *open_bracket, *equals, *close_bracket;
  PyObject *kw_pid_pname, *kw_tid_tname, *kw_part, *kw_part_args;
};
const Names& names();

// A new reference, or the pending Python error as a C++ exception.
inline py::object own(PyObject* obj) {
  if (obj == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(obj);
}
inline py::object getattr(py::handle obj, PyObject* name) {
  return own(PyObject_GetAttr(obj.ptr(), name));
}
inline void setattr(py::handle obj, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}
// obj.name(args...)
template <typename... Args>
py::object call_method(PyObject* name, py::handle obj, Args... args) {
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
  return own(PyObject_VectorcallMethod(name, argv, sizeof...(Args) + 1, nullptr));
}
template <typename... Args>
py::object call(py::handle fn, Args... args) {
  PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
  return own(PyObject_Vectorcall(fn.ptr(), argv + 1,
                                 sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// A module-level name, or NameError as a function body would raise it.
py::object global(PyObject* globals, PyObject* name);

// next(LOG_SEQUENCE_COUNTER[process]): one draw, indivisible under the GIL.
py::object draw_seqnum(PyObject* globals, py::handle process);

// The arguments of a call to a method made by fast_method(): `context` is
// the list [module dict, defining class]; the class is filled in when the
// class exists (see fast_method).
struct Call {
  PyObject* context;
  PyObject* const* args;
  Py_ssize_t nargs;
  PyObject* kwnames;

  PyObject* globals() const { return PyList_GET_ITEM(context, 0); }
  PyObject* cls() const { return PyList_GET_ITEM(context, 1); }
  // The arguments bound to `params` (self first), all required, by position
  // or keyword, or TypeError as Python would raise it.
  template <size_t N>
  std::array<PyObject*, N> bind(const char* function, const char* const (&params)[N]) const {
    std::array<PyObject*, N> bound{};
    bind_into(function, params, N, bound.data());
    return bound;
  }

 private:
  void bind_into(const char* function, const char* const* params, size_t count,
                 PyObject** out) const;
};

using FastBody = py::object (*)(const Call&);

template <FastBody Body>
PyObject* fast_trampoline(PyObject* context, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  try {
    return Body(Call{context, args, nargs, kwnames}).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// The context list for the fast methods of one class.
py::list fast_context(const Globals& g);
// A method (binds like one) whose body is `Body`, called through vectorcall.
py::object make_fast_method(PyMethodDef* def, const py::list& context, const py::module_& m);

template <FastBody Body>
py::object fast_method(const char* name, const py::list& context, const py::module_& m) {
  static PyMethodDef def = {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                      &fast_trampoline<Body>)),
                            METH_FASTCALL | METH_KEYWORDS, nullptr};
  return make_fast_method(&def, context, m);
}

// A read-only property whose getter is `Body`.
template <FastBody Body>
py::object fast_getter(const char* name, const py::list& context, const py::module_& m) {
  static PyMethodDef def = {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                      &fast_trampoline<Body>)),
                            METH_FASTCALL | METH_KEYWORDS, nullptr};
  return own(PyCFunction_NewEx(&def, context.ptr(), m.attr("__name__").ptr()));
}

}  // namespace zerith::norvane
