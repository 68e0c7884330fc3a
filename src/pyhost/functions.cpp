// pyhost functions: callables that carry a Python function's names and bind
// like one; the face of coroutine functions and of named lambdas.
#include "pyhost/coroutine.h"

#include <pybind11/eval.h>

#include <structmember.h>

#include "pyhost/internal.h"

namespace pyhost {
namespace {

// A callable with a __dict__ (names, docstring, asyncio's and inspect's
// coroutine markers) that binds like a Python function.
struct FunctionObject {
  PyObject_HEAD
  PyObject* impl;
  PyObject* dict;
};

PyObject* function_call(PyObject* obj, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<FunctionObject*>(obj);
  PyObject* result = PyObject_Call(self->impl, args, kwargs);
  if (result && self->dict) {
    name_coroutine(result, PyDict_GetItemString(self->dict, "__name__"),
                   PyDict_GetItemString(self->dict, "__qualname__"),
                   PyDict_GetItemString(self->dict, "__module__"));
  }
  return result;
}

PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

void function_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<FunctionObject*>(obj);
  Py_CLEAR(self->impl);
  Py_CLEAR(self->dict);
  PyTypeObject* tp = Py_TYPE(obj);
  tp->tp_free(obj);
  Py_DECREF(tp);
}

PyObject* function_repr(PyObject* obj) {
  auto* self = reinterpret_cast<FunctionObject*>(obj);
  PyObject* qualname = self->dict ? PyDict_GetItemString(self->dict, "__qualname__") : nullptr;
  if (!qualname) return PyUnicode_FromFormat("<function at %p>", obj);
  return PyUnicode_FromFormat("<function %U at %p>", qualname, obj);
}

PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__wrapped__", T_OBJECT, offsetof(FunctionObject, impl), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyTypeObject* function_type() {
  static PyTypeObject* type = [] {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
        {Py_tp_call, reinterpret_cast<void*>(function_call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
        {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
        {Py_tp_members, function_members},
        {0, nullptr}};
    // Made only by the bridge: calling the type has nothing to wrap.
    PyType_Spec type_spec = {"pyhost.function", sizeof(FunctionObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    auto* t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
    if (!t) throw py::error_already_set();
    return t;
  }();
  return type;
}

}  // namespace

py::object function(py::object impl, const char* name, const char* qualname, py::handle module_name,
                    const char* doc) {
  PyTypeObject* type = function_type();
  auto* self = PyObject_New(FunctionObject, type);
  if (!self) throw py::error_already_set();
  self->impl = impl.release().ptr();
  self->dict = PyDict_New();
  auto fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
  if (!self->dict) throw py::error_already_set();
  fn.attr("__name__") = py::str(name);
  fn.attr("__qualname__") = py::str(qualname);
  fn.attr("__module__") = module_name;
  fn.attr("__doc__") = doc ? py::object(py::str(doc)) : py::none();
  return fn;
}

namespace {

// Before 3.12, inspect.iscoroutinefunction (which python-socketio asks) knows
// only functions and function-like objects whose code has the coroutine flag:
// give such a callable the code of an `async def` that takes anything, and
// the function attributes that make inspect take it as function-like.
void mark_coroutine_code(py::object& fn) {
  py::dict scope;
  py::exec("async def coroutine(*args, **kwargs):\n    pass\n", scope, scope);
  fn.attr("__code__") = scope["coroutine"].attr("__code__");
  fn.attr("__defaults__") = py::none();
  fn.attr("__kwdefaults__") = py::none();
  fn.attr("__annotations__") = py::dict();
}

}  // namespace

py::object coroutine_function(py::object impl, const char* name, const char* qualname,
                              py::handle module_name, const char* doc) {
  py::object fn = function(std::move(impl), name, qualname, module_name, doc);
  // asyncio on 3.11 recognises coroutine functions by this marker (read
  // through a bound method's __func__); 3.12+ has inspect's own marker.
  auto coroutines = py::module_::import("asyncio.coroutines");
  if (py::hasattr(coroutines, "_is_coroutine")) fn.attr("_is_coroutine") = coroutines.attr("_is_coroutine");
  auto inspect = py::module_::import("inspect");
  if (py::hasattr(inspect, "markcoroutinefunction")) {
    inspect.attr("markcoroutinefunction")(fn);
  } else {
    mark_coroutine_code(fn);
  }
  return fn;
}

}  // namespace pyhost
