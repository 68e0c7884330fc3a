// pyhost collector: holding the cyclic garbage collector off while a step
// builds many objects at once (a reader's records, a scan's executions).
// Each allocation may start a collection that walks everything alive,
// including what the step has just built, so a large build does quadratic
// work. The pause is process-wide for the duration of the step; the
// collector's earlier state comes back on every way out.
#pragma once

#include <pybind11/pybind11.h>

namespace pyhost {

//
// Pauses overlap (several readers load at once on worker threads while the
// loop builds the records of another): the collector comes back when the
// last of them ends, not when the first does. Made and ended with the
// interpreter lock held, which guards the count.
class CollectorPause {
 public:
  CollectorPause() {
    if (depth()++ == 0) resume() = PyGC_Disable();
  }
  ~CollectorPause() {
    if (--depth() == 0 && resume()) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  static int& depth() {
    static int pauses = 0;
    return pauses;
  }
  // Whether the collector was on when the first pause began.
  static int& resume() {
    static int was_enabled = 0;
    return was_enabled;
  }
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
