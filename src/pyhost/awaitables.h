// pyhost awaitables: Python's asynchronous protocols from C++ coroutines:
// `async with`, `async for` and executors that are shut down like `with pool:`.
//
// C++ cannot await in a destructor, so an asynchronous exit (__aexit__) is not
// RAII: async_with runs a body coroutine between __aenter__ and __aexit__ and
// hands __aexit__ the error, as Python's statement does. An executor's
// shutdown is synchronous, so ExecutorScope is plain RAII.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <utility>

#include "pyhost/coroutine.h"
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

// An executor owned like `with executor:` in Python: shut down, waiting for
// its workers, when the scope ends, whichever way a coroutine leaves it
// (return, error, throw(), close(), or its frame being dropped).
class ExecutorScope {
 public:
  explicit ExecutorScope(py::object executor) : executor_(std::move(executor)) {}
  ExecutorScope(const ExecutorScope&) = delete;
  ExecutorScope& operator=(const ExecutorScope&) = delete;
  ~ExecutorScope();

  const py::object& get() const { return executor_; }
  // co_await scope.run(fn): fn() on the executor through the running loop's
  // run_in_executor, without blocking the loop.
  Await run(py::object fn) const;

 private:
  py::object executor_;
};

// A fresh concurrent.futures.ThreadPoolExecutor() with its default workers.
ExecutorScope thread_pool();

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
    py::object exiting = aexit(manager, failed->type(), failed->value(), failed->trace());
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

inline ExecutorScope::~ExecutorScope() {
  if (!executor_) return;
  // Runs while an error may be on its way out of the frame.
  cleanup_step("shutting down an executor", [this] { executor_.attr("shutdown")(); });
}

inline Await ExecutorScope::run(py::object fn) const {
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  return await(loop.attr("run_in_executor")(executor_, std::move(fn)));
}

inline ExecutorScope thread_pool() {
  return ExecutorScope(py::module_::import("concurrent.futures").attr("ThreadPoolExecutor")());
}

}  // namespace pyhost
