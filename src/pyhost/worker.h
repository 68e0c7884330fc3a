// pyhost worker: long C++ work on a worker thread that neither starves the
// event loop's thread nor outlives a stop.
//
// C++ code that calls the C API holds the GIL from start to end: unlike
// bytecode it never hands it over when another thread asks, so the loop's
// thread would wait for the whole job. A job installs a WorkerYield on its
// thread and calls worker_yield() in its loops: every few milliseconds the
// job lets go of the GIL for a moment. Released and taken straight back, the
// GIL mostly stays with the job (the waiting thread is still waking up when
// the job takes it again), so the job pauses briefly in between. The same
// points read the job's stop request (set when the coroutine
// that started the job is left: finished, failed, cancelled or dropped) and
// end the job with CancelledError, so that a stopping process does not wait
// for work that no one wants any more.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace pyhost {
namespace py = pybind11;

using StopRequest = std::shared_ptr<std::atomic<bool>>;

inline StopRequest make_stop_request() { return std::make_shared<std::atomic<bool>>(false); }

// Held by the coroutine that waits for a job: its frame ends, the job stops.
class StopOnExit {
 public:
  explicit StopOnExit(StopRequest stop) : stop_(std::move(stop)) {}
  ~StopOnExit() { stop_->store(true); }
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;

 private:
  StopRequest stop_;
};

// Installed by a job for its duration, on the thread that runs it (the GIL
// held). Jobs may nest; the innermost is the one in force.
class WorkerYield {
 public:
  explicit WorkerYield(StopRequest stop)
      : stop_(std::move(stop)), last_(std::chrono::steady_clock::now()), outer_(current()) {
    current() = this;
  }
  ~WorkerYield() { current() = outer_; }
  WorkerYield(const WorkerYield&) = delete;
  WorkerYield& operator=(const WorkerYield&) = delete;

  // The stop request checked, and the GIL offered when the last offer is
  // older than the slice. Does nothing on a thread without a job.
  static void point() {
    WorkerYield* self = current();
    if (self == nullptr) return;
    if (self->stop_->load(std::memory_order_relaxed)) stopped();
    if (++self->calls_ % 64 != 0) return;
    auto now = std::chrono::steady_clock::now();
    if (now - self->last_ < kSlice) return;
    PyThreadState* state = PyEval_SaveThread();
    std::this_thread::sleep_for(kPause);
    PyEval_RestoreThread(state);
    self->last_ = std::chrono::steady_clock::now();
    if (self->stop_->load(std::memory_order_relaxed)) stopped();
  }

 private:
  static constexpr std::chrono::milliseconds kSlice{4};
  static constexpr std::chrono::microseconds kPause{50};

  static WorkerYield*& current() {
    thread_local WorkerYield* job = nullptr;
    return job;
  }
  [[noreturn]] static void stopped() {
    PyErr_SetString(py::module_::import("asyncio").attr("CancelledError").ptr(),
                    "the work was stopped");
    throw py::error_already_set();
  }

  StopRequest stop_;
  std::chrono::steady_clock::time_point last_;
  unsigned calls_ = 0;
  WorkerYield* outer_;
};

inline void worker_yield() { WorkerYield::point(); }

}  // namespace pyhost
