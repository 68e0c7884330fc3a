// pyhost lock offer: a worker thread that drives Python objects from C++ for
// long (a parser's iterator, say) holds the interpreter lock throughout.
// The interpreter hands the lock to a thread that waits for it only from
// its bytecode loop, at points that some frames (generators resumed inside
// `yield from`) never reach, and a bare release and retake is no hand-over:
// each retake counts as a switch, so the waiting thread never even asks.
// offer() lets the lock go for a moment once `interval` has passed since
// the last offer, so that a waiting thread (an event loop's) takes it and
// waits no longer than it would for Python code.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <thread>

namespace pyhost {

class LockOffer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LockOffer(std::chrono::microseconds interval = std::chrono::milliseconds(5))
      : interval_(interval), since_(Clock::now()) {}

  // Cheap enough to call per item: the clock is read every 256th call.
  void offer() {
    if (++calls_ % 256 != 0 || Clock::now() - since_ < interval_) return;
    {
      pybind11::gil_scoped_release released;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    since_ = Clock::now();
  }

 private:
  std::chrono::microseconds interval_;
  Clock::time_point since_;
  unsigned calls_ = 0;
};

}  // namespace pyhost
