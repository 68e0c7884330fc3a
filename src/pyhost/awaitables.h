// pyhost awaitables: Python's asynchronous protocols from C++ coroutines:
// `async with`, `async for` and executors that are shut down like `with pool:`.
//
// C++ cannot await in a destructor, so an asynchronous exit (__aexit__) is not
// RAII: async_with runs a body coroutine between __aenter__ and __aexit__ and
// hands __aexit__ the error, as Python's statement does. An executor's
// shutdown is synchronous, so ExecutorScope is plain RAII.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "pyhost/coroutine.h"
#include "pyhost/fast.h"
#include "pyhost/ops.h"

namespace pyhost {
namespace py = pybind11;

// `async with manager as value: return body(value)`. The result is the body's;
// when the body fails, __aexit__ gets the error and may suppress it (the
// result is then None). throw() and close() reach the body first and then
// __aexit__, like any error.
Coro async_with(py::object manager, std::function<Coro(py::object)> body);

// `aiter(iterable)`: the asynchronous iterator of an asynchronous iterable.
py::object aiter(py::handle iterable);

// co_await pyhost::anext(it): the next item, or nothing once the iterator is
// exhausted (StopAsyncIteration). Other errors propagate.
struct AsyncNext {
  explicit AsyncNext(py::object awaitable) : inner(std::move(awaitable)) {}
  Await inner;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(Coro::handle_type h) { return inner.await_suspend(h); }
  std::optional<py::object> await_resume();
};
AsyncNext anext(py::handle iterator);

// An executor owned like `with executor:` in Python: shut down when the
// scope ends, whichever way a coroutine leaves it (return, error, throw(),
// close(), or its frame being dropped). A scope left normally waits for the
// (idle) workers, as the statement does; a scope left by an error or a
// cancellation with a job still going must not block the event loop: jobs
// not started are cancelled and a running one finishes in the background.
class ExecutorScope {
 public:
  explicit ExecutorScope(py::object executor)
      : executor_(std::move(executor)), errors_(std::uncaught_exceptions()) {}
  ExecutorScope(const ExecutorScope&) = delete;
  ExecutorScope& operator=(const ExecutorScope&) = delete;
  ~ExecutorScope();

  const py::object& get() const { return executor_; }
  // co_await scope.run(fn): fn() on the executor, wrapped for the running
  // loop as run_in_executor does, without blocking the loop.
  Await run(py::object fn);

 private:
  bool jobs_running() const;

  py::object executor_;
  int errors_;       // exceptions in flight when the scope began
  py::list jobs_;    // weak references to the jobs that run() submitted
};

// A fresh concurrent.futures.ThreadPoolExecutor() with its default workers.
ExecutorScope thread_pool();

// A lock the coroutine takes turns by (an asyncio.Lock, or None: no turn to
// wait for), acquired, then released whichever way the coroutine leaves the
// scope of its LockHeld:
//     pyhost::Acquire entering(lock);
//     co_await entering;
//     pyhost::LockHeld held(lock);
struct Acquire {
  explicit Acquire(const py::object& lock) {
    if (!lock.is_none()) inner.emplace(lock.attr("acquire")());
  }
  std::optional<Await> inner;

  bool await_ready() const noexcept { return !inner; }
  bool await_suspend(Coro::handle_type h) { return inner->await_suspend(h); }
  void await_resume() {
    if (inner) inner->await_resume();
  }
};

// turn_of(owner, "name", args...) is owner.name(args...) where the owner has
// that method (an object that takes turns by a lock), else None.
template <typename... Args>
py::object turn_of(const py::object& owner, const char* method, Args&&... args) {
  py::object get = optional_attr(owner, method);
  return get ? get(std::forward<Args>(args)...) : py::object(py::none());
}

class LockHeld {
 public:
  explicit LockHeld(py::object lock) : lock_(std::move(lock)) {}
  LockHeld(const LockHeld&) = delete;
  LockHeld& operator=(const LockHeld&) = delete;
  ~LockHeld() {
    if (!lock_.is_none()) ignoring_errors([this] { lock_.attr("release")(); });
  }

 private:
  py::object lock_;
};

// Inline so that the bridge library needs no further source file.

inline Coro async_with(py::object manager, std::function<Coro(py::object)> body) {
  // Looked up on the type, as the statement does.
  py::object type = py::type::of(manager);
  py::object aexit = type.attr("__aexit__");
  py::object entering = type.attr("__aenter__")(manager);
  py::object value = co_await await(std::move(entering));
  py::object result;
  std::optional<py::error_already_set> failed;
  try {
    py::object running = to_python(body(std::move(value)));
    result = co_await await(std::move(running));
  } catch (...) {
    failed = as_python_error(std::current_exception());
  }
  if (failed) {
    // An error raised from C++, or thrown in by a task's cancel(), may have no
    // traceback: __aexit__ then gets None for it, as from the statement.
    py::object error = failed->value();
    py::object exiting = aexit(manager, py::type::of(error), error, error.attr("__traceback__"));
    py::object suppress = co_await await(std::move(exiting));
    if (!py::bool_(suppress)) throw std::move(*failed);
    co_return py::none();
  }
  py::object exiting = aexit(manager, py::none(), py::none(), py::none());
  co_await await(std::move(exiting));
  co_return result;
}

inline py::object aiter(py::handle iterable) {
  return py::type::of(iterable).attr("__aiter__")(iterable);
}

inline std::optional<py::object> AsyncNext::await_resume() {
  try {
    return inner.await_resume();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_StopAsyncIteration)) return std::nullopt;
    throw;
  }
}

inline AsyncNext anext(py::handle iterator) {
  return AsyncNext(py::type::of(iterator).attr("__anext__")(iterator));
}

inline bool ExecutorScope::jobs_running() const {
  for (auto ref : jobs_) {
    py::object job = ref();
    if (!job.is_none() && !truthy(job.attr("done")())) return true;
  }
  return false;
}

inline ExecutorScope::~ExecutorScope() {
  if (!executor_) return;
  // Runs while an error may be on its way out of the frame.
  cleanup_step("shutting down an executor", [this] {
    // Jobs submitted by run() tell whether one is still going; for an
    // executor used directly, leaving on an error is taken to mean that one
    // may be.
    bool wait = jobs_.empty() ? std::uncaught_exceptions() <= errors_ : !jobs_running();
    executor_.attr("shutdown")(py::arg("wait") = wait, py::arg("cancel_futures") = !wait);
  });
}

inline Await ExecutorScope::run(py::object fn) {
  auto asyncio = py::module_::import("asyncio");
  py::object loop = asyncio.attr("get_running_loop")();
  py::object job = executor_.attr("submit")(std::move(fn));
  // Only weakly held: a finished job's result must not live as long as the
  // scope.
  jobs_.append(py::module_::import("weakref").attr("ref")(job));
  return await(asyncio.attr("wrap_future")(job, py::arg("loop") = loop));
}

inline ExecutorScope thread_pool() {
  return ExecutorScope(py::module_::import("concurrent.futures").attr("ThreadPoolExecutor")());
}

}  // namespace pyhost
