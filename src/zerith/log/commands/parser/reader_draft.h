// A reader's build on a draft of itself: a large document takes long to turn
// into records, so the build runs on a thread of its own that lets the event
// loop run meanwhile (pyhost::OffLoop); and since the loop runs, the reader
// that its coroutines may hold must not change under them. The build works
// on a draft (an uninitialised instance of the reader's class holding the
// reader's attributes, with a `results` mapping of its own), and what the
// draft holds once the build has ended, complete or as far as a failure let
// it come, goes into the reader on the loop's thread in one step. A
// coroutine of the loop sees the reader as it was or as the parse left it,
// never half built; a parse cancelled during the build leaves it untouched.
//
// Used by the Robot and results-details readers' parse().
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "pyhost/breathing.h"
#include "pyhost/pyhost.h"

namespace zerith::reader_draft {

namespace py = pybind11;

// object.__new__(type(reader)) with the reader's attributes, `results` a
// copy of its mapping: an earlier parse's items stay until replaced, as they
// would on the reader itself.
inline py::object make_draft(const py::object& reader) {
  py::object draft =
      pyhost::builtin("object").attr("__new__")(py::reinterpret_borrow<py::object>(
          reinterpret_cast<PyObject*>(Py_TYPE(reader.ptr()))));
  py::object attributes = pyhost::own(PyObject_GenericGetDict(draft.ptr(), nullptr));
  if (PyDict_Update(attributes.ptr(), py::object(reader.attr("__dict__")).ptr()) < 0) {
    throw py::error_already_set();
  }
  draft.attr("results") = pyhost::builtin("dict")(reader.attr("results"));
  return draft;
}

// Puts what the draft holds into the reader, with no call that could let
// another coroutine run in between: `results` refilled in place (whoever
// holds the reader's mapping keeps holding it), every other attribute the
// build set or changed set on the reader, in the draft's order.
inline void commit(const py::object& reader, const py::object& draft) {
  static PyObject* results_name = pyhost::intern("results");
  py::object built = pyhost::getattr(draft, results_name);
  py::object results = pyhost::getattr(reader, results_name);
  if (PyDict_CheckExact(results.ptr()) && PyDict_CheckExact(built.ptr())) {
    if (PyDict_Update(results.ptr(), built.ptr()) < 0) throw py::error_already_set();
  } else {
    results.attr("update")(built);
  }
  py::dict mine = reader.attr("__dict__");
  py::dict theirs = draft.attr("__dict__");
  // A snapshot: setting an attribute may run a host's code.
  py::list entries = pyhost::own(PyDict_Items(theirs.ptr()));
  for (py::handle entry : entries) {
    PyObject* name = PyTuple_GET_ITEM(entry.ptr(), 0);
    PyObject* value = PyTuple_GET_ITEM(entry.ptr(), 1);
    if (PyUnicode_Check(name) && PyUnicode_Compare(name, results_name) == 0) continue;
    PyObject* now = PyDict_GetItemWithError(mine.ptr(), name);
    if (now == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (now == value) continue;
    if (PyObject_SetAttr(reader.ptr(), name, value) < 0) throw py::error_already_set();
  }
}

// build(draft) on a thread of its own, for the reader's parse coroutine:
//   DraftBuild building(reader, build);
//   py::object built = co_await building.job();
//   co_return building.finish(built);
// finish() commits the draft and then raises what the build raised, or
// gives what it returned (the reader in place of the draft).
class DraftBuild {
 public:
  DraftBuild(py::object reader, std::function<py::object(const py::object& draft)> build)
      : reader_(std::move(reader)),
        draft_(make_draft(reader_)),
        failure_(std::make_shared<std::exception_ptr>()),
        building_(
            [draft = draft_, failure = failure_, build = std::move(build)]() -> py::object {
              // The build's failure is the parse's, raised once the draft is
              // committed; only leaving the await (cancelled) ends the job.
              try {
                return build(draft);
              } catch (...) {
                *failure = std::current_exception();
                return py::none();
              }
            },
            {}) {}
  DraftBuild(const DraftBuild&) = delete;
  DraftBuild& operator=(const DraftBuild&) = delete;

  pyhost::Await& job() { return building_.job(); }

  py::object finish(const py::object& built) {
    building_.finished();
    commit(reader_, draft_);
    if (*failure_) std::rethrow_exception(std::exchange(*failure_, nullptr));
    return built.is(draft_) ? reader_ : built;
  }

 private:
  py::object reader_;
  py::object draft_;
  std::shared_ptr<std::exception_ptr> failure_;
  pyhost::OffLoop building_;
};

}  // namespace zerith::reader_draft
