// pyhost collector: holding the cyclic garbage collector off while a step
// builds many objects at once (a reader's records, a scan's executions).
// Each allocation may start a collection that walks everything alive,
// including what the step has just built, so a large build does quadratic
// work. The pause is process-wide for the duration of the step; the
// collector's earlier state comes back on every way out.
#pragma once

#include <Python.h>

namespace pyhost {

class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable()) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  int was_enabled_;
};

}  // namespace pyhost
