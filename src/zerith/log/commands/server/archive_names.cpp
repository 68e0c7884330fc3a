// The name an archive goes by on the page: its zip's file name, for runs
// whose results document names no job (an xUnit run without a suite name).
#include "content.h"

#include <filesystem>

namespace zerith::server::content {

void add_archive_name(const py::object& archives, const py::object& entry) {
  py::object archive = archives.attr("archive_index").attr("get")(pyhost::get(entry, "result_id"));
  if (archive.is_none()) return;
  std::string file = py::str(archive.attr("file"));
  pyhost::put(entry, py::str("archive_name"), py::str(std::filesystem::path(file).filename().string()));
}

}  // namespace zerith::server::content
