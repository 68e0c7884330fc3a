// pyhost fields: reading a data attribute of an immutable C type (an
// ElementTree element's tag or text) straight through its getter, without
// the attribute lookup, for code that reads it hundreds of thousands of times.
#pragma once

#include <pybind11/pybind11.h>

#include "pyhost/fast.h"

namespace pyhost {
namespace py = pybind11;

// obj.<name>. Objects of exactly `type` are read through the type's getter
// when that is certain to give what the lookup gives: the type is immutable,
// its instances have no __dict__, and the name resolves to a getset
// descriptor. Every other object takes the ordinary lookup.
class FieldReader {
 public:
  FieldReader(py::handle type, const char* name) : name_(interned(name)) {
    if (!PyType_Check(type.ptr())) return;
    auto* t = reinterpret_cast<PyTypeObject*>(type.ptr());
    if (!PyType_HasFeature(t, Py_TPFLAGS_IMMUTABLETYPE) || t->tp_dictoffset != 0) return;
    py::object descr = optional_attr(type, name_.ptr());
    if (!descr || !Py_IS_TYPE(descr.ptr(), &PyGetSetDescr_Type)) return;
    PyGetSetDef* def = reinterpret_cast<PyGetSetDescrObject*>(descr.ptr())->d_getset;
    if (def == nullptr || def->get == nullptr) return;
    type_ = py::reinterpret_borrow<py::object>(type);
    getter_ = def->get;
    closure_ = def->closure;
  }

  py::object operator()(py::handle obj) const {
    if (getter_ && Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(type_.ptr())) {
      return own(getter_(obj.ptr(), closure_));
    }
    return getattr(obj, name_.ptr());
  }

 private:
  py::str name_;
  py::object type_;
  getter getter_ = nullptr;
  void* closure_ = nullptr;
};

}  // namespace pyhost
