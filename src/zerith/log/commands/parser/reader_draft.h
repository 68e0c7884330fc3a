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
// Used by the Robot, results-details and xUnit readers' parse().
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
// would on the reader itself. What the draft started with is kept, so that
// only what the build set or changed reaches the reader: anything another
// coroutine changed on the reader meanwhile stays as it left it.
class Draft {
 public:
  explicit Draft(const py::object& reader)
      : draft_(pyhost::builtin("object").attr("__new__")(py::reinterpret_borrow<py::object>(
            reinterpret_cast<PyObject*>(Py_TYPE(reader.ptr()))))) {
    py::object attributes = pyhost::own(PyObject_GenericGetDict(draft_.ptr(), nullptr));
    if (PyDict_Update(attributes.ptr(), py::object(reader.attr("__dict__")).ptr()) < 0) {
      throw py::error_already_set();
    }
    results_ = pyhost::builtin("dict")(reader.attr("results"));
    draft_.attr("results") = pyhost::builtin("dict")(results_);
    attributes_ = pyhost::own(PyDict_Copy(attributes.ptr()));
  }

  const py::object& instance() const { return draft_; }

  // Puts what the build set or changed into the reader, with no call that
  // could let another coroutine run in between: items of `results` into
  // the reader's own mapping (whoever holds it keeps holding the reader's),
  // other attributes set on the reader, each in the draft's order.
  void commit(const py::object& reader) const {
    static PyObject* results_name = pyhost::intern("results");
    py::dict built = pyhost::builtin("dict")(pyhost::getattr(draft_, results_name));
    py::object results = pyhost::getattr(reader, results_name);
    py::dict changed;
    each_changed(built, results_, [&](PyObject* key, PyObject* value) {
      if (PyDict_SetItem(changed.ptr(), key, value) < 0) throw py::error_already_set();
    });
    if (PyDict_CheckExact(results.ptr())) {
      if (PyDict_Update(results.ptr(), changed.ptr()) < 0) throw py::error_already_set();
    } else if (PyDict_GET_SIZE(changed.ptr()) > 0) {
      results.attr("update")(changed);
    }
    py::dict attributes = draft_.attr("__dict__");
    each_changed(attributes, attributes_, [&](PyObject* name, PyObject* value) {
      if (PyUnicode_Check(name) && PyUnicode_Compare(name, results_name) == 0) return;
      if (PyObject_SetAttr(reader.ptr(), name, value) < 0) throw py::error_already_set();
    });
  }

 private:
  // fn(key, value) for each entry of `now` that `before` lacks or holds
  // another object under; over a snapshot, since fn may run a host's code.
  template <typename F>
  static void each_changed(const py::dict& now, const py::dict& before, F&& fn) {
    py::list entries = pyhost::own(PyDict_Items(now.ptr()));
    for (py::handle entry : entries) {
      PyObject* key = PyTuple_GET_ITEM(entry.ptr(), 0);
      PyObject* value = PyTuple_GET_ITEM(entry.ptr(), 1);
      PyObject* was = PyDict_GetItemWithError(before.ptr(), key);
      if (was == nullptr && PyErr_Occurred()) throw py::error_already_set();
      if (was != value) fn(key, value);
    }
  }

  py::object draft_;
  py::dict results_;     // the reader's results items when the draft was made
  py::dict attributes_;  // the draft's attributes when it was made
};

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
        draft_(reader_),
        failure_(std::make_shared<std::exception_ptr>()),
        building_(
            [draft = draft_.instance(), failure = failure_, build = std::move(build)]() -> py::object {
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
    draft_.commit(reader_);
    if (*failure_) std::rethrow_exception(std::exchange(*failure_, nullptr));
    return built.is(draft_.instance()) ? reader_ : built;
  }

 private:
  py::object reader_;
  Draft draft_;
  std::shared_ptr<std::exception_ptr> failure_;
  pyhost::OffLoop building_;
};

}  // namespace zerith::reader_draft
