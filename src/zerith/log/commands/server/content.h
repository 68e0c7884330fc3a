// What the server base answers about a section's content beyond its log
// bytes: a test case's outcome as the archive's own document records it, a
// Robot section's messages a page at a time, the script a script's own
// section stands for, and the file name an archive is listed under. The
// route handlers (*_routes.cpp) find the section, check the request and turn
// failures into error answers; these pieces read.
#pragma once

#include "pyhost/pyhost.h"

namespace zerith::server::content {

namespace py = pybind11;

// A section view's record as its route answers it: for a script's own
// section (the first record of a script), a copy that adds `script`, that
// script's {"meta", "summary"}, which name and judge it on the overview where
// its record does not (an xUnit suite's); every other record as it is.
py::object section_record(const py::object& section);

// Each text of an outcome is cut to this many bytes (UTF-8).
constexpr long long kMaxOutcomeText = 256 * 1024;

// {"outcome": ...} for a section view: for a test case of an xUnit archive,
// its outcome element and captured output read from the archive's xunit.xml
// (parsed on a worker thread once per reader and kept on it); None for every
// other section. A document that cannot be read raises.
pyhost::Coro section_outcome(py::object section);

// The reader's scripts for an overview. For an xUnit archive, copies whose
// test case records carry `classname` where the document gives one, from
// the read section_outcome keeps (the reader's records are left as read); a
// document that cannot be read raises. Other readers' scripts as they are.
pyhost::Coro classed_scripts(py::object reader);

// One page of a Robot section's messages: {"unit": "messages", "offset",
// "limit", "total", "more", "next_offset", "messages": [{"time", "level",
// "text"}, ...]}.
pyhost::Coro robot_messages(py::object section, long long offset, long long limit);

// Adds `archive_name`, the file name of the archive's zip (no directory), to
// an archive overview or list entry whose `result_id` the index holds.
void add_archive_name(const py::object& archives, const py::object& entry);

}  // namespace zerith::server::content
