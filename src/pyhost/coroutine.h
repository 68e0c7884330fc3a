// pyhost coroutines: C++20 coroutines whose Python face is a coroutine object.
//
// A function returning pyhost::Coro is a C++ coroutine. Called from Python it
// gives an object with send/throw/close/__await__ that is registered as a
// collections.abc.Coroutine, so `await`, asyncio.gather, create_task and run
// all take it. Inside, `co_await pyhost::await(obj)` waits for any Python
// awaitable and gives its result; exceptions come out of it as
// py::error_already_set (CancelledError too) and leave the coroutine
// unchanged unless the body catches them.
//
// Rules for bodies: build what you await into a named local first and await
// that (`py::object x = f(); v = co_await pyhost::await(std::move(x));`):
// GCC 12 destroys some temporaries of a co_await operand twice (seen with
// `co_return co_await pool.run(py::cpp_function(...))`, a double free).
// Take parameters by value (the frame keeps them alive
// exactly as long as the coroutine lives). A lambda coroutine must not read
// its captures after its first suspension: they live in the function object,
// which a host may delete or replace while the coroutine waits; pass what the
// body needs as parameters. The cyclic garbage collector sees the Python
// objects among a frame's parameters, not its locals: a cycle through a local
// is never freed. Clean-up belongs in destructors: they run on return, on
// error, on throw() and on close(), and when an unfinished coroutine is
// dropped.
#pragma once

#include <pybind11/pybind11.h>

#include <coroutine>
#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

#include "pyhost/classes.h"

namespace pyhost {
namespace py = pybind11;

class Coro {
 public:
  struct promise_type {
    py::object result;           // the value of co_return
    std::exception_ptr error;    // what escaped the body
    py::object inner;            // the iterator of the awaitable being awaited
    py::object resume_value;     // what the awaited iterator returned
    std::exception_ptr resume_error;  // what it raised
    // The frame's own copies of its Python parameters: the references that
    // the cyclic garbage collector is shown (a coroutine stored on the
    // object it works on is a cycle through them).
    std::vector<const py::object*> held;

    // The compiler hands the promise the frame's parameter copies.
    template <typename... Args>
    explicit promise_type(Args&... args) {
      (hold(args), ...);
    }
    // Frames remember their extent, so that the promise knows which of the
    // arguments it is given live inside the frame (a reference parameter
    // names something the frame does not own).
    static void* operator new(std::size_t size);
    static void operator delete(void* frame, std::size_t size) noexcept;

    Coro get_return_object() {
      return Coro(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(py::object value) { result = std::move(value); }
    void unhandled_exception() { error = std::current_exception(); }

   private:
    bool in_frame(const void* address, std::size_t size) const;
    template <typename A>
    void hold(A& arg) {
      if constexpr (std::is_base_of_v<py::object, std::remove_cv_t<A>>) {
        if (in_frame(&arg, sizeof(A))) held.push_back(&arg);
      }
    }
  };
  using handle_type = std::coroutine_handle<promise_type>;

  explicit Coro(handle_type h) : h_(h) {}
  Coro(Coro&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Coro(const Coro&) = delete;
  Coro& operator=(const Coro&) = delete;
  ~Coro() {
    if (h_) h_.destroy();
  }
  // Hands the frame over to a Python coroutine object.
  handle_type release() { return std::exchange(h_, {}); }

 private:
  handle_type h_;
};

// co_await pyhost::await(x): waits for the Python awaitable x.
struct Await {
  explicit Await(py::object a) : awaitable(std::move(a)) {}
  py::object awaitable;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(Coro::handle_type h);
  py::object await_resume();

 private:
  Coro::promise_type* promise_ = nullptr;
};
inline Await await(py::object awaitable) { return Await(std::move(awaitable)); }

// What escaped C++ code, as the Python error it stands for: an
// error_already_set stays itself, pybind11's and standard exceptions become
// the Python exceptions that a bound function would raise for them.
py::error_already_set as_python_error(std::exception_ptr error);

// The Python coroutine object for a frame; `name` and `qualname` show in its repr.
py::object to_python(Coro coro, const char* name = "coroutine", const char* qualname = nullptr);

// Wraps a callable that returns a coroutine object so that it tests as a
// coroutine function (asyncio.iscoroutinefunction; inspect's too where the
// interpreter offers markcoroutinefunction), bound or not: it binds like a
// method when set on a class.
py::object coroutine_function(py::object impl, const char* name, const char* qualname,
                              py::handle module_name, const char* doc = nullptr);

// A coroutine method on a class: `f(self, ...)` returns Coro.
template <typename F, typename... Extra>
ClassBuilder& def_coroutine(ClassBuilder& cls, const char* name, F&& f, const Extra&... extra) {
  std::string qualname = cls.qualname() + "." + name;
  py::cpp_function impl(std::forward<F>(f), py::name(name), extra...);
  return cls.attr(name, coroutine_function(impl, name, qualname.c_str(),
                                           cls.module().attr("__name__"), nullptr));
}

}  // namespace pyhost

namespace pybind11::detail {
// Returning pyhost::Coro from a bound function gives Python a coroutine object.
template <>
struct type_caster<pyhost::Coro> {
  PYBIND11_TYPE_CASTER(pyhost::Coro, const_name("Coroutine"));
  type_caster() : value(pyhost::Coro::handle_type{}) {}
  bool load(handle, bool) { return false; }
  static handle cast(pyhost::Coro&& src, return_value_policy, handle) {
    return pyhost::to_python(std::move(src)).release();
  }
};
}  // namespace pybind11::detail
