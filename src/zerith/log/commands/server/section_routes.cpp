// A section's record and how its test ended.
#include "routes.h"

#include "content.h"
#include "json.h"

#include <string>
#include <utility>

namespace zerith::server {

using pyhost::Globals;

// One section's record, as the archive's reader holds it (a script's own
// section with its script beside it).
pyhost::Coro section_record(Globals g, py::object self, py::object request) {
  py::object finding = pyhost::to_python(section_of(g, self, request));
  py::object section = co_await pyhost::await(std::move(finding));
  co_return json_response(g, self, content::section_record(section));
}

// What the archive's document says of how a section's test ended (for an
// xUnit test case), {"outcome": null} when it says nothing.
pyhost::Coro section_outcome(Globals g, py::object self, py::object request) {
  py::object finding = pyhost::to_python(section_of(g, self, request));
  py::object section = co_await pyhost::await(std::move(finding));
  py::object answer;
  try {
    py::object reading = pyhost::to_python(content::section_outcome(section));
    answer = co_await pyhost::await(std::move(reading));
  } catch (py::error_already_set& e) {
    unreadable(g, self, request, e, "outcome");
  }
  co_return json_response(g, self, answer);
}

}  // namespace zerith::server
