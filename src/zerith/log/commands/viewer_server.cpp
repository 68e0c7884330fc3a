// zerith.log.commands.viewer_server: LocalServer, the server that `zerith
// logs view` runs. It joins the viewer's web server base with the live view;
// its own answer is the one to /results while no finished run's archive id
// is held: the job is still running.
#include "pyhost/pyhost.h"

#include <utility>

namespace zerith::viewer_server {
namespace {

namespace py = pybind11;
using pyhost::ClassBuilder;
using pyhost::Globals;

pyhost::Coro results_list(Globals g, pyhost::ClassCell cell, py::object self, py::object request) {
  py::object res_uuid = pyhost::optional_attr(self, "res_uuid");
  if (res_uuid && pyhost::truthy(res_uuid)) {
    py::object answering = pyhost::super(cell, self).attr("results_list")(request);
    py::object response = co_await pyhost::await(std::move(answering));
    co_return response;
  }
  py::dict response_obj;
  response_obj["detail"] = "Job is still running, please try liveview with socket connetion";
  response_obj["status"] = "running";
  co_return g["web"].attr("json_response")(response_obj, py::arg("headers") = self.attr("_default_header"),
                                           py::arg("status") = 400);
}

void define_local_server(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "LocalServer", py::make_tuple(g["LogViewerServer"], g["LiveViewSIO"]));
  const pyhost::ClassCell& cell = cls.cell();
  cls.def("__init__", [cell](py::object self, py::kwargs kwargs) {
    pyhost::super(cell, self).attr("__init__")(**kwargs);
  });
  pyhost::def_coroutine(
      cls, "results_list",
      [g, cell](py::object self, py::object request) {
        return results_list(g, cell, std::move(self), std::move(request));
      },
      py::arg("self"), py::arg("request"));
  // aiohttp frowns on subclasses of its Application with a DeprecationWarning;
  // the viewer is one by design.
  cls.finish_ignoring(pyhost::builtin("DeprecationWarning"));
}

}  // namespace
}  // namespace zerith::viewer_server

PYBIND11_MODULE(viewer_server, m) {
  using namespace zerith::viewer_server;
  pyhost::PlainDocstrings docstrings;
  m.attr("web") = py::module_::import("aiohttp.web");
  m.attr("LiveViewSIO") = py::module_::import("zerith.log.commands.liveview").attr("LiveViewSIO");
  m.attr("LogViewerServer") = py::module_::import("zerith.log.commands.server").attr("LogViewerServer");
  Globals g(m);
  define_local_server(m, g);
}
