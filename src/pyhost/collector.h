// pyhost collector: holding the cyclic garbage collector off while a step
// builds many objects at once (a reader's records, a scan's executions).
// Each allocation may start a collection that walks everything alive,
// including what the step has just built, so a large build does quadratic
// work. The pause is process-wide for the duration of the step; the
// collector's earlier state comes back on every way out.
#pragma once

#include <pybind11/pybind11.h>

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

// What a step built with the collector paused and keeps (a reader's records
// and section index) sits in the collector's youngest generation, and the
// first young collection after the pause would walk every object of it (and
// the next ones again, generation by generation). gc.freeze() followed by
// gc.unfreeze() moves every tracked object to the oldest generation without
// walking any; they are examined at the next full collection, as anything old
// is. Process-wide; left alone when the host keeps objects frozen on purpose.
inline void settle_as_old() {
  namespace py = pybind11;
  py::object gc = py::module_::import("gc");
  if (py::int_(gc.attr("get_freeze_count")()).cast<Py_ssize_t>() != 0) return;
  gc.attr("freeze")();
  gc.attr("unfreeze")();
}

}  // namespace pyhost
