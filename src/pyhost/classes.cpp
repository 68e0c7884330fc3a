// pyhost classes: building classes through their metaclass, super(), globals.
#include "pyhost/classes.h"

#include <cstring>

namespace pyhost {

// Borrows the module's own __dict__ rather than copying it, so names set on the module later are
// seen by every lookup.
Globals::Globals(const py::module_& m) : dict_(py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {}

py::object Globals::operator[](const char* name) const {
  // A missing name comes back as a null pointer with no Python error set, so the NameError below
  // is raised here.
  PyObject* value = PyDict_GetItemString(dict_.ptr(), name);  // borrowed
  if (value == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  // The dict's reference is only borrowed, so borrowing into a py::object takes a new reference of
  // our own.
  return py::reinterpret_borrow<py::object>(value);
}

py::object Globals::get(const char* name, py::object fallback) const {
  PyObject* value = PyDict_GetItemString(dict_.ptr(), name);
  return value ? py::reinterpret_borrow<py::object>(value) : std::move(fallback);
}

bool is_pybind11_constructor_name(const char* name) {
  return std::strcmp(name, "__init__") == 0 || std::strcmp(name, "__setstate__") == 0;
}

const py::object& ClassCell::get() const {
  // The cell stays empty until finish() calls set(); copies of a ClassCell share one shared_ptr,
  // so a copy captured by a method body sees the class once it exists.
  if (!*cls_) throw std::runtime_error("class used before its definition finished");
  return *cls_;
}

py::object super(py::handle cls, py::handle self) {
  // Calling the built-in super type with two arguments is the same as super(cls, self) in Python.
  auto super_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type));
  return super_type(cls, self);
}

ClassBuilder::ClassBuilder(py::module_ module, const char* name, py::tuple bases, const char* doc)
    : module_(std::move(module)), name_(name), qualname_(name), bases_(std::move(bases)) {
  // types.prepare_class picks the most derived metaclass of the bases and
  // calls its __prepare__, exactly as a class statement would; enum.Enum needs
  // the namespace it returns.
  py::tuple prepared = py::module_::import("types").attr("prepare_class")(name_, bases_);
  // prepare_class returns (metaclass, namespace, keywords); the keywords are not used here.
  meta_ = prepared[0];
  ns_ = prepared[1];
  ns_[py::str("__module__")] = module_.attr("__name__");
  ns_[py::str("__qualname__")] = py::str(qualname_);
  if (doc) ns_[py::str("__doc__")] = py::str(doc);
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  ns_[py::str(name)] = std::move(value);
  return *this;
}

py::object ClassBuilder::property(py::object fget, py::object fset, const char* doc) {
  auto builtins = py::module_::import("builtins");
  return builtins.attr("property")(fget, fset, py::none(), doc ? py::object(py::str(doc)) : py::none());
}

py::object ClassBuilder::finish() {
  py::object cls = meta_(name_, bases_, ns_);
  // The cell is filled before the module attribute is set, so methods can reach their class
  // through either.
  cell_.set(cls);
  module_.attr(name_.c_str()) = cls;
  ns_ = py::object();
  return cls;
}

py::object ClassBuilder::finish_ignoring(py::handle category) {
  py::object warnings = py::module_::import("warnings");
  py::object scope = warnings.attr("catch_warnings")();
  // A with-block done by hand: __exit__ runs on success and on error, which restores the warning
  // filters as they were before.
  scope.attr("__enter__")();
  py::object cls;
  try {
    warnings.attr("simplefilter")("ignore", category);
    cls = finish();
  } catch (...) {
    scope.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  scope.attr("__exit__")(py::none(), py::none(), py::none());
  return cls;
}

}  // namespace pyhost
