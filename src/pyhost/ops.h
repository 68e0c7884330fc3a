// pyhost ops: Python's own operations on values, for code that reads and
// builds plain dicts and lists through the C API. Each one does what the
// Python expression in its comment does, errors included: exact dicts and
// lists take the direct path, anything else (a subclass, another mapping) is
// asked through its own methods, as a Python caller would ask it.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>

#include "pyhost/fast.h"

namespace pyhost {
namespace py = pybind11;

// bool(value)
inline bool truthy(py::handle value) {
  int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth != 0;
}

// str(value) itself: a str subclass with its own __str__ gives that text
// (pybind11's py::str() would hand the subclass back unchanged).
inline py::object as_str(py::handle value) { return own(PyObject_Str(value.ptr())); }

// The UTF-8 of a text, when it has one (a lone surrogate, as JSON's
// "\udcff" gives, has none).
inline std::optional<std::string> utf8_if_any(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<size_t>(size));
}

// The UTF-8 of a text from a peer or a caller: a text that has none is
// refused with a ValueError that names it as `what` ("the file name '…'
// cannot be encoded as UTF-8"), not with a cast error that names nothing.
inline std::string utf8_of(py::handle text, const char* what) {
  std::optional<std::string> utf8 = utf8_if_any(text);
  if (!utf8) {
    PyErr_Format(PyExc_ValueError, "%s %R cannot be encoded as UTF-8", what, text.ptr());
    throw py::error_already_set();
  }
  return std::move(*utf8);
}

// str(directory / name): the path operator of whatever the caller gave as
// the directory (a plain text has none: TypeError, as in Python).
inline py::object joined_path(py::handle directory, const char* name) {
  py::str file(name);
  return as_str(own(PyNumber_TrueDivide(directory.ptr(), file.ptr())));
}

// mapping.get(key, fallback)
inline py::object get(py::handle mapping, py::handle key, py::handle fallback = Py_None) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return borrow(value ? value : fallback.ptr());
  }
  return mapping.attr("get")(key, fallback);
}
inline py::object get(py::handle mapping, const char* key, py::handle fallback = Py_None) {
  return get(mapping, py::str(key), fallback);
}

// mapping[key]
inline py::object item(py::handle mapping, py::handle key) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
    if (value) return borrow(value);
    if (!PyErr_Occurred()) {
      // KeyError(key): a tuple key must not become the error's arguments.
      PyObject* args = PyTuple_Pack(1, key.ptr());
      if (args == nullptr) throw py::error_already_set();
      PyErr_SetObject(PyExc_KeyError, args);
      Py_DECREF(args);
    }
    throw py::error_already_set();
  }
  return own(PyObject_GetItem(mapping.ptr(), key.ptr()));
}
inline py::object item(py::handle mapping, const char* key) { return item(mapping, py::str(key)); }

// key in container
inline bool has(py::handle container, py::handle key) {
  int found = PyDict_CheckExact(container.ptr()) ? PyDict_Contains(container.ptr(), key.ptr())
                                                 : PySequence_Contains(container.ptr(), key.ptr());
  if (found < 0) throw py::error_already_set();
  return found != 0;
}

// mapping[key] = value
inline void put(py::handle mapping, py::handle key, py::handle value) {
  int failed = PyDict_CheckExact(mapping.ptr()) ? PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr())
                                                : PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr());
  if (failed < 0) throw py::error_already_set();
}

// mapping.pop(key, fallback)
inline py::object pop(py::handle mapping, py::handle key, py::handle fallback) {
  if (PyDict_CheckExact(mapping.ptr())) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* value = nullptr;
    if (PyDict_Pop(mapping.ptr(), key.ptr(), &value) < 0) throw py::error_already_set();
    return value ? own(value) : borrow(fallback.ptr());
#else
    return own(_PyDict_Pop(mapping.ptr(), key.ptr(), fallback.ptr()));
#endif
  }
  return mapping.attr("pop")(key, fallback);
}

// list.append(value)
inline void append(py::handle list, py::handle value) {
  if (PyList_CheckExact(list.ptr())) {
    if (PyList_Append(list.ptr(), value.ptr()) < 0) throw py::error_already_set();
    return;
  }
  list.attr("append")(value);
}

// list.extend(items)
inline void extend(py::handle list, py::handle items) {
  if (PyList_CheckExact(list.ptr())) {
#if PY_VERSION_HEX >= 0x030D0000
    if (PyList_Extend(list.ptr(), items.ptr()) < 0) throw py::error_already_set();
#else
    own(_PyList_Extend(reinterpret_cast<PyListObject*>(list.ptr()), items.ptr()));
#endif
    return;
  }
  list.attr("extend")(items);
}

// for entry in iterable: fn(entry). A list is walked by index, as its own
// iterator walks it (a list that grows meanwhile is read to its new end),
// without an iterator object per walk; each entry is held while fn runs.
template <typename F>
void for_each(py::handle iterable, F&& fn) {
  if (PyList_CheckExact(iterable.ptr())) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable.ptr()); ++i) {
      py::object entry = borrow(PyList_GET_ITEM(iterable.ptr(), i));
      fn(entry);
    }
    return;
  }
  for (auto entry : py::iter(iterable)) {
    py::object held = borrow(entry.ptr());
    fn(held);
  }
}

// try: step() except <type>: pass. Only errors of `type` are dropped: with
// the default, interrupts and exits still leave.
template <typename F>
void ignoring_errors(F&& step, PyObject* type = PyExc_Exception) {
  try {
    std::forward<F>(step)();
  } catch (py::error_already_set& e) {
    if (!e.matches(type)) throw;
  }
}

// A clean-up step that may run while an error is on its way out (from a
// destructor): the pending error is kept aside, and a step that fails is
// reported as unraisable (`where` says what failed) instead of replacing it.
template <typename F>
void cleanup_step(const char* where, F&& step) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  try {
    std::forward<F>(step)();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable(where);
  }
  PyErr_Restore(type, value, tb);
}

// One level of a recursion that the interpreter cannot see (a C++ walk over
// Python data, coroutines awaiting each other): false, with RecursionError
// set (" maximum recursion depth exceeded" followed by `where`), when the
// nesting passes sys.getrecursionlimit() or the thread's C stack is nearly
// used up. Every level entered is left with leave_recursion().
bool enter_recursion(const char* where);
void leave_recursion();

// One level of a recursive walk over Python data: a very deep (or cyclic)
// structure ends in RecursionError instead of running off the end of the C
// stack, on every interpreter version and whatever a level costs in stack.
// `where` completes the message (" while walking ..."). A guard belongs to
// one synchronous call: never keep one across a co_await.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (!enter_recursion(where)) throw py::error_already_set();
  }
  ~RecursionGuard() { leave_recursion(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace pyhost
