// The archive list and one archive's overview with its scripts.
#include "routes.h"

#include "content.h"
#include "json.h"
#include "paging.h"

#include <string>
#include <utility>

namespace zerith::server {

using pyhost::Globals;

pyhost::Coro results_list(Globals g, py::object self, py::object request) {
  long long offset = query_count(g, self, request, "offset", 0);
  long long limit = page_limit(g, self, request, kArchivesPage);
  py::object getting = self.attr("archives").attr("get_archives")(py::arg("offset") = offset,
                                                                  py::arg("limit") = limit);
  py::object page = co_await pyhost::await(std::move(getting));
  for (auto entry : pyhost::get(page, "results", py::list())) {
    content::add_archive_name(self.attr("archives"), py::reinterpret_borrow<py::object>(entry));
  }
  co_return json_response(g, self, page);
}

// One archive: its overview (as on the list page) with its scripts, whose
// sections the page shows as a tree. An archive that cannot be read answers
// as the list shows it: errored, with the reason (its sections' routes
// answer 422 with it).
pyhost::Coro archive_overview(Globals g, py::object self, py::object request) {
  std::string result_id = match(request, "result_id");
  py::object reader;
  try {
    py::object finding = pyhost::to_python(reader_of(g, self, result_id));
    reader = co_await pyhost::await(std::move(finding));
  } catch (py::error_already_set& e) {
    if (!e.matches(g["web"].attr("HTTPUnprocessableEntity"))) throw;
    py::object reason = g["json"].attr("loads")(e.value().attr("text"))[py::str("error")];
    g["logger"].attr("warning")("%s", reason);
    py::dict errored;
    errored["result_id"] = result_id;
    errored["status"] = "errored";
    errored["error"] = reason;
    content::add_archive_name(self.attr("archives"), errored);
    co_return json_response(g, self, errored);
  }
  py::object overview = reader.attr("get_overview")();
  pyhost::put(overview, py::str("result_id"), py::str(result_id));
  pyhost::put(overview, py::str("status"), py::str("completed"));
  py::object scripts;
  try {
    // Pytest names a test by its function alone: the class tells apart the
    // cases of one name.
    py::object classing = pyhost::to_python(content::classed_scripts(reader));
    scripts = co_await pyhost::await(std::move(classing));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    std::string message = "The test classes of archive " + result_id +
                          " could not be read: " + failure_reason(e, "its xUnit document");
    g["logger"].attr("warning")("%s", message);
    scripts = reader.attr("scripts");
    if (scripts.is_none()) scripts = py::list();
  }
  pyhost::put(overview, py::str("scripts"), scripts);
  content::add_archive_name(self.attr("archives"), overview);
  co_return json_response(g, self, overview);
}

}  // namespace zerith::server
