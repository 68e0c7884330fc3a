// pyhost breathing: a long build of Python objects from C++, moved off the
// event loop's thread, that still lets the loop run.
//
// The interpreter hands its lock from thread to thread only between
// bytecodes, and C++ that calls the C API runs none: a thread that does so
// holds the lock, and with it the loop, until it is done. Such work calls
// breathe() at each of its steps; every few milliseconds it lets go of the
// lock for a moment, and a thread that has been waiting for it (the loop's)
// takes it then. Letting go alone is not enough: the releasing thread takes
// the lock straight back before a waiting one has woken, and that wakening
// even keeps the waiter from asking for it. So a breath is a short pause,
// taken once the thread has held the lock for the interpreter's switch
// interval, as the interpreter would hand it over between bytecodes.
//
// OffLoop runs such work on a thread of its own for a coroutine. A coroutine
// that leaves its await before the work is done (cancelled, closed) abandons
// it: the work ends at its next breath with CancelledError and its undoing
// runs, rather than the work finishing unseen in the background.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "pyhost/awaitables.h"
#include "pyhost/ops.h"

namespace pyhost {
namespace py = pybind11;

namespace breathing_detail {
// The state of an OffLoop job: running, abandoned by its coroutine, or done.
enum : int { kRunning, kAbandoned, kDone };
inline thread_local const std::atomic<int>* job = nullptr;
inline thread_local unsigned steps = 0;
inline thread_local std::chrono::steady_clock::time_point last_breath{};
}  // namespace breathing_detail

// One step of a long build. On a thread that runs an OffLoop job, raises
// CancelledError once the job has been abandoned.
inline void breathe() {
  using namespace breathing_detail;
  if (++steps % 64 != 0) return;
  if (job && job->load(std::memory_order_relaxed) == kAbandoned) {
    PyErr_SetNone(py::module_::import("asyncio").attr("CancelledError").ptr());
    throw py::error_already_set();
  }
  if (std::chrono::steady_clock::now() - last_breath < std::chrono::milliseconds(5)) return;
  Py_BEGIN_ALLOW_THREADS
  std::this_thread::sleep_for(std::chrono::microseconds(100));
  Py_END_ALLOW_THREADS
  last_breath = std::chrono::steady_clock::now();
}

// work() on a thread of its own, for the coroutine that holds this and
// awaits job(). When the coroutine leaves before it has called finished()
// (cancelled, closed), the job is abandoned: its work ends at its next
// breath, or has already ended, and either way `undo` runs, once, with the
// interpreter's lock, on whichever thread comes last.
class OffLoop {
 public:
  OffLoop(std::function<py::object()> work, std::function<void()> undo)
      : state_(std::make_shared<std::atomic<int>>(breathing_detail::kRunning)),
        undo_(std::make_shared<std::function<void()>>(std::move(undo))),
        pool_(thread_pool()) {
    py::object job = py::cpp_function([state = state_, undo = undo_, work = std::move(work)]() {
      using namespace breathing_detail;
      const std::atomic<int>* outer = breathing_detail::job;
      breathing_detail::job = state.get();
      struct Restore {
        const std::atomic<int>* outer;
        ~Restore() { breathing_detail::job = outer; }
      } restore{outer};
      py::object result;
      try {
        result = work();
      } catch (py::error_already_set&) {
        if (state->load() == kAbandoned && *undo) (*undo)();
        throw;
      }
      int running = kRunning;
      if (!state->compare_exchange_strong(running, kDone) && *undo) (*undo)();
      return result;
    });
    running_.emplace(pool_.run(std::move(job)));
  }
  OffLoop(const OffLoop&) = delete;
  OffLoop& operator=(const OffLoop&) = delete;
  ~OffLoop() {
    if (finished_) return;
    int running = breathing_detail::kRunning;
    if (!state_->compare_exchange_strong(running, breathing_detail::kAbandoned) && *undo_) {
      cleanup_step("undoing an abandoned job", [this] { (*undo_)(); });
    }
  }

  Await& job() { return *running_; }
  void finished() { finished_ = true; }

 private:
  std::shared_ptr<std::atomic<int>> state_;
  std::shared_ptr<std::function<void()>> undo_;
  bool finished_ = false;
  ExecutorScope pool_;
  std::optional<Await> running_;
};

// An undoing for an OffLoop job that changes `self`: puts the attributes
// `names` back as they are now; a mapping is refilled in place, so that
// whoever holds it keeps holding the reader's.
inline std::function<void()> keeping(py::handle self, std::initializer_list<const char*> names) {
  std::vector<std::pair<py::str, py::object>> kept;
  for (const char* name : names) {
    py::object value = self.attr(name);
    if (PyDict_CheckExact(value.ptr())) value = own(PyDict_Copy(value.ptr()));
    kept.emplace_back(py::str(name), std::move(value));
  }
  return [self = py::reinterpret_borrow<py::object>(self), kept = std::move(kept)]() {
    for (const auto& [name, value] : kept) {
      py::object now = self.attr(name);
      if (PyDict_CheckExact(value.ptr()) && PyDict_CheckExact(now.ptr())) {
        PyDict_Clear(now.ptr());
        if (PyDict_Update(now.ptr(), value.ptr()) < 0) throw py::error_already_set();
      } else {
        self.attr(name) = value;
      }
    }
  };
}

}  // namespace pyhost
