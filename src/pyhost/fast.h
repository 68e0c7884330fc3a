// pyhost fast calls: for code that runs once per log record or per line,
// where pybind11's argument dispatch and per-call string objects cost more
// than the work itself. Interned names, vectorcall, optional attribute reads,
// and methods bound straight to a C++ body. Module-level names are still
// looked up at every call (the context list holds the module's dict).
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <string>

#include "pyhost/classes.h"

namespace pyhost {
namespace py = pybind11;

// An interned str, made once by the caller and kept for the life of the
// process on purpose (a raw pointer: nothing of ours runs for it at exit).
PyObject* intern(const char* text);
// An interned str owned by the caller, for the name holders of a module that
// live as long as its functions and let their names go with them.
py::str interned(const char* text);

// A new reference, or the pending Python error as a C++ exception.
inline py::object own(PyObject* obj) {
  if (obj == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(obj);
}
// A new reference to a borrowed one.
inline py::object borrow(PyObject* obj) { return py::reinterpret_borrow<py::object>(obj); }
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

// getattr(obj, name) when obj has the attribute, else a null object; no
// AttributeError is raised and caught on the way.
py::object optional_attr(py::handle obj, PyObject* name);
py::object optional_attr(py::handle obj, const char* name);

// A class's own namespace (what type.__dict__ shows): static built-in types
// keep theirs outside tp_dict from 3.12 on.
inline py::object type_dict(PyObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
  return own(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type)));
#else
  return borrow(reinterpret_cast<PyTypeObject*>(type)->tp_dict);
#endif
}

// A module-level name, or NameError as a function body would raise it.
py::object global(PyObject* globals, PyObject* name);
// A name as a function body finds it: the module's global, else the builtin
// of that name, else NameError.
py::object global_or_builtin(const Globals& g, const char* name);
// builtins.<name>, read from the builtins module at every call.
py::object builtin(const char* name);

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

}  // namespace pyhost
