// pyhost lists: list expressions that the readers evaluate once per record.
#pragma once

#include <pybind11/pybind11.h>

#include "pyhost/fast.h"

namespace pyhost {
namespace py = pybind11;

// items + [value]: a new list for an exact list, whatever `+` gives otherwise.
inline py::object with_appended(py::handle items, py::handle value) {
  if (PyList_CheckExact(items.ptr())) {
    Py_ssize_t size = PyList_GET_SIZE(items.ptr());
    py::object copy = own(PyList_New(size + 1));
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyList_SET_ITEM(copy.ptr(), i, Py_NewRef(PyList_GET_ITEM(items.ptr(), i)));
    }
    PyList_SET_ITEM(copy.ptr(), size, Py_NewRef(value.ptr()));
    return copy;
  }
  py::object tail = own(PyList_New(1));
  PyList_SET_ITEM(tail.ptr(), 0, Py_NewRef(value.ptr()));
  return own(PyNumber_Add(items.ptr(), tail.ptr()));
}

}  // namespace pyhost
