// What a reader raises when its document lacks a key, an attribute or an
// element it must read, or holds a value of the wrong kind there: the type a
// plain lookup or conversion raises there (KeyError, IndexError where the
// first of no matches is taken, AttributeError, TypeError, ValueError), with
// a text that names the document and what is wrong. The KeyError is a
// MissingKey of the _reader_errors module: its `args` are the key alone, its
// text the reason.
#pragma once

#include <string_view>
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

// A short repr of a value a reason quotes: the value may be any size.
inline py::object quoted(py::handle value) {
  return pyhost::import_from("reprlib", "repr")(value);
}

// How a reason says what a value of a document is, where another kind
// belongs: "a list", "empty (null)", ….
inline py::str kind_of(py::handle value) {
  PyObject* v = value.ptr();
  if (v == Py_None) return py::str("empty (null)");
  if (PyBool_Check(v)) return py::str("a boolean");
  if (PyLong_Check(v) || PyFloat_Check(v)) return py::str("a number");
  if (PyUnicode_Check(v)) return py::str("a string");
  if (PyList_Check(v)) return py::str("a list");
  if (PyDict_Check(v)) return py::str("a mapping");
  return reason("of type {!r}", py::type::handle_of(value).attr("__name__"));
}

// "<what> is <kind>, not <expected>"
inline py::str not_a(py::handle value, const py::str& what, const char* expected) {
  return reason("{} is {}, not {}", what, kind_of(value), expected);
}

// The built-in type of the error being handled when it is one that a plain
// operation on a value of the wrong kind raises (AttributeError, TypeError,
// ValueError, IndexError, OverflowError), given no reason yet unless
// `reasoned_too`; else null.
inline PyObject* plain_failure(py::error_already_set& e, bool reasoned_too = false) {
  PyObject* type = PyExceptionInstance_Class(e.value().ptr());
  for (PyObject* plain : {PyExc_AttributeError, PyExc_TypeError, PyExc_ValueError,
                          PyExc_IndexError, PyExc_OverflowError}) {
    if (type != plain) continue;
    if (!reasoned_too && pyhost::optional_attr(e.value(), "reason")) return nullptr;
    return plain;
  }
  return nullptr;
}

// Of two counters `op` (PyNumber_Add, PyNumber_Subtract) failed to
// combine, whether the first takes part in it with a number (op(first, 0)
// works): the failure is then said of the second, else of the first.
inline bool counts_as_number(py::handle first, PyObject* (*op)(PyObject*, PyObject*)) {
  PyObject* probe = op(first.ptr(), py::int_(0).ptr());
  bool counts = probe != nullptr;
  Py_XDECREF(probe);
  PyErr_Clear();
  return counts;
}

// Whether `value` is a mapping a reader reads as one (a dict, or any
// collections.abc.Mapping a host hands over). Asked only on a failure's way.
inline bool is_mapping(py::handle value) {
  if (PyDict_Check(value.ptr())) return true;
  int is = PyObject_IsInstance(value.ptr(),
                               pyhost::import_from("collections.abc", "Mapping").ptr());
  if (is < 0) throw py::error_already_set();
  return is != 0;
}

// Whether `value` is a sequence whose items a reader reads (a list, or a
// tuple a host hands over).
inline bool is_list(py::handle value) {
  return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
}

// op() on `value`, a value of the document that should be of the kind
// `expected` names ("a mapping", "a string"): when it is not (`is_kind`
// false) and op() fails as the plain operation fails on such a value, the
// error is raised again, of the same type, as "<what()> is <kind>, not
// <expected>". Any other failure passes as it is.
template <typename Op, typename IsKind, typename What>
decltype(auto) of_kind(py::handle value, const char* expected, IsKind&& is_kind, What&& what,
                       Op&& op) {
  try {
    return op();
  } catch (py::error_already_set& e) {
    PyObject* type = plain_failure(e);
    if (type == nullptr || is_kind(value)) throw;
    wrong_value(type, not_a(value, what(), expected));
  }
}

// op() on a value that should be a mapping.
template <typename What, typename Op>
decltype(auto) as_mapping(py::handle value, What&& what, Op&& op) {
  if (PyDict_CheckExact(value.ptr())) return op();
  return of_kind(value, "a mapping", [](py::handle v) { return is_mapping(v); },
                 std::forward<What>(what), std::forward<Op>(op));
}

// op() on a value that should be a string.
template <typename What, typename Op>
decltype(auto) as_text(py::handle value, What&& what, Op&& op) {
  if (PyUnicode_Check(value.ptr())) return op();
  return of_kind(value, "a string", [](py::handle v) { return PyUnicode_Check(v.ptr()) != 0; },
                 std::forward<What>(what), std::forward<Op>(op));
}

// for item in container: fn(item), where the container should be a list
// (`expected` "a list") or a mapping walked by its keys ("a mapping"). A
// container of another kind fails as the plain walk fails on it: at once
// when it cannot be walked, else at its first item, which is no mapping
// (text gives characters, a mapping its keys) and fails at the first key
// read from it, however that item's own failure was worded. Either failure
// is said of the container.
template <typename What, typename F>
void each_item(py::handle container, const char* expected, What&& what, F&& fn) {
  bool right_kind = std::string_view(expected) == "a list" ? is_list(container)
                                                           : PyDict_Check(container.ptr()) != 0;
  if (right_kind) {
    pyhost::for_each(container, std::forward<F>(fn));
    return;
  }
  try {
    pyhost::for_each(container, std::forward<F>(fn));
  } catch (py::error_already_set& e) {
    PyObject* type = plain_failure(e, true);
    if (type == nullptr) throw;
    if (std::string_view(expected) == "a mapping" && is_mapping(container)) throw;
    wrong_value(type, not_a(container, what(), expected));
  }
}

// A fault of a value that is read only later (a section's log slice, which
// the reader base converts when it indexes the sections): the type and text
// it is raised with, kept until then. Empty when there is none.
struct Fault {
  PyObject* type = nullptr;
  py::object text;
  explicit operator bool() const { return type != nullptr; }
  [[noreturn]] void raise() const { wrong_value(type, py::str(text)); }
};

// What int(value) raises, as a fault "<what> has a '<key>' that is not a
// whole number: <value>"; none when int() takes the value.
template <typename What>
Fault whole_number_fault(py::handle value, const char* key, What&& what) {
  if (PyLong_CheckExact(value.ptr())) return {};
  PyObject* number = PyNumber_Long(value.ptr());
  if (number) {
    Py_DECREF(number);
    return {};
  }
  for (PyObject* type : {PyExc_ValueError, PyExc_TypeError, PyExc_OverflowError}) {
    if (!PyErr_ExceptionMatches(type)) continue;
    PyErr_Clear();
    return {type, reason("{} has a {!r} that is not a whole number: {}", what(), key,
                         quoted(value))};
  }
  throw py::error_already_set();
}

// What joining the archive's directory with a truthy `value` raises when
// it is no path name (only text is, or what has __fspath__), as a fault
// "<what> has a '<key>' that is not a string: <value>".
template <typename What>
Fault path_fault(py::handle value, const char* key, What&& what) {
  if (PyUnicode_Check(value.ptr()) || !pyhost::truthy(value)) return {};
  if (pyhost::optional_attr(py::type::handle_of(value), "__fspath__")) return {};
  return {PyExc_TypeError,
          reason("{} has a {!r} that is not a string: {}", what(), key, quoted(value))};
}

// The first fault the reader base meets when it indexes `record` (a dict):
// int() of its log_start, then of its log_size, then the join of its
// log_file, each when the record holds it. The keys are named as the
// document names them; a null name leaves that value unchecked.
template <typename What>
Fault log_slice_fault(py::handle record, const char* begin_key, const char* size_key,
                      const char* file_key, What&& what) {
  static PyObject* const record_keys[] = {pyhost::intern("log_start"), pyhost::intern("log_size"),
                                          pyhost::intern("log_file")};
  const char* const document_keys[] = {begin_key, size_key, file_key};
  for (int i = 0; i < 3; ++i) {
    const char* document_key = document_keys[i];
    if (document_key == nullptr) continue;
    PyObject* value = PyDict_GetItemWithError(record.ptr(), record_keys[i]);  // borrowed
    if (value == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      continue;
    }
    py::object held = pyhost::borrow(value);
    Fault fault = i == 2 ? path_fault(held, document_key, what)
                         : whole_number_fault(held, document_key, what);
    if (fault) return fault;
  }
  return {};
}

// Raises the first log-slice fault of the records of `results['scripts']`,
// in the order the reader base's index meets them (each script's
// `sections` in turn), described by what(record) ("the logfile of the
// device 'rtr1'"). A document that reaches the index in another shape is
// left to the index.
template <typename What>
void refuse_log_slices(py::handle results, const char* begin_key, const char* size_key,
                       const char* file_key, What&& what) {
  if (!PyDict_Check(results.ptr())) return;
  py::object scripts = pyhost::get(results, "scripts");
  if (!PyList_Check(scripts.ptr())) return;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scripts.ptr()); ++i) {
    py::object entry = pyhost::borrow(PyList_GET_ITEM(scripts.ptr(), i));
    if (!PyDict_Check(entry.ptr())) return;
    py::object sections = pyhost::get(entry, "sections", py::list());
    if (!PyList_Check(sections.ptr())) return;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(sections.ptr()); ++j) {
      py::object record = pyhost::borrow(PyList_GET_ITEM(sections.ptr(), j));
      if (!PyDict_Check(record.ptr())) return;
      Fault fault = log_slice_fault(record, begin_key, size_key, file_key,
                                    [&] { return what(record); });
      if (fault) fault.raise();
    }
  }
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

// Gives the reader error being handled (a MissingKey, or what wrong_value()
// raised) the text reword(text) in place of its own. Any other error is left
// as it is.
template <typename Reword>
void reword(py::error_already_set& e, Reword&& make) {
  py::object text = pyhost::optional_attr(e.value(), "reason");
  if (!text || !PyUnicode_Check(text.ptr())) return;
  if (e.matches(missing_key_type)) {
    e.value().attr("reason") = make(text);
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
    py::str made = make(text);
    e.value().attr("args") = py::make_tuple(made);
    e.value().attr("reason") = made;
  }
}

// Puts "<document>: " before the text of the reader error being handled,
// for a reader whose methods do not know which document they read.
inline void name_document(py::error_already_set& e, const char* document) {
  reword(e, [document](const py::object& text) { return reason("{}: {}", document, text); });
}

}  // namespace zerith::reader_errors
