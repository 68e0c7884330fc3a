// The viewer page and what it needs to start.
#include "routes.h"

#include "json.h"

namespace zerith::server {

using pyhost::Globals;

// What the page needs to start: live or static, and the archive to open
// straight away, if any.
pyhost::Coro viewer_info(Globals g, py::object self, py::object) {
  py::dict info;
  bool live = pyhost::truthy(pyhost::optional_attr(self, "runinfo_dir") ? self.attr("runinfo_dir")
                                                                         : py::object(py::none()));
  info["mode"] = live ? "live" : "static";
  py::object open = py::none();
  if (!live && pyhost::truthy(self.attr("latest"))) open = self.attr("res_uuid");
  info["open"] = open;
  co_return json_response(g, self, info);
}

pyhost::Coro page(Globals g, py::object self, py::object) {
  py::object index = g["STATIC_DIR"].attr("__truediv__")("index.html");
  co_return g["web"].attr("FileResponse")(index, py::arg("headers") = self.attr("_default_header"));
}

}  // namespace zerith::server
