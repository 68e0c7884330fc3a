// pyhost collector: pausing the interpreter's cyclic garbage collector
// around a bulk build. A build that makes hundreds of thousands of container
// objects that all survive it (a results document, its records) sets off
// collection after collection, each walking everything made so far and
// finding nothing to free; paused, the build runs in a fraction of the time.
#pragma once

#include <Python.h>

namespace pyhost {

// The collector stays off while this lives, then returns to the state it
// was in (a host that turned it off keeps it off).
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace pyhost
