// A suite teardown that failed or skipped, applied to the tests below that
// suite as Robot Framework applies it when it reads output.xml: robot writes
// each test with its own status before the suite's teardown has run, and
// only its own reading makes the tests below a failed teardown fail. Shared
// by the reader (result words) and the section messages (status texts), so
// that the tree and a test's messages tell the same story.
#pragma once

#include <cctype>
#include <string_view>

#include "pyhost/pyhost.h"

namespace zerith::robot_results {

namespace py = pybind11;

// Whether the document's tests still carry their own statuses: robot wrote
// it (the first word of `generator` is "Robot", in any case). What rebot
// writes already holds the applied statuses, and applying them again would
// repeat each teardown's message.
inline bool written_by_robot(const py::handle& root) {
  py::object generator = root.attr("get")("generator");
  if (!PyUnicode_Check(generator.ptr())) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(generator.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  std::string_view text(data, static_cast<size_t>(size));
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  size_t end = at;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  std::string_view word = text.substr(at, end - at);
  if (word.size() != 5) return false;
  for (size_t i = 0; i < 5; ++i) {
    if (std::tolower(static_cast<unsigned char>(word[i])) != "robot"[i]) return false;
  }
  return true;
}

inline bool is_text(const py::handle& value, const char* text) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// How a suite's teardown ended, and why.
struct Teardown {
  enum Kind { none, failed, skipped } kind = none;
  py::object message = py::str("");
};

// The verdict of a suite's child when it is the suite's teardown (a `kw`
// whose `type` is "teardown" in any case); `none` for any other child and
// for a teardown that passed or did not run.
inline Teardown teardown_of(const py::handle& child) {
  Teardown verdict;
  py::object tag = child.attr("tag");
  if (!is_text(tag, "kw")) return verdict;
  py::object type = child.attr("get")("type");
  if (!PyUnicode_Check(type.ptr())) return verdict;
  if (!is_text(type.attr("upper")(), "TEARDOWN")) return verdict;
  py::object children = child.attr("iterchildren")("status");
  PyObject* first = PyIter_Next(children.ptr());
  if (first == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return verdict;
  }
  py::object status = py::reinterpret_steal<py::object>(first);
  py::object word = status.attr("get")("status");
  if (is_text(word, "FAIL")) {
    verdict.kind = Teardown::failed;
  } else if (is_text(word, "SKIP")) {
    verdict.kind = Teardown::skipped;
  } else {
    return verdict;
  }
  py::object text = status.attr("text");
  if (PyUnicode_Check(text.ptr())) verdict.message = text;
  return verdict;
}

// A test's status word after its suite's teardown: a failed one fails every
// test that was not skipped, a skipped one skips every test.
inline py::object word_after(const Teardown& teardown, py::object word) {
  if (teardown.kind == Teardown::skipped) return py::str("SKIP");
  if (teardown.kind == Teardown::failed && !is_text(word, "SKIP")) return py::str("FAIL");
  return word;
}

// A test's status message after its suite's teardown: why the teardown
// failed is added after what the test already said; a skipped teardown's
// reason comes first, what the test said after it.
inline py::object message_after(const Teardown& teardown, const py::object& message) {
  bool said = PyUnicode_Check(message.ptr()) && PyUnicode_GET_LENGTH(message.ptr()) > 0;
  py::str earlier = said ? py::str(message) : py::str("");
  if (teardown.kind == Teardown::failed) {
    py::str form(said ? "{}\n\nAlso parent suite teardown failed:\n{}" : "{}Parent suite teardown failed:\n{}");
    return form.format(earlier, teardown.message);
  }
  if (teardown.kind == Teardown::skipped) {
    if (said) {
      return py::str("Skipped in parent suite teardown:\n{}\n\nEarlier message:\n{}")
          .format(teardown.message, earlier);
    }
    return py::str("Skipped in parent suite teardown:\n{}").format(teardown.message);
  }
  return message;
}

}  // namespace zerith::robot_results
