// zerith.log.commands.server: the log viewer's web server base. It holds the
// archive index, serves the viewer page from the package's static files and
// answers the page's JSON requests under /results (the archive list, one
// archive's scripts and sections, a section's log pages and its device
// command executions), and runs the application on the socket it is given.
//
// Every request passes one guard first (guard.cpp). The routes' handlers are
// in the *_routes.cpp files, what they read beyond the reader's records in
// content.h; JSON answers in json.cpp, page sizes in paging.cpp.
#include "guard.h"
#include "json.h"
#include "paging.h"
#include "routes.h"

#include <string>
#include <utility>

namespace zerith::server {

using pyhost::builtin;
using pyhost::ClassBuilder;
using pyhost::Globals;

namespace {

// Every archive object the server made or was given drops its unpacked copy
// when the application shuts down.
pyhost::Coro close_archives(py::object self, py::object) {
  py::list archives;
  py::object index = pyhost::optional_attr(self, "archives");
  if (index) archives = py::list(index.attr("archive_index").attr("values")());
  py::object own = pyhost::optional_attr(self, "archive");
  if (own && pyhost::truthy(own)) archives.append(own);
  for (auto archive : archives) {
    pyhost::ignoring_errors([&] { archive.attr("__exit__")(py::none(), py::none(), py::none()); });
  }
  co_return py::none();
}

void add_routes(const Globals& g, const py::object& self) {
  py::object router = self.attr("router");
  std::string prefix = py::str(g["API_PREFIX"]);
  router.attr("add_get")("/", self.attr("page"));
  router.attr("add_get")("/viewer", self.attr("viewer_info"));
  router.attr("add_get")(prefix, self.attr("results_list"));
  router.attr("add_get")(prefix + "/{result_id}", self.attr("archive_overview"));
  std::string section = prefix + "/{result_id}/sections/{section_id}";
  router.attr("add_get")(section, self.attr("section_record"));
  router.attr("add_get")(section + "/log", self.attr("section_log"));
  router.attr("add_get")(section + "/executions", self.attr("section_executions"));
  router.attr("add_get")(section + "/outcome", self.attr("section_outcome"));
  router.attr("add_get")(section + "/executions/{execution_id}", self.attr("section_execution"));
  // aiohttp's static route resolves each name inside the directory and
  // refuses any that leads out of it.
  router.attr("add_static")("/static/", g["STATIC_DIR"], py::arg("follow_symlinks") = false);
}

void init(const Globals& g, const pyhost::ClassCell& cell, py::object self, py::object archive,
          py::object latest, py::kwargs kwargs) {
  pyhost::super(cell, self).attr("__init__")(**kwargs);
  self.attr("archive") = archive;
  self.attr("latest") = latest;
  self.attr("_default_header") = g["DEFAULT_HEADER"].attr("copy")();
  self.attr("_known_hosts") = py::set();
  // Before serving starts, so before a kept-alive live run can end and add
  // its archive.
  self.attr("archives") = g["ArchiveManager"]();
  if (pyhost::truthy(archive)) {
    // The archive being viewed is in the index (whether found there or
    // named on the command line), and its id opens it.
    self.attr("res_uuid") = self.attr("archives").attr("add_archive")(archive.attr("file"));
  }
  add_routes(g, self);
  // First of all middlewares, so that it sees every request and answer.
  py::object guard = g["functools"].attr("partial")(self.attr("_guard"));
  guard.attr("__middleware_version__") = 1;
  self.attr("middlewares").attr("insert")(0, guard);
  self.attr("on_response_prepare").attr("append")(self.attr("_secure_headers"));
  self.attr("on_cleanup").attr("append")(self.attr("_close_archives"));
}

void serve(const Globals& g, py::object self, py::object sock) {
  // The bound address is one of the server's names (not the any-address:
  // a client reaches that at one of the machine's addresses).
  know_bound_address(self, sock);
  // run_app owns the event loop: start-up hooks, serving, Ctrl-C and SIGTERM
  // ending it, clean-up hooks, then the loop closed.
  g["web"].attr("run_app")(self, py::arg("sock") = sock, py::arg("print") = py::none(),
                           py::arg("handle_signals") = true,
                           py::arg("shutdown_timeout") = g["SHUTDOWN_TIMEOUT"]);
}

template <typename Body>
void def_handler(ClassBuilder& cls, const Globals& g, const char* name, Body body) {
  pyhost::def_coroutine(
      cls, name,
      [g, body](py::object self, py::object request) { return body(g, std::move(self), std::move(request)); },
      py::arg("self"), py::arg("request"));
}

void define_server(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "LogViewerServer", py::make_tuple(g["web"].attr("Application")),
                   "The log viewer's web application: archive index, JSON routes, page.");
  const pyhost::ClassCell& cell = cls.cell();
  cls.def(
      "__init__",
      [g, cell](py::object self, py::object archive, py::object latest, py::kwargs kwargs) {
        init(g, cell, std::move(self), std::move(archive), std::move(latest), std::move(kwargs));
      },
      py::kw_only(), py::arg("archive") = py::none(), py::arg("latest") = false);
  def_handler(cls, g, "page", &page);
  def_handler(cls, g, "viewer_info", &viewer_info);
  def_handler(cls, g, "results_list", &results_list);
  def_handler(cls, g, "archive_overview", &archive_overview);
  def_handler(cls, g, "section_record", &section_record);
  def_handler(cls, g, "section_log", &section_log);
  def_handler(cls, g, "section_outcome", &section_outcome);
  def_handler(cls, g, "section_executions", &section_executions);
  def_handler(cls, g, "section_execution", &section_execution);
  cls.def(
      "host_allowed",
      [g](py::object self, std::string host) { return host_allowed(g, self, host); }, py::arg("host"),
      "Whether `host` (a Host header's value or an origin's netloc, port optional) names this server.");
  pyhost::def_coroutine(
      cls, "_guard",
      [g](py::object self, py::object request, py::object handler) {
        return guard(g, std::move(self), std::move(request), std::move(handler));
      },
      py::arg("self"), py::arg("request"), py::arg("handler"));
  pyhost::def_coroutine(
      cls, "_secure_headers",
      [g](py::object self, py::object request, py::object response) {
        return secure_headers(g, std::move(self), std::move(request), std::move(response));
      },
      py::arg("self"), py::arg("request"), py::arg("response"));
  pyhost::def_coroutine(
      cls, "_close_archives",
      [](py::object self, py::object app) { return close_archives(std::move(self), std::move(app)); },
      py::arg("self"), py::arg("app"));
  cls.def(
      "serve", [g](py::object self, py::object sock) { serve(g, std::move(self), std::move(sock)); },
      py::kw_only(), py::arg("sock"));
  // aiohttp frowns on subclasses of its Application with a DeprecationWarning;
  // the viewer is one by design.
  cls.finish_ignoring(pyhost::builtin("DeprecationWarning"));
}

}  // namespace
}  // namespace zerith::server

PYBIND11_MODULE(server, m) {
  using namespace zerith::server;
  pyhost::PlainDocstrings docstrings;
  for (const char* name : {"asyncio", "functools", "json", "logging", "pathlib"}) {
    m.attr(name) = py::module_::import(name);
  }
  m.attr("web") = py::module_::import("aiohttp.web");
  m.attr("CIMultiDict") = py::module_::import("multidict").attr("CIMultiDict");
  m.attr("URL") = py::module_::import("yarl").attr("URL");
  m.attr("ArchiveManager") = py::module_::import("zerith.log.commands.archive_catalog").attr("ArchiveManager");
  m.attr("settings") = py::module_::import("zerith.log.commands.settings");
  Globals g(m);
  m.attr("logger") = g["logging"].attr("getLogger")(m.attr("__name__"));
  m.attr("API_PREFIX") = "/results";
  py::object here = g["pathlib"].attr("Path")(m.attr("__file__")).attr("parent");
  m.attr("STATIC_DIR") = here.attr("__truediv__")("static");
  py::dict header;
  header["Cache-Control"] = "no-store";
  m.attr("DEFAULT_HEADER") = header;
  py::dict security;
  security["X-Content-Type-Options"] = "nosniff";
  security["X-Frame-Options"] = "DENY";
  security["Content-Security-Policy"] =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
      "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
  m.attr("SECURITY_HEADERS") = security;
  m.attr("SHUTDOWN_TIMEOUT") = 2.0;
  // Page sizes, (default, maximum) by what the page counts; read at every
  // request, so a host may change an entry.
  py::dict sizes;
  for (PageSize size : {kArchivesPage, kLogBytesPage, kLogLinesPage, kMessagesPage, kExecutionsPage,
                        kExecutionLinesPage}) {
    sizes[size.key] = py::make_tuple(size.fallback, size.maximum);
  }
  m.attr("PAGE_SIZES") = sizes;
  m.attr("_json_dumps") = py::cpp_function([g](py::object data) { return json_dumps(g, std::move(data)); });
  // A shared scan that every request left ends quietly: its error was theirs.
  m.attr("_take_outcome") = py::cpp_function([](py::object task) {
    if (!pyhost::truthy(task.attr("cancelled")())) task.attr("exception")();
  });
  define_sliced_body(m);
  define_server(m, g);
}
