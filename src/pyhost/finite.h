// pyhost finite: a copy of a value that JSON can hold. The interpreter's
// json writer puts NaN and the infinities as bare words no JSON reader (no
// browser) parses; every JSON the viewer sends goes through this first when
// the strict writer refused it.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>

#include "pyhost/ops.h"

namespace pyhost {
namespace py = pybind11;

// `value` with NaN and the infinities as None (a dictionary key as the text
// JSON writers give it: "NaN", "Infinity", "-Infinity"); dicts, lists and
// tuples copied (tuples as lists, as JSON writes them), anything else as it
// is. Nesting deeper than the recursion limit raises RecursionError.
inline py::object finite_copy(py::handle value) {
  PyObject* v = value.ptr();
  if (PyFloat_Check(v)) {
    return std::isfinite(PyFloat_AS_DOUBLE(v)) ? py::reinterpret_borrow<py::object>(v) : py::none();
  }
  bool dict = PyDict_Check(v);
  if (!dict && !PyList_Check(v) && !PyTuple_Check(v)) return py::reinterpret_borrow<py::object>(v);
  RecursionGuard depth(" while making a value JSON can hold");
  if (dict) {
    py::dict out;
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &key, &item)) {
      py::object k = py::reinterpret_borrow<py::object>(key);
      if (PyFloat_Check(key) && !std::isfinite(PyFloat_AS_DOUBLE(key))) {
        double d = PyFloat_AS_DOUBLE(key);
        k = py::str(std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity");
      }
      out[k] = finite_copy(item);
    }
    return out;
  }
  py::object items = own(PySequence_Fast(v, "a sequence"));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  py::list out(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    out[static_cast<size_t>(i)] = finite_copy(PySequence_Fast_GET_ITEM(items.ptr(), i));
  }
  return out;
}

}  // namespace pyhost
