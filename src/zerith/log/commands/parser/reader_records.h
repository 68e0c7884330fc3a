// What the readers without a fast path of their own write alike into their
// section records and job information: the reader's running section number,
// a record's ancestors, zeroed counters and the values the archive object
// handed to the reader.
#pragma once

#include <initializer_list>

#include "pyhost/pyhost.h"

namespace zerith::reader_records {

namespace py = pybind11;

// Adds 1 to the reader's `_sequence_number` and writes the new value as the
// record's `sequence_number` and its decimal text as the record's `id`.
inline void take_section_number(const py::object& reader, const py::dict& record) {
  static PyObject* counter = pyhost::intern("_sequence_number");
  static PyObject* sequence_number = pyhost::intern("sequence_number");
  static PyObject* id = pyhost::intern("id");
  py::object next = pyhost::getattr(reader, counter) + py::int_(1);
  pyhost::setattr(reader, counter, next);
  pyhost::put(record, sequence_number, next);
  pyhost::put(record, id, pyhost::as_str(next));
}

// record["parents"] + [record["sequence_number"]], a new list.
inline py::list lineage(const py::handle& record) {
  py::list parents;
  pyhost::extend(parents, pyhost::item(record, "parents"));
  pyhost::append(parents, pyhost::item(record, "sequence_number"));
  return parents;
}

// A new mapping of the given counters, each 0, in the given order.
inline py::dict zero_counters(std::initializer_list<const char*> names) {
  py::dict counters;
  for (const char* name : names) counters[name] = 0;
  return counters;
}

// The origin of the run as the archive object gave it to the reader.
inline void put_origin(py::dict& meta, const py::object& reader) {
  for (const char* name : {"related_id", "component", "branch", "created_by"}) {
    meta[name] = reader.attr(name);
  }
}

}  // namespace zerith::reader_records
