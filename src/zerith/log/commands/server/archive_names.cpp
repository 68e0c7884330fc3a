// The name an archive goes by on the page: its zip's file name, for runs
// whose results document names no job (an xUnit run without a suite name).
#include "content.h"

namespace zerith::server::content {

void add_archive_name(const py::object& archives, const py::object& entry) {
  py::object archive = archives.attr("archive_index").attr("get")(pyhost::get(entry, "result_id"));
  if (archive.is_none()) return;
  py::object name = py::module_::import("os.path").attr("basename")(py::str(archive.attr("file")));
  pyhost::put(entry, py::str("archive_name"), name);
}

}  // namespace zerith::server::content
