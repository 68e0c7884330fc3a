// What a reader raises when its document lacks a key, an attribute or an
// element it must read, or holds a value of the wrong kind there: the type a
// plain lookup or conversion raises there (KeyError, IndexError where the
// first of no matches is taken, AttributeError, TypeError, ValueError), with
// a text that names the document and what is wrong. The KeyError is a
// MissingKey of the _reader_errors module: its `args` are the key alone, its
// text the reason.
#pragma once

#include <utility>

#include "pyhost/imports.h"
#include "pyhost/pyhost.h"

namespace zerith::reader_errors {

namespace py = pybind11;

// The MissingKey class, set by import_types() in the module's body (never
// imported on first use: that could wait for the import lock while holding
// a static's guard).
inline PyObject* missing_key_type = nullptr;

inline void import_types() {
  if (missing_key_type == nullptr) {
    missing_key_type =
        pyhost::import_from("zerith.log.commands.parser._reader_errors", "MissingKey")
            .release()
            .ptr();
  }
}

// "<format filled with args>", by str.format: {!r} gives a value's repr.
template <typename... Args>
py::str reason(const char* format, Args&&... args) {
  return py::str(format).format(std::forward<Args>(args)...);
}

// Raises MissingKey(key) whose text is `text`.
[[noreturn]] inline void missing_key(py::handle key, const py::str& text) {
  py::object error = pyhost::own(PyObject_CallOneArg(missing_key_type, key.ptr()));
  error.attr("reason") = text;
  PyErr_SetObject(missing_key_type, error.ptr());
  throw py::error_already_set();
}

// Raises IndexError(text).
[[noreturn]] inline void missing_element(const py::str& text) {
  PyErr_SetObject(PyExc_IndexError, text.ptr());
  throw py::error_already_set();
}

// Raises `type`(text), `type` being the built-in error the failed operation
// raised (AttributeError, TypeError, ValueError, IndexError or
// OverflowError), so that callers catching that still do. The text is kept
// as `reason` too: name_document() finds it there.
[[noreturn]] inline void wrong_value(PyObject* type, const py::str& text) {
  py::object error = pyhost::own(PyObject_CallOneArg(type, text.ptr()));
  error.attr("reason") = text;
  PyErr_SetObject(type, error.ptr());
  throw py::error_already_set();
}

// How a reason says what a value of a document is, where a mapping belongs:
// "a list", "empty (null)", ….
inline py::str kind_of(py::handle value) {
  PyObject* v = value.ptr();
  if (v == Py_None) return py::str("empty (null)");
  if (PyBool_Check(v)) return py::str("a boolean");
  if (PyLong_Check(v) || PyFloat_Check(v)) return py::str("a number");
  if (PyUnicode_Check(v)) return py::str("a string");
  if (PyList_Check(v)) return py::str("a list");
  return reason("of type {!r}", py::type::handle_of(value).attr("__name__"));
}

// A short repr of a value a reason quotes: the value may be any size.
inline py::object quoted(py::handle value) {
  return pyhost::import_from("reprlib", "repr")(value);
}

// Whether the error being handled is the KeyError of a lookup of `key` (its
// args the key alone), not yet given a reason.
inline bool plain_miss(py::error_already_set& e, py::handle key) {
  if (!e.matches(PyExc_KeyError) || e.matches(missing_key_type)) return false;
  py::object args = e.value().attr("args");
  return PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1 &&
         PyTuple_GET_ITEM(args.ptr(), 0) == key.ptr();
}

// mapping[key]; a missing key raises MissingKey with the text
// "<document>: <where()> lacks the <entry> '<key>'" (without "<document>: "
// when `document` is null). `where` is asked only then.
template <typename Where>
py::object required_entry(py::handle mapping, py::handle key, const char* document, const char* entry,
                          Where&& where) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
    if (value) return pyhost::borrow(value);
    if (PyErr_Occurred()) throw py::error_already_set();
  } else {
    try {
      return pyhost::own(PyObject_GetItem(mapping.ptr(), key.ptr()));
    } catch (py::error_already_set& e) {
      if (!plain_miss(e, key)) throw;
    }
  }
  py::str text = reason("{} lacks the {} {!r}", where(), entry, key);
  missing_key(key, document ? reason("{}: {}", document, text) : text);
}

// A key of a mapping read from the document: "… lacks the key '<key>'".
template <typename Where>
py::object required(py::handle mapping, py::handle key, const char* document, Where&& where) {
  return required_entry(mapping, key, document, "key", std::forward<Where>(where));
}

// An attribute of an XML element, from its attrib mapping: "… lacks the
// attribute '<key>'".
template <typename Where>
py::object required_attribute(py::handle attrib, py::handle key, const char* document, Where&& where) {
  return required_entry(attrib, key, document, "attribute", std::forward<Where>(where));
}

// Puts "<document>: " before the text of the reader error being handled (a
// MissingKey, or what wrong_value() raised), for a reader whose methods do
// not know which document they read. Any other error is left as it is.
inline void name_document(py::error_already_set& e, const char* document) {
  py::object text = pyhost::optional_attr(e.value(), "reason");
  if (!text || !PyUnicode_Check(text.ptr())) return;
  py::str named = reason("{}: {}", document, text);
  if (e.matches(missing_key_type)) {
    e.value().attr("reason") = named;
    return;
  }
  // wrong_value()'s errors are of the built-in types themselves (a subclass
  // such as urllib's URLError keeps a `reason` of its own) and carry their
  // reason as their one argument too.
  PyObject* type = PyExceptionInstance_Class(e.value().ptr());
  bool built_in = false;
  for (PyObject* made : {PyExc_AttributeError, PyExc_TypeError, PyExc_ValueError,
                         PyExc_IndexError, PyExc_OverflowError}) {
    built_in = built_in || type == made;
  }
  if (!built_in) return;
  py::object args = e.value().attr("args");
  if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1 &&
      PyTuple_GET_ITEM(args.ptr(), 0) == text.ptr()) {
    e.value().attr("args") = py::make_tuple(named);
    e.value().attr("reason") = named;
  }
}

}  // namespace zerith::reader_errors
