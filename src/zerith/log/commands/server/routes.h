// The routes of the viewer's server: the handlers of the page's requests
// and what they share to find the archive and section a request names.
// module.cpp binds the handlers to the routes; content.h holds what they
// read beyond the reader's records.
#pragma once

#include "pyhost/pyhost.h"

#include <string>

namespace zerith::server {

namespace py = pybind11;

// --- finding what a request names (lookup.cpp) ------------------------------

// A path parameter of the request's route.
std::string match(const py::object& request, const char* name);

// An integer of a record as a 64-bit one: ValueError (an unreadable
// archive) when it does not fit.
long long record_int(const py::object& value, const char* what);

// Why reading `reading` ("its results", "the section's log", ...) failed
// with `e`: the exception's text, or, where it has none (a bare `assert`, an
// exception raised without arguments), its type and what was being read, so
// that no failure is shown without a reason.
std::string failure_reason(py::error_already_set& e, const std::string& reading);

// Raises the answer to a failure to read what an archive holds: 422 with
// the reason ("The <what> of section <id> of archive <id> could not be read:
// <reason>"), the server going on; HTTP errors and anything that is no
// error (a cancelled request) pass as they are. Called in a handler of the
// failure.
[[noreturn]] void unreadable(const pyhost::Globals& g, const py::object& self, const py::object& request,
                             py::error_already_set& e, const char* what = "log");

// The parsed reader of an indexed archive; 404 for an id the index does not
// hold. The archive object keeps its reader while its zip is unchanged, so a
// request for a section or a page does not parse the results document again.
// A parse that fails is the caller's to show (as an errored archive).
pyhost::Coro reader_of(pyhost::Globals g, py::object self, std::string result_id);

// The section view of an archive's section; 404 for an unknown one.
pyhost::Coro section_of(pyhost::Globals g, py::object self, py::object request);

// Whether the section is one of a Robot archive (its log is its messages).
bool robot_section(const py::object& section);

// A section whose record names no log file (an xUnit test case, say) has
// no log; a Robot section's log is its messages.
bool has_log(const py::object& section);

// --- handlers, each a coroutine (self, request) ------------------------------

// archive_routes.cpp: the archive list and one archive's overview.
pyhost::Coro results_list(pyhost::Globals g, py::object self, py::object request);
pyhost::Coro archive_overview(pyhost::Globals g, py::object self, py::object request);

// section_routes.cpp: a section's record and its test's outcome.
pyhost::Coro section_record(pyhost::Globals g, py::object self, py::object request);
pyhost::Coro section_outcome(pyhost::Globals g, py::object self, py::object request);

// log_routes.cpp: a page of a section's log.
pyhost::Coro section_log(pyhost::Globals g, py::object self, py::object request);

// execution_routes.cpp: a section's device command executions, listed and
// one by one.
pyhost::Coro section_executions(pyhost::Globals g, py::object self, py::object request);
pyhost::Coro section_execution(pyhost::Globals g, py::object self, py::object request);

// page_routes.cpp: the viewer page and what it needs to start.
pyhost::Coro page(pyhost::Globals g, py::object self, py::object request);
pyhost::Coro viewer_info(pyhost::Globals g, py::object self, py::object request);

}  // namespace zerith::server
