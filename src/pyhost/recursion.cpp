// pyhost recursion limits: nesting counted against sys.getrecursionlimit()
// and the C stack that is left.
//
// Python 3.12 and later count C-level recursion against a fixed limit of
// their own instead of sys.getrecursionlimit(), and that limit does not know
// what a level costs: a C++ tree walk takes a few KB of stack per level, many
// times that under AddressSanitizer, and an 8 MB stack runs out long before
// 3.13's 10,000 levels. So the count is kept here, and the stack itself is
// checked against the thread's bounds.
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "pyhost/ops.h"

namespace pyhost {
namespace {

// What must stay free below the deepest level: room for the error's way out
// and for the Python code that a level calls. An eighth of the stack, within
// bounds that suit both small thread stacks and the usual 8 MB.
constexpr std::size_t min_reserve = 64 * 1024;
constexpr std::size_t max_reserve = 1024 * 1024;

struct ThreadStack {
  bool known = false;
  std::uintptr_t lowest_usable = 0;  // 0: the bounds could not be read
};

thread_local int depth = 0;
thread_local ThreadStack stack;

std::uintptr_t lowest_usable_address() {
  if (!stack.known) {
    stack.known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* base = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &base, &size) == 0 && base && size) {
        std::size_t reserve = std::clamp(size / 8, std::min(min_reserve, size / 2), max_reserve);
        stack.lowest_usable = reinterpret_cast<std::uintptr_t>(base) + reserve;
      }
      pthread_attr_destroy(&attr);
    }
  }
  return stack.lowest_usable;
}

bool stack_nearly_full() {
  // The frame address, not a local's: under AddressSanitizer locals may live
  // on a separate heap stack.
  auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here < lowest_usable_address();
}

}  // namespace

bool enter_recursion(const char* where) {
  // The interpreter's own count too: on 3.11 it holds the Python frames
  // around us as well.
  if (Py_EnterRecursiveCall(where)) return false;
  if (depth >= Py_GetRecursionLimit() || stack_nearly_full()) {
    Py_LeaveRecursiveCall();
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return false;
  }
  ++depth;
  return true;
}

void leave_recursion() {
  --depth;
  Py_LeaveRecursiveCall();
}

}  // namespace pyhost
