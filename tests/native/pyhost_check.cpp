// _pyhost_check: a test-only module that drives the pyhost coroutine bridge,
// class builder, value operations and line reader from the tests in
// tests/test_pyhost.py.
#include "pyhost/pyhost.h"

#include <alloca.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <functional>
#include <string>
#include <string_view>

namespace {

namespace py = pybind11;

// Calls `callback` when the frame that holds it is destroyed.
struct OnExit {
  py::object callback;
  ~OnExit() {
    if (callback && !callback.is_none()) callback();
  }
};

// Awaits every awaitable in turn, collecting the results. The list is read
// afresh after each await, as a Python for loop reads it: it may change while
// the coroutine waits.
pyhost::Coro await_all(py::list awaitables, py::object on_exit) {
  OnExit guard{std::move(on_exit)};
  py::list results;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(awaitables.ptr()); ++i) {
    py::object item = pyhost::borrow(PyList_GET_ITEM(awaitables.ptr(), i));
    py::object result = co_await pyhost::await(std::move(item));
    results.append(result);
  }
  co_return results;
}

// Awaits a chain of `depth` coroutines of its own, each awaiting the next;
// gives the depth reached.
pyhost::Coro chain(int depth) {
  if (depth == 0) co_return py::int_(0);
  py::object next = pyhost::to_python(chain(depth - 1), "chain");
  py::object reached = co_await pyhost::await(std::move(next));
  co_return reached + py::int_(1);
}

// A body that lets StopIteration escape after awaiting `awaitable`.
pyhost::Coro raise_stop_iteration(py::object awaitable) {
  co_await pyhost::await(std::move(awaitable));
  PyErr_SetString(PyExc_StopIteration, "escaped");
  throw py::error_already_set();
}

// Awaits `awaitable`; on a Python error returns the error's type name instead.
pyhost::Coro catch_error(py::object awaitable) {
  try {
    co_return co_await pyhost::await(std::move(awaitable));
  } catch (py::error_already_set& e) {
    co_return py::str(e.type().attr("__name__"));
  }
}

pyhost::Coro raise_value_error(py::object message) {
  throw py::value_error(py::str(message).cast<std::string>());
  co_return py::none();
}

// `async with manager as value:` awaiting `awaitable` inside; returns
// [value, what the awaitable gave].
pyhost::Coro with_body(py::object value, py::object awaitable) {
  py::object inner = co_await pyhost::await(std::move(awaitable));
  co_return py::make_tuple(value, inner);
}

pyhost::Coro with_manager(py::object manager, py::object awaitable) {
  py::object running = pyhost::to_python(pyhost::async_with(
      std::move(manager), [awaitable](py::object value) { return with_body(value, awaitable); }));
  py::object result = co_await pyhost::await(std::move(running));
  co_return result;
}

// `async for item in iterable`, collecting the items.
pyhost::Coro collect(py::object iterable) {
  py::list items;
  py::object it = pyhost::aiter(iterable);
  while (auto item = co_await pyhost::anext(it)) items.append(*item);
  co_return items;
}

// Runs fn() on `executor` inside an ExecutorScope; `then` (when given) is
// awaited afterwards, still inside the scope.
pyhost::Coro run_in_pool(py::object executor, py::object fn, py::object then) {
  pyhost::ExecutorScope pool(std::move(executor));
  py::object result = co_await pool.run(std::move(fn));
  if (!then.is_none()) co_await pyhost::await(std::move(then));
  co_return result;
}

// Takes its turn by `lock` (None: no turn), then awaits `body` holding it.
pyhost::Coro in_turn(py::object lock, py::object body) {
  pyhost::Acquire entering(lock);
  co_await entering;
  pyhost::LockHeld held(lock);
  py::object result = co_await pyhost::await(std::move(body));
  co_return result;
}

// The value operations, each under the name of the Python it stands for.
// The line reader over a file: every line it gives, (text, size, newline),
// each kept to `keep` bytes. In a `growing` file, on_wait(read_to) is called
// whenever no whole line is there (it may write more; false ends the read),
// and the bytes left after the last line break are then the last line.
py::list read_lines(const std::string& path, long long start, long long end, bool growing,
                    size_t keep, py::object on_wait) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw py::value_error("cannot open " + path);
  pyhost::LineReader reader(fd, start, end, growing);
  py::list out;
  for (;;) {
    pyhost::LineReader::Line line;
    if (reader.next(&line, keep)) {
      out.append(py::make_tuple(py::bytes(line.text), line.size, line.newline));
      continue;
    }
    if (!growing || on_wait.is_none() || !py::bool_(on_wait(reader.read_to()))) break;
  }
  pyhost::LineReader::Line rest;
  if (growing && reader.last(&rest, keep)) {
    out.append(py::make_tuple(py::bytes(rest.text), rest.size, rest.newline));
  }
  ::close(fd);
  return out;
}

void define_lines(py::module_& m) {
  m.def("utf8_cut", [](py::bytes text, size_t most) {
    return pyhost::utf8_cut(std::string_view(text), most);
  });
  m.def("utf8_char_start", [](py::bytes text, size_t i) {
    return pyhost::utf8_char_start(std::string_view(text), i);
  });
  m.def("utf8_char_size", [](py::bytes text, size_t i) {
    return pyhost::utf8_char_size(std::string_view(text), i);
  });
  m.def("utf8_valid", [](py::bytes text) { return pyhost::utf8_valid(std::string_view(text)); });
  // Every character as the replacing decoder reads it: (code, size in bytes).
  m.def("utf8_decoded", [](py::bytes text) {
    std::string_view bytes(text);
    py::list out;
    for (size_t i = 0; i < bytes.size();) {
      pyhost::Utf8Char c = pyhost::utf8_decode_at(bytes, i);
      out.append(py::make_tuple(static_cast<unsigned long>(c.code), c.size));
      i += c.size;
    }
    return out;
  });
  m.def("read_lines", &read_lines, py::arg("path"), py::arg("start") = 0, py::arg("end") = -1,
        py::arg("growing") = false, py::arg("keep") = static_cast<size_t>(-1),
        py::arg("on_wait") = py::none());
}

void define_ops(py::module_& m) {
  m.def("truthy", [](py::object value) { return pyhost::truthy(value); });
  m.def("as_str", [](py::object value) { return pyhost::as_str(value); });
  m.def("get", [](py::object mapping, py::object key) { return pyhost::get(mapping, key); });
  m.def("get_or", [](py::object mapping, py::object key, py::object fallback) {
    return pyhost::get(mapping, key, fallback);
  });
  m.def("item", [](py::object mapping, py::object key) { return pyhost::item(mapping, key); });
  m.def("has", [](py::object container, py::object key) { return pyhost::has(container, key); });
  m.def("put", [](py::object mapping, py::object key, py::object value) {
    pyhost::put(mapping, key, value);
  });
  m.def("pop", [](py::object mapping, py::object key, py::object fallback) {
    return pyhost::pop(mapping, key, fallback);
  });
  m.def("append", [](py::object list, py::object value) { pyhost::append(list, value); });
  m.def("extend", [](py::object list, py::object items) { pyhost::extend(list, items); });
  // Calls fn(entry) for each entry and returns what the calls gave.
  m.def("for_each", [](py::object iterable, py::object fn) {
    py::list seen;
    pyhost::for_each(iterable, [&](const py::object& entry) { seen.append(fn(entry)); });
    return seen;
  });
  // Runs fn() dropping errors of `type`; True when fn returned.
  m.def("ignoring", [](py::object fn, py::object type) {
    bool done = false;
    pyhost::ignoring_errors([&] {
      fn();
      done = true;
    }, type.ptr());
    return done;
  });
  // Nests `depth` guarded levels, each taking `level_bytes` of C stack, then
  // calls fn().
  m.def(
      "nested",
      [](int depth, py::object fn, std::size_t level_bytes) {
        std::function<py::object(int)> level = [&](int left) -> py::object {
          pyhost::RecursionGuard guard(" in a nested check");
          auto* room = static_cast<volatile char*>(alloca(level_bytes + 1));
          room[level_bytes] = 0;
          py::object result = left == 0 ? fn() : level(left - 1);
          return room[level_bytes] == 0 ? result : py::none();
        };
        return level(depth);
      },
      py::arg("depth"), py::arg("fn"), py::arg("level_bytes") = 0);
  m.def("interned", [](const char* text) { return pyhost::interned(text); });
  m.def("optional_attr", [](py::object obj, const char* name) {
    py::object value = pyhost::optional_attr(obj, name);
    return py::make_tuple(static_cast<bool>(value), value ? value : py::none());
  });
  pyhost::Globals g(m);
  m.def("global_or_builtin", [g](const char* name) { return pyhost::global_or_builtin(g, name); });
  m.def("builtin", [](const char* name) { return pyhost::builtin(name); });
  m.attr("open") = py::str("the module's own open");
}

}  // namespace

// Blocks taken from one of the interpreter's domains and given back to the
// other, grown and shrunk across the small-block bound on the way, with a
// pattern checked after every move; calloc's blocks checked for zeros.
// Returns the number of bytes found wrong.
std::size_t cross_domains(int rounds) {
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 48, 255, 511, 512, 513, 1000, 4096};
  std::size_t wrong = 0;
  auto fill = [](unsigned char* block, std::size_t n, unsigned seed) {
    for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<unsigned char>(seed + i * 7);
  };
  auto check = [&](const unsigned char* block, std::size_t n, unsigned seed) {
    for (std::size_t i = 0; i < n; ++i) wrong += block[i] != static_cast<unsigned char>(seed + i * 7);
  };
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t from : sizes) {
      for (std::size_t to : sizes) {
        unsigned seed = static_cast<unsigned>(round * 131 + from + to);
        auto* block = static_cast<unsigned char*>(round % 2 ? PyObject_Malloc(from) : PyMem_Malloc(from));
        if (!block) throw std::bad_alloc();
        fill(block, from, seed);
        auto* moved = static_cast<unsigned char*>(round % 2 ? PyMem_Realloc(block, to) : PyObject_Realloc(block, to));
        if (!moved) throw std::bad_alloc();
        check(moved, std::min(from, to), seed);
        if (round % 2) {
          PyObject_Free(moved);
        } else {
          PyMem_Free(moved);
        }
        auto* zeroed = static_cast<unsigned char*>(round % 2 ? PyMem_Calloc(to ? to : 1, 1) : PyObject_Calloc(1, to));
        if (!zeroed) throw std::bad_alloc();
        for (std::size_t i = 0; i < to; ++i) wrong += zeroed[i] != 0;
        std::memset(zeroed, 0xAB, to);
        if (round % 2) {
          PyObject_Free(zeroed);
        } else {
          PyMem_Free(zeroed);
        }
      }
    }
  }
  return wrong;
}

PYBIND11_MODULE(_pyhost_check, m) {
  pyhost::PlainDocstrings docstrings;
  m.def("await_all", &await_all, py::arg("awaitables"), py::arg("on_exit") = py::none());
  m.def("catch_error", &catch_error);
  m.def("raise_value_error", &raise_value_error);
  m.def("chain", &chain);
  m.def("raise_stop_iteration", &raise_stop_iteration);
  m.def("with_manager", &with_manager);
  m.def("collect", &collect);
  m.def("path_inside", &pyhost::path_inside);
  m.def("run_in_pool", &run_in_pool, py::arg("executor"), py::arg("fn"), py::arg("then") = py::none());
  m.def("in_turn", &in_turn, py::arg("lock"), py::arg("body"));
  define_ops(m);
  define_lines(m);
  m.def("use_own_pools", &pyhost::use_own_pools);
  m.def("pool_figures", []() {
    pyhost::PoolFigures figures = pyhost::pool_figures();
    return py::make_tuple(figures.resident, figures.used);
  });
  m.def("release_pools", &pyhost::release_empty_pools);
  m.def("cross_domains", &cross_domains);

  pyhost::ClassBuilder cls(m, "Doubler", py::make_tuple(py::module_::import("builtins").attr("object")),
                           "Doubles what it awaits.");
  pyhost::def_coroutine(cls, "double", [](py::object self, py::object awaitable) -> pyhost::Coro {
    py::object value = co_await pyhost::await(std::move(awaitable));
    self.attr("last") = value;
    co_return value * py::int_(2);
  });
  cls.finish();

  pyhost::ClassBuilder counter(m, "Counter",
                               py::make_tuple(py::module_::import("builtins").attr("object")));
  counter.def(
      "__init__", [](py::object self, py::object start) { self.attr("value") = start; },
      py::arg("start") = 0, py::doc("Starts counting at `start`."));
  counter.finish();
}
