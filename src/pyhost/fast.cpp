// pyhost fast calls: interned names, argument binding, fast methods.
#include "pyhost/fast.h"

#include <cstring>

namespace pyhost {

// Returns a new reference; a null result from the interpreter means a Python error is pending, so
// it becomes a C++ exception.
PyObject* intern(const char* text) {
  PyObject* name = PyUnicode_InternFromString(text);
  if (name == nullptr) throw py::error_already_set();
  return name;
}

py::str interned(const char* text) {
  // own() throws on failure, and release() followed by reinterpret_steal moves the single new
  // reference into the py::str without touching its count.
  return py::reinterpret_steal<py::str>(own(PyUnicode_InternFromString(text)).release());
}

py::object optional_attr(py::handle obj, PyObject* name) {
  PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  int found = PyObject_GetOptionalAttr(obj.ptr(), name, &value);
#else
  int found = _PyObject_LookupAttr(obj.ptr(), name, &value);
#endif
  // A result of 0 means the attribute is absent: value stays null and the returned object tests
  // false; only a negative result is an error.
  if (found < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

py::object optional_attr(py::handle obj, const char* name) {
  return optional_attr(obj, own(PyUnicode_FromString(name)).ptr());
}

py::object global(PyObject* globals, PyObject* name) {
  PyObject* value = PyDict_GetItemWithError(globals, name);  // borrowed
  if (value == nullptr) {
    // A null from PyDict_GetItemWithError is either a missing key or a raised error; only the
    // missing key gets the NameError.
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::object global_or_builtin(const Globals& g, const char* name) {
  py::object value = g.get(name, py::object());
  // The null default marks an absent global, so a global bound to None is still returned.
  if (value) return value;
  PyObject* builtin = PyDict_GetItemString(PyEval_GetBuiltins(), name);  // borrowed
  if (builtin == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return borrow(builtin);
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

void Call::bind_into(const char* function, const char* const* params, size_t count,
                     PyObject** out) const {
  auto fail = [&](const std::string& message) {
    PyErr_Format(PyExc_TypeError, "%s() %s", function, message.c_str());
    throw py::error_already_set();
  };
  // Checked before copying so that out, which holds count slots, is never overrun: with count 2
  // and nargs 3 it reports "takes 2 positional arguments but 3 were given".
  if (static_cast<size_t>(nargs) > count) {
    fail("takes " + std::to_string(count) + " positional arguments but " + std::to_string(nargs) +
         " were given");
  }
  // out must come in all null, because a null slot means unfilled in the duplicate and missing
  // checks below.
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    const char* key = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
    if (key == nullptr) throw py::error_already_set();
    size_t slot = 0;
    while (slot < count && std::strcmp(params[slot], key) != 0) ++slot;
    if (slot == count) fail(std::string("got an unexpected keyword argument '") + key + "'");
    if (out[slot] != nullptr) fail(std::string("got multiple values for argument '") + key + "'");
    // In vectorcall the keyword values follow the positional ones, so the k-th keyword's value is
    // at args[nargs + k].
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
  // The context list is the function's self, so the trampoline receives it as its first argument.
  py::object function = own(PyCFunction_NewEx(def, context.ptr(), m.attr("__name__").ptr()));
  // An instance method binds to the instance, like a Python function does.
  return own(PyInstanceMethod_New(function.ptr()));
}

}  // namespace pyhost
