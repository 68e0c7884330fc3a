// pyhost coroutines: the Python coroutine object that drives a C++ frame.
//
// The object follows the protocol of CPython's own coroutines and of asyncio's
// future iterator: what the awaited iterator yields goes up to the task
// unchanged, its return value (taken with PyIter_Send, which keeps
// StopIteration.value) resumes the frame, and throw()/close() are passed to
// the awaited iterator before they reach the frame. Where CPython's coroutines
// refuse something (re-entry, a second awaiter, reuse once finished), this
// object refuses it with the same error.
//
// Each extension module links its own copy of this file, so each has its own
// type; it is a heap type created once per module image and kept for the life
// of the process (a raw pointer: nothing runs at exit).
#include "pyhost/coroutine.h"

#include <frameobject.h>
#include <structmember.h>

#include <cstdlib>
#include <new>
#include <string>

#include "pyhost/internal.h"
#include "pyhost/ops.h"

namespace pyhost {
namespace {

struct CoroObject {
  PyObject_HEAD
  Coro::handle_type frame;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;        // the defining module's name, when known
  PyObject* code;          // cr_code, made when first asked for
  PyObject* frame_object;  // cr_frame, made when first asked for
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

// The pending error, normalised, with its traceback attached; clears it.
PyObject* fetch_exception() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}

// Raises `exc` (a normalised exception instance); steals the reference.
void raise_exception(PyObject* exc) {
  PyObject* tb = PyException_GetTraceback(exc);
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, tb);
}

// The value of the StopIteration being raised (a new reference); clears it.
PyObject* fetch_stop_iteration_value() {
  PyObject* exc = fetch_exception();
  PyObject* result = exc ? PyObject_GetAttrString(exc, "value") : nullptr;
  Py_XDECREF(exc);
  if (!result) {
    PyErr_Clear();
    result = Py_NewRef(Py_None);
  }
  return result;
}

// A StopIteration leaving a coroutine's body would read as its return to
// whoever drives it: like Python, it becomes a RuntimeError caused by it.
void stop_iteration_to_runtime_error() {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
  PyObject* cause = fetch_exception();
  PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
  PyObject* error = fetch_exception();
  PyException_SetContext(error, Py_NewRef(cause));
  PyException_SetCause(error, cause);
  raise_exception(error);
}

// getattr(obj, name) into *result, or a null *result when obj has no such
// attribute; -1 with the error set when the lookup failed otherwise.
int optional_attr(PyObject* obj, const char* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttrString(obj, name, result);
#else
  *result = PyObject_GetAttrString(obj, name);
  if (*result) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
#endif
}

bool is_done(CoroObject* self) { return !self->frame || self->frame.done(); }

// Destroys the frame and with it what it still holds (parameters, the
// promise). Destructors may call into Python, so a pending error is set aside
// meanwhile.
void drop_frame(CoroObject* self) {
  Py_CLEAR(self->frame_object);
  if (!self->frame) return;
  auto frame = std::exchange(self->frame, {});
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  frame.destroy();
  PyErr_Restore(type, value, tb);
}

// Marks the object as running for one send/throw/close, and keeps it alive
// meanwhile: what runs inside may drop every other reference to it.
class Running {
 public:
  explicit Running(CoroObject* self) : self_(self) {
    Py_INCREF(self_);
    self_->running = true;
  }
  ~Running() {
    self_->running = false;
    Py_DECREF(self_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  CoroObject* self_;
};

// A chain of coroutines awaiting each other nests one send inside the next on
// the C stack, as nested calls do: it is counted as recursion.
class Level {
 public:
  Level() : entered_(enter_recursion(" while awaiting a coroutine")) {}
  ~Level() {
    if (entered_) leave_recursion();
  }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  bool entered_;
};

bool refuse_if_running(CoroObject* self) {
  if (!self->running) return false;
  PyErr_SetString(PyExc_ValueError, "coroutine already executing");
  return true;
}

// Resumes the frame until it yields to the event loop (PYGEN_NEXT), returns
// (PYGEN_RETURN) or raises (PYGEN_ERROR). The frame's resume_value or
// resume_error is already set.
PySendResult advance(CoroObject* self, PyObject** out) {
  for (;;) {
    auto& p = self->frame.promise();
    self->frame.resume();
    if (self->frame.done()) {
      // A finished frame goes at once, as a Python coroutine clears its frame:
      // its parameters must not outlive the run because a task or a caller
      // still holds the coroutine object.
      auto error = std::exchange(p.error, nullptr);
      py::object result = std::move(p.result);
      drop_frame(self);
      if (error) {
        restore_error(error);
        stop_iteration_to_runtime_error();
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

// Resumes the frame with the pending error, as if its await had raised it.
PySendResult raise_in_frame(CoroObject* self, PyObject** out) {
  auto& p = self->frame.promise();
  p.inner = py::object();
  p.resume_error = capture_error();
  return advance(self, out);
}

PySendResult coro_am_send(PyObject* obj, PyObject* arg, PyObject** out) {
  auto* self = reinterpret_cast<CoroObject*>(obj);
  *out = nullptr;
  if (refuse_if_running(self)) return PYGEN_ERROR;
  if (is_done(self)) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  if (!self->started && arg != Py_None) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
    return PYGEN_ERROR;
  }
  Level level;
  if (!level) {
    // Too deep to run: a fresh coroutine ends with the error, as a Python one
    // whose frame cannot be entered; a suspended one stays as it is.
    if (!self->started) {
      self->started = true;
      drop_frame(self);
    }
    return PYGEN_ERROR;
  }
  Running running(self);
  if (!self->started) {
    self->started = true;
    return advance(self, out);
  }
  auto& p = self->frame.promise();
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

// The awaited iterator is closed (its close(), when it has one), then the
// frame gets the pending error, or what that close() raised.
PySendResult close_inner_then_raise(CoroObject* self, PyObject** out) {
  auto& p = self->frame.promise();
  PyObject* exc = fetch_exception();
  PyObject* close = nullptr;
  if (optional_attr(p.inner.ptr(), "close", &close) >= 0 && close) {
    PyObject* closed = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (closed) Py_DECREF(closed);
  }
  if (PyErr_Occurred()) {
    Py_DECREF(exc);
  } else {
    raise_exception(exc);
  }
  return raise_in_frame(self, out);
}

// Throws the pending Python error into the coroutine.
PySendResult throw_current(CoroObject* self, bool closing, PyObject** out) {
  *out = nullptr;
  if (refuse_if_running(self)) return PYGEN_ERROR;
  if (is_done(self)) {
    if (closing) {
      PyErr_Clear();
      *out = Py_NewRef(Py_None);
      return PYGEN_RETURN;
    }
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  if (!self->started) {
    // Nothing has run: like a fresh Python coroutine, it ends with the error.
    self->started = true;
    drop_frame(self);
    return PYGEN_ERROR;
  }
  Level level;
  if (!level) return PYGEN_ERROR;
  Running running(self);
  if (closing || PyErr_ExceptionMatches(PyExc_GeneratorExit)) return close_inner_then_raise(self, out);

  // The thrown error is set aside before anything else runs: looking up the
  // iterator's throw may run Python code, which must not see it pending.
  auto& p = self->frame.promise();
  PyObject* exc = fetch_exception();
  PyObject* thrower = nullptr;
  if (optional_attr(p.inner.ptr(), "throw", &thrower) < 0) {
    // The lookup itself failed: the frame gets that error.
    Py_DECREF(exc);
    return raise_in_frame(self, out);
  }
  if (!thrower) {
    // An iterator without throw(): the error goes straight to the frame.
    raise_exception(exc);
    return raise_in_frame(self, out);
  }
  PyObject* yielded = PyObject_CallOneArg(thrower, exc);
  Py_DECREF(thrower);
  Py_DECREF(exc);
  if (yielded) return after_inner(self, PYGEN_NEXT, yielded, out);
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    return after_inner(self, PYGEN_RETURN, fetch_stop_iteration_value(), out);
  }
  return after_inner(self, PYGEN_ERROR, nullptr, out);
}

// Sets the error that throw(typ, val, tb) throws; false (with TypeError or
// what making the exception raised) when the arguments do not make one.
bool set_thrown_error(PyObject* typ, PyObject* val, PyObject* tb) {
  if (tb == Py_None) {
    tb = nullptr;
  } else if (tb && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return false;
  }
  if (PyExceptionInstance_Check(typ)) {
    if (val && val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return false;
    }
    PyObject* exc = Py_NewRef(typ);
    if (tb) PyException_SetTraceback(exc, tb);
    raise_exception(exc);
    return true;
  }
  if (!PyExceptionClass_Check(typ)) {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return false;
  }
  // The instance is made here, before the coroutine is touched: a type and
  // value that do not make one raise to the caller and leave it as it was.
  PyObject* t = Py_NewRef(typ);
  PyObject* v = Py_XNewRef(val == Py_None ? nullptr : val);
  PyObject* old_tb = nullptr;
  PyErr_NormalizeException(&t, &v, &old_tb);
  Py_XDECREF(old_tb);
  Py_XDECREF(t);
  if (!v) return false;
  if (!PyErr_GivenExceptionMatches(v, typ)) {
    // Normalising gives what making the instance raised in its place.
    raise_exception(v);
    return false;
  }
  if (tb) PyException_SetTraceback(v, tb);
  raise_exception(v);
  return true;
}

PyObject* coro_throw(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
  auto* self = reinterpret_cast<CoroObject*>(obj);
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, nargs < 1 ? "throw expected at least 1 argument, got %zd"
                                             : "throw expected at most 3 arguments, got %zd",
                 nargs);
    return nullptr;
  }
  if (!set_thrown_error(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr)) {
    return nullptr;
  }
  PyObject* out = nullptr;
  PySendResult r = throw_current(self, false, &out);
  return finish_send(r, out);
}

PyObject* coro_close(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<CoroObject*>(obj);
  if (refuse_if_running(self)) return nullptr;
  if (is_done(self) || !self->started) {
    self->started = true;
    drop_frame(self);
    Py_RETURN_NONE;
  }
  PyErr_SetNone(PyExc_GeneratorExit);
  PyObject* out = nullptr;
  PySendResult r = throw_current(self, true, &out);
  if (r == PYGEN_NEXT) {
    Py_DECREF(out);
    drop_frame(self);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (r == PYGEN_RETURN) {
#if PY_VERSION_HEX >= 0x030D0000
    return out;  // 3.13: close() gives what the coroutine returned
#else
    Py_DECREF(out);
    Py_RETURN_NONE;
#endif
  }
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

// `await coro` and `__await__`: a coroutine suspended in an await already has
// its awaiter; a second one is refused.
PyObject* coro_await(PyObject* obj) {
  auto* self = reinterpret_cast<CoroObject*>(obj);
  if (!is_done(self) && self->frame.promise().inner) {
    PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return nullptr;
  }
  return Py_NewRef(obj);
}

PyObject* coro_iter(PyObject* obj) { return Py_NewRef(obj); }

PyObject* coro_repr(PyObject* obj) {
  auto* self = reinterpret_cast<CoroObject*>(obj);
  return PyUnicode_FromFormat("<coroutine object %U at %p>", self->qualname, obj);
}

void coro_finalize(PyObject* obj) {
  auto* self = reinterpret_cast<CoroObject*>(obj);
  if (is_done(self)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!self->started) {
    // A forgotten await: say so, as the interpreter does for its own.
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                         self->qualname) < 0) {
      PyErr_WriteUnraisable(obj);
    }
  } else if (PyObject* r = coro_close(obj, nullptr)) {
    Py_DECREF(r);
  } else {
    PyErr_WriteUnraisable(obj);
  }
  PyErr_Restore(type, value, tb);
}

int coro_traverse(PyObject* obj, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<CoroObject*>(obj);
  Py_VISIT(Py_TYPE(obj));
  Py_VISIT(self->name);
  Py_VISIT(self->qualname);
  Py_VISIT(self->module);
  Py_VISIT(self->code);
  Py_VISIT(self->frame_object);
  if (self->frame) {
    auto& p = self->frame.promise();
    Py_VISIT(p.inner.ptr());
    Py_VISIT(p.result.ptr());
    Py_VISIT(p.resume_value.ptr());
    for (const py::object* held : p.held) Py_VISIT(held->ptr());
  }
  return 0;
}

int coro_clear(PyObject* obj) {
  auto* self = reinterpret_cast<CoroObject*>(obj);
  drop_frame(self);
  Py_CLEAR(self->code);
  return 0;
}

void coro_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<CoroObject*>(obj);
  PyObject_GC_UnTrack(obj);
  if (self->weakrefs) PyObject_ClearWeakRefs(obj);
  PyObject_GC_Track(obj);
  if (PyObject_CallFinalizerFromDealloc(obj) < 0) return;  // resurrected
  PyObject_GC_UnTrack(obj);
  drop_frame(self);
  Py_CLEAR(self->name);
  Py_CLEAR(self->qualname);
  Py_CLEAR(self->module);
  Py_CLEAR(self->code);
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
PyObject* coro_get_suspended(PyObject* obj, void*) {
  auto* self = reinterpret_cast<CoroObject*>(obj);
  return PyBool_FromLong(self->started && !self->running && !is_done(self));
}
// What the coroutine awaits while it waits, else None.
PyObject* coro_get_await(PyObject* obj, void*) {
  auto* self = reinterpret_cast<CoroObject*>(obj);
  PyObject* inner = is_done(self) ? nullptr : self->frame.promise().inner.ptr();
  return Py_NewRef(inner ? inner : Py_None);
}

// A code object naming the coroutine (no bytecode: the body is C++), so that
// tools reading cr_code (asyncio's task repr, inspect) find its name.
PyObject* coro_get_code(PyObject* obj, void*) {
  auto* self = reinterpret_cast<CoroObject*>(obj);
  if (!self->code) {
    const char* name = PyUnicode_AsUTF8(self->name);
    const char* where = self->module ? PyUnicode_AsUTF8(self->module) : "<native>";
    if (!name || !where) return nullptr;
    self->code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(where, name, 0));
    if (!self->code) return nullptr;
  }
  return Py_NewRef(self->code);
}

// A frame for cr_code while the coroutine has not finished, None after it, as
// for the interpreter's coroutines (inspect.getcoroutinestate tells a fresh
// coroutine from a closed one by it).
PyObject* coro_get_frame(PyObject* obj, void*) {
  auto* self = reinterpret_cast<CoroObject*>(obj);
  if (is_done(self)) Py_RETURN_NONE;
  if (!self->frame_object) {
    PyObject* code = coro_get_code(obj, nullptr);
    if (!code) return nullptr;
    PyObject* globals = PyDict_New();
    if (globals) {
      self->frame_object = reinterpret_cast<PyObject*>(PyFrame_New(
          PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr));
      Py_DECREF(globals);
    }
    Py_DECREF(code);
    if (!self->frame_object) return nullptr;
  }
  return Py_NewRef(self->frame_object);
}

// Where the coroutine was created is not recorded.
PyObject* coro_get_origin(PyObject*, void*) { Py_RETURN_NONE; }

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
    {"cr_suspended", coro_get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {"cr_code", coro_get_code, nullptr, nullptr, nullptr},
    {"cr_frame", coro_get_frame, nullptr, nullptr, nullptr},
    {"cr_origin", coro_get_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyTypeObject* coro_type() {
  static PyTypeObject* type = [] {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
        {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
        {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
        {Py_tp_iter, reinterpret_cast<void*>(coro_iter)},
        {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
        {Py_am_await, reinterpret_cast<void*>(coro_await)},
        {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
        {Py_tp_methods, coro_methods},
        {Py_tp_getset, coro_getset},
        {Py_tp_members, coro_members},
        {0, nullptr}};
    // Made only by the bridge: calling the type has nothing to run.
    PyType_Spec type_spec = {"pyhost.coroutine", sizeof(CoroObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                 Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             slots};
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

// An interpreter coroutine that is suspended in an await has its awaiter.
bool refuse_second_awaiter(PyObject* obj) {
  if (!PyCoro_CheckExact(obj)) return false;
  PyObject* awaiting = PyObject_GetAttrString(obj, "cr_await");
  if (!awaiting) return true;
  bool busy = awaiting != Py_None;
  Py_DECREF(awaiting);
  if (busy) PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
  return busy;
}

// The extent of the frame being allocated on this thread, for the promise
// that is constructed in it next.
thread_local const char* new_frame = nullptr;
thread_local std::size_t new_frame_size = 0;

}  // namespace

void* Coro::promise_type::operator new(std::size_t size) {
  void* frame = ::operator new(size);
  new_frame = static_cast<const char*>(frame);
  new_frame_size = size;
  return frame;
}

void Coro::promise_type::operator delete(void* frame, std::size_t size) noexcept {
  ::operator delete(frame, size);
}

bool Coro::promise_type::in_frame(const void* address, std::size_t size) const {
  const char* begin = new_frame;
  const char* end = begin + new_frame_size;
  auto inside = [&](const void* p, std::size_t n) {
    auto* c = static_cast<const char*>(p);
    return begin && c >= begin && c + n <= end;
  };
  // The promise itself lives in that frame, or the frame was not made here.
  return inside(this, sizeof(*this)) && inside(address, size);
}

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
  if (refuse_second_awaiter(awaitable.ptr())) {
    it = nullptr;
  } else if (am_await) {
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
  py::object name_text = own(PyUnicode_FromString(name));
  py::object qualname_text = own(PyUnicode_FromString(qualname ? qualname : name));
  auto* self = PyObject_GC_New(CoroObject, type);
  if (!self) throw py::error_already_set();
  self->frame = coro.release();
  self->name = name_text.release().ptr();
  self->qualname = qualname_text.release().ptr();
  self->module = nullptr;
  self->code = nullptr;
  self->frame_object = nullptr;
  self->weakrefs = nullptr;
  self->started = false;
  self->running = false;
  PyObject_GC_Track(self);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

void name_coroutine(PyObject* obj, PyObject* name, PyObject* qualname, PyObject* module) {
  if (!Py_IS_TYPE(obj, coro_type())) return;
  auto* self = reinterpret_cast<CoroObject*>(obj);
  if (name && PyUnicode_Check(name)) Py_SETREF(self->name, Py_NewRef(name));
  if (qualname && PyUnicode_Check(qualname)) Py_SETREF(self->qualname, Py_NewRef(qualname));
  if (module && PyUnicode_Check(module)) Py_XSETREF(self->module, Py_NewRef(module));
}

}  // namespace pyhost
