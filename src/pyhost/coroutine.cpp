// pyhost coroutines: the Python coroutine object that drives a C++ frame.
//
// The object follows the protocol of CPython's own coroutines and of asyncio's
// future iterator: what the awaited iterator yields goes up to the task
// unchanged, its return value (taken with PyIter_Send, which keeps
// StopIteration.value) resumes the frame, and throw()/close() are passed to
// the awaited iterator before they reach the frame.
//
// Each extension module links its own copy of this file, so each has its own
// type; it is a heap type created once per module image and kept for the life
// of the process (a raw pointer: nothing runs at exit).
#include "pyhost/coroutine.h"

#include "pyhost/internal.h"

#include <structmember.h>

#include <string>

namespace pyhost {
namespace {

struct CoroObject {
  PyObject_HEAD
  Coro::handle_type frame;
  PyObject* name;
  PyObject* qualname;
  PyObject* weakrefs;
  bool started;
  bool running;
};

PyTypeObject* coro_type();

// The current Python error as an exception a frame can rethrow.
std::exception_ptr capture_error() { return std::make_exception_ptr(py::error_already_set()); }

// Sets the Python error for what escaped a frame.
void restore_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in a coroutine");
  }
}

// The value of the StopIteration being raised (a new reference); clears it.
PyObject* fetch_stop_iteration_value() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject* result = value ? PyObject_GetAttrString(value, "value") : nullptr;
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  if (!result) {
    PyErr_Clear();
    result = Py_NewRef(Py_None);
  }
  return result;
}

bool is_done(CoroObject* self) { return !self->frame || self->frame.done(); }

// Destroys the frame and with it what it still holds (parameters, the
// promise). Destructors may call into Python, so a pending error is set aside
// meanwhile.
void drop_frame(CoroObject* self) {
  if (!self->frame) return;
  auto frame = std::exchange(self->frame, {});
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  frame.destroy();
  PyErr_Restore(type, value, tb);
}

// Resumes the frame until it yields to the event loop (PYGEN_NEXT), returns
// (PYGEN_RETURN) or raises (PYGEN_ERROR). The frame's resume_value or
// resume_error is already set.
PySendResult advance(CoroObject* self, PyObject** out) {
  auto& p = self->frame.promise();
  for (;;) {
    self->running = true;
    self->frame.resume();
    self->running = false;
    if (self->frame.done()) {
      // A finished frame goes at once, as a Python coroutine clears its frame:
      // its parameters must not outlive the run because a task or a caller
      // still holds the coroutine object.
      auto error = std::exchange(p.error, nullptr);
      py::object result = std::move(p.result);
      drop_frame(self);
      if (error) {
        restore_error(error);
        *out = nullptr;
        return PYGEN_ERROR;
      }
      *out = result ? result.release().ptr() : Py_NewRef(Py_None);
      return PYGEN_RETURN;
    }
    // Suspended on a new awaitable: start it.
    PyObject* yielded = nullptr;
    PySendResult r = PyIter_Send(p.inner.ptr(), Py_None, &yielded);
    if (r == PYGEN_NEXT) {
      *out = yielded;
      return PYGEN_NEXT;
    }
    p.inner = py::object();
    if (r == PYGEN_RETURN) {
      p.resume_value = py::reinterpret_steal<py::object>(yielded);
    } else {
      p.resume_error = capture_error();
    }
  }
}

// After the awaited iterator answered a send or throw: pass its yield up, or
// resume the frame with its result.
PySendResult after_inner(CoroObject* self, PySendResult r, PyObject* value, PyObject** out) {
  auto& p = self->frame.promise();
  if (r == PYGEN_NEXT) {
    *out = value;
    return PYGEN_NEXT;
  }
  p.inner = py::object();
  if (r == PYGEN_RETURN) {
    p.resume_value = py::reinterpret_steal<py::object>(value);
  } else {
    p.resume_error = capture_error();
  }
  return advance(self, out);
}

bool check_not_running(CoroObject* self) {
  if (self->running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return false;
  }
  return true;
}

PySendResult coro_am_send(PyObject* obj, PyObject* arg, PyObject** out) {
  auto* self = reinterpret_cast<CoroObject*>(obj);
  *out = nullptr;
  if (!check_not_running(self)) return PYGEN_ERROR;
  if (is_done(self)) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  auto& p = self->frame.promise();
  if (!self->started) {
    if (arg != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return PYGEN_ERROR;
    }
    self->started = true;
    return advance(self, out);
  }
  PyObject* value = nullptr;
  PySendResult r = PyIter_Send(p.inner.ptr(), arg, &value);
  return after_inner(self, r, value, out);
}

// send() and __next__ as Python methods: a return becomes StopIteration.
PyObject* finish_send(PySendResult r, PyObject* value) {
  if (r == PYGEN_RETURN) {
    if (value == Py_None) {
      PyErr_SetNone(PyExc_StopIteration);
    } else {
      // Wrapped in a tuple so that a tuple or exception value is not unpacked.
      PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
      if (exc) {
        PyErr_SetObject(PyExc_StopIteration, exc);
        Py_DECREF(exc);
      }
    }
    Py_DECREF(value);
    return nullptr;
  }
  return value;  // PYGEN_NEXT: the yield; PYGEN_ERROR: nullptr with the error set
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
  PyObject* value = nullptr;
  PySendResult r = coro_am_send(self, arg, &value);
  return finish_send(r, value);
}

PyObject* coro_iternext(PyObject* self) { return coro_send(self, Py_None); }

// Throws the current Python error into the coroutine.
PyObject* throw_current(CoroObject* self, bool closing) {
  if (!check_not_running(self)) return nullptr;
  if (is_done(self) || !self->started) {
    // Nothing has run: like a fresh Python coroutine, it ends with the error.
    self->started = true;
    drop_frame(self);
    return nullptr;
  }
  auto& p = self->frame.promise();
  PyObject* out = nullptr;
  PySendResult r;
  py::object inner = p.inner;
  if (closing) {
    // close() reaches the awaited iterator as close(), then the frame as
    // GeneratorExit, or as whatever that close() raised.
    PyErr_Clear();
    py::object close = py::reinterpret_steal<py::object>(PyObject_GetAttrString(inner.ptr(), "close"));
    if (!close) {
      PyErr_Clear();
      PyErr_SetNone(PyExc_GeneratorExit);
    } else if (PyObject* closed = PyObject_CallNoArgs(close.ptr())) {
      Py_DECREF(closed);
      PyErr_SetNone(PyExc_GeneratorExit);
    }
    p.inner = py::object();
    p.resume_error = capture_error();
    r = advance(self, &out);
  } else {
    py::object thrower = py::reinterpret_steal<py::object>(PyObject_GetAttrString(inner.ptr(), "throw"));
    if (!thrower) {
      // An iterator without throw(): the error goes straight to the frame.
      PyObject *t, *v, *tb;
      PyErr_Fetch(&t, &v, &tb);
      PyErr_Clear();
      PyErr_Restore(t, v, tb);
      p.inner = py::object();
      p.resume_error = capture_error();
      r = advance(self, &out);
    } else {
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      PyErr_NormalizeException(&type, &value, &tb);
      if (tb) PyException_SetTraceback(value, tb);
      PyObject* yielded = PyObject_CallOneArg(thrower.ptr(), value);
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(tb);
      if (yielded) {
        r = after_inner(self, PYGEN_NEXT, yielded, &out);
      } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        r = after_inner(self, PYGEN_RETURN, fetch_stop_iteration_value(), &out);
      } else {
        r = after_inner(self, PYGEN_ERROR, nullptr, &out);
      }
    }
  }
  return finish_send(r, out);
}

PyObject* coro_throw(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
  auto* self = reinterpret_cast<CoroObject*>(obj);
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
    return nullptr;
  }
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : Py_None;
  PyObject* tb = nargs > 2 ? args[2] : Py_None;
  if (PyExceptionInstance_Check(typ)) {
    if (val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
  } else if (PyExceptionClass_Check(typ)) {
    PyErr_SetObject(typ, val);
    if (tb != Py_None) {
      PyObject *t, *v, *old_tb;
      PyErr_Fetch(&t, &v, &old_tb);
      PyErr_NormalizeException(&t, &v, &old_tb);
      Py_XDECREF(old_tb);
      PyErr_Restore(t, v, Py_NewRef(tb));
    }
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
    return nullptr;
  }
  return throw_current(self, false);
}

PyObject* coro_close(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<CoroObject*>(obj);
  if (is_done(self) || !self->started) {
    self->started = true;
    drop_frame(self);
    Py_RETURN_NONE;
  }
  PyErr_SetNone(PyExc_GeneratorExit);
  PyObject* result = throw_current(self, true);
  if (result) {
    Py_DECREF(result);
    drop_frame(self);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

PyObject* coro_repr(PyObject* obj) {
  auto* self = reinterpret_cast<CoroObject*>(obj);
  return PyUnicode_FromFormat("<coroutine object %U at %p>", self->qualname, obj);
}

void coro_finalize(PyObject* obj) {
  auto* self = reinterpret_cast<CoroObject*>(obj);
  if (!self->started || is_done(self)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* r = coro_close(obj, nullptr);
  if (r == nullptr) {
    PyErr_WriteUnraisable(obj);
  } else {
    Py_DECREF(r);
  }
  PyErr_Restore(type, value, tb);
}

void coro_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<CoroObject*>(obj);
  if (PyObject_CallFinalizerFromDealloc(obj) < 0) return;  // resurrected
  if (self->weakrefs) PyObject_ClearWeakRefs(obj);
  drop_frame(self);
  Py_CLEAR(self->name);
  Py_CLEAR(self->qualname);
  PyTypeObject* tp = Py_TYPE(obj);
  tp->tp_free(obj);
  Py_DECREF(tp);
}

PyObject* coro_get_name(PyObject* obj, void*) {
  return Py_NewRef(reinterpret_cast<CoroObject*>(obj)->name);
}
PyObject* coro_get_qualname(PyObject* obj, void*) {
  return Py_NewRef(reinterpret_cast<CoroObject*>(obj)->qualname);
}
PyObject* coro_get_running(PyObject* obj, void*) {
  return PyBool_FromLong(reinterpret_cast<CoroObject*>(obj)->running);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value) -> raise exception in coroutine."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyTypeObject* coro_type() {
  static PyTypeObject* type = [] {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
        {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
        {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
        {Py_tp_iter, reinterpret_cast<void*>(coro_await)},
        {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
        {Py_am_await, reinterpret_cast<void*>(coro_await)},
        {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
        {Py_tp_methods, coro_methods},
        {Py_tp_getset, coro_getset},
        {Py_tp_members, coro_members},
        {0, nullptr}};
    PyType_Spec type_spec = {"pyhost.coroutine", sizeof(CoroObject), 0, Py_TPFLAGS_DEFAULT, slots};
    auto* t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
    if (!t) throw py::error_already_set();
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(py::handle(
        reinterpret_cast<PyObject*>(t)));
    return t;
  }();
  return type;
}

// A generator made a coroutine by types.coroutine (asyncio's own sleep(0)
// is one): awaited as it is, like `await` does in Python.
bool is_iterable_coroutine(PyObject* obj) {
  if (!PyGen_CheckExact(obj)) return false;
  // gi_code through the attribute: the C accessor exists only on 3.12+.
  PyObject* code = PyObject_GetAttrString(obj, "gi_code");
  bool flagged = code && PyCode_Check(code) &&
                 (reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_ITERABLE_COROUTINE);
  Py_XDECREF(code);
  PyErr_Clear();
  return flagged;
}

}  // namespace

py::error_already_set as_python_error(std::exception_ptr error) {
  restore_error(std::move(error));
  return py::error_already_set();
}

bool Await::await_suspend(Coro::handle_type h) {
  promise_ = &h.promise();
  promise_->resume_value = py::object();
  promise_->resume_error = nullptr;
  PyTypeObject* type = Py_TYPE(awaitable.ptr());
  unaryfunc am_await = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
  PyObject* it = nullptr;
  if (am_await) {
    it = am_await(awaitable.ptr());
  } else if (is_iterable_coroutine(awaitable.ptr())) {
    it = Py_NewRef(awaitable.ptr());
  } else {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
  }
  if (!it) {
    promise_->resume_error = capture_error();
    return false;  // resumes at once and raises from await_resume
  }
  promise_->inner = py::reinterpret_steal<py::object>(it);
  return true;
}

py::object Await::await_resume() {
  if (promise_->resume_error) std::rethrow_exception(std::exchange(promise_->resume_error, nullptr));
  return std::exchange(promise_->resume_value, py::object());
}

py::object to_python(Coro coro, const char* name, const char* qualname) {
  PyTypeObject* type = coro_type();
  auto* self = PyObject_New(CoroObject, type);
  if (!self) throw py::error_already_set();
  self->frame = coro.release();
  self->name = PyUnicode_FromString(name);
  self->qualname = PyUnicode_FromString(qualname ? qualname : name);
  self->weakrefs = nullptr;
  self->started = false;
  self->running = false;
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

void name_coroutine(PyObject* obj, PyObject* name, PyObject* qualname) {
  if (!Py_IS_TYPE(obj, coro_type())) return;
  auto* self = reinterpret_cast<CoroObject*>(obj);
  if (name) Py_SETREF(self->name, Py_NewRef(name));
  if (qualname) Py_SETREF(self->qualname, Py_NewRef(qualname));
}

}  // namespace pyhost
