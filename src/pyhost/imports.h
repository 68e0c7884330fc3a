// pyhost imports: what a module body's `from module import name` does.
#pragma once

#include <pybind11/pybind11.h>

namespace pyhost {
namespace py = pybind11;

// `from <module> import <name>`, with the ImportError that statement raises
// when the module lacks the name.
inline py::object import_from(const char* module, const char* name) {
  py::object source = py::module_::import(module);
  if (!py::hasattr(source, name)) {
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw py::error_already_set();
  }
  return source.attr(name);
}

}  // namespace pyhost
