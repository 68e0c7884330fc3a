// pyhost logging shortcuts: per-record steps of the interpreter's logging
// package done in C++, taken only while the object at hand would run the
// logging package's own method anyway (no override on its class, none on the
// instance), so a subclass or a patched instance keeps its own behaviour.
#pragma once

#include <pybind11/pybind11.h>

#include "pyhost/fast.h"

namespace pyhost {
namespace py = pybind11;

// True when `obj.name` would run the method that `owner` (a class of the
// logging package) has under that name: the same object found on obj's
// class, and no instance attribute in front of it.
inline bool runs_own_method(py::handle obj, PyObject* name, py::handle owner) {
  PyObject* expected = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(owner.ptr()), name);
  if (expected == nullptr || _PyType_Lookup(Py_TYPE(obj.ptr()), name) != expected) return false;
  PyObject** dict = _PyObject_GetDictPtr(obj.ptr());
  if (dict == nullptr || *dict == nullptr) return true;
  int shadowed = PyDict_Contains(*dict, name);
  if (shadowed < 0) throw py::error_already_set();
  return shadowed == 0;
}

// The method under `name` that the class after `after` in type(obj)'s MRO
// supplies, as super(after, obj) would find it (borrowed), or nullptr.
inline PyObject* next_in_mro(py::handle obj, py::handle after, PyObject* name) {
  PyObject* mro = Py_TYPE(obj.ptr())->tp_mro;
  Py_ssize_t size = mro ? PyTuple_GET_SIZE(mro) : 0;
  Py_ssize_t i = 0;
  while (i < size && PyTuple_GET_ITEM(mro, i) != after.ptr()) ++i;
  for (++i; i < size; ++i) {
    py::object dict = type_dict(PyTuple_GET_ITEM(mro, i));
    PyObject* found = PyDict_GetItemWithError(dict.ptr(), name);  // borrowed, kept by the class
    if (found != nullptr) return found;
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return nullptr;
}

// PercentStyle.format(record) of the logging package, for a style object
// whose `format` and `_format` are the package's own: the line format filled
// from the record's attributes (merged over the style's defaults), and a
// missing field reported as the package reports it.
inline py::object percent_style_format(py::handle style, py::handle record) {
  static PyObject* const defaults_name = intern("_defaults");
  static PyObject* const fmt_name = intern("_fmt");
  static PyObject* const dict_name = intern("__dict__");
  py::object defaults = getattr(style, defaults_name);
  py::object values = getattr(record, dict_name);
  int any_defaults = PyObject_IsTrue(defaults.ptr());
  if (any_defaults < 0) throw py::error_already_set();
  if (any_defaults) values = own(PyNumber_Or(defaults.ptr(), values.ptr()));
  py::object fmt = getattr(style, fmt_name);
  PyObject* text = PyNumber_Remainder(fmt.ptr(), values.ptr());
  if (text != nullptr) return py::reinterpret_steal<py::object>(text);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  // raise ValueError('Formatting field not found in record: %s' % e),
  // raised while the KeyError is handled, so it becomes the context.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  py::object key_error = py::reinterpret_steal<py::object>(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  py::object message = own(PyUnicode_FromFormat("Formatting field not found in record: %S",
                                                key_error.ptr()));
  py::object error = own(PyObject_CallOneArg(PyExc_ValueError, message.ptr()));
  PyException_SetContext(error.ptr(), key_error.release().ptr());
  // Restore, not SetObject: that would chain the outer handled exception
  // in place of the KeyError.
  PyErr_Restore(Py_NewRef(PyExc_ValueError), error.release().ptr(), nullptr);
  throw py::error_already_set();
}

}  // namespace pyhost
