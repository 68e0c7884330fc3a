// LiveViewSIO's set-up and lifecycle: the constructor (a plain web application
// without a run directory), the Socket.IO server, the start-up and clean-up
// hooks, and the connection handlers of "/liveview".
#include "liveview.h"

namespace zerith::liveview {

using pyhost::optional_attr;
using pyhost::truthy;

py::object emit(const py::object& self, py::handle message, py::handle sid) {
  py::object send = self.attr("sio").attr("emit");
  if (!sid) return send("liveview", message, py::arg("namespace") = kNamespace);
  return send("liveview", message, py::arg("namespace") = kNamespace, py::arg("room") = sid);
}

void debug(const Globals& g, py::handle text) { g["logger"].attr("debug")(text); }

py::object format_error(const Globals& g, const py::error_already_set& error) {
  py::handle trace = error.trace() ? py::handle(error.trace()) : py::handle(Py_None);
  py::object lines = g["traceback"].attr("format_exception")(error.type(), error.value(), trace);
  return py::str("").attr("join")(lines);
}

namespace {

const char kSettingsModule[] = "zerith.log.commands.settings";

// Origins a browser page may drive the live view from, besides the viewer's
// own pages: the viewer settings' LIVEVIEW_ALLOWED_ORIGINS (a list of
// origins, or "*" for any). Without it only the viewer's own origin and
// clients that send no Origin (scripts, not pages) get in: any page the user
// happens to visit must not reach a running job's logs.
py::object allowed_origins() {
  py::object settings;
  try {
    settings = py::module_::import("importlib").attr("import_module")(kSettingsModule);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    py::object missing = py::getattr(e.value(), "name", py::none());
    if (missing.is_none() || py::str(missing).cast<std::string>() != kSettingsModule) throw;
    return py::none();
  }
  return py::getattr(settings, "LIVEVIEW_ALLOWED_ORIGINS", py::none());
}

// Keeps a task the server starts and nobody awaits alive until it ends (the
// loop holds tasks only weakly), and takes its outcome so that a failed one
// ends quietly, noted at debug level.
void keep_running(const Globals& g, const py::object& self, py::object task) {
  py::object running = self.attr("_background");
  running.attr("add")(task);
  py::object logger = g["logger"];
  task.attr("add_done_callback")(py::cpp_function([running, logger](py::object done) {
    running.attr("discard")(done);
    if (truthy(done.attr("cancelled")())) return;
    py::object error = done.attr("exception")();
    if (!error.is_none()) logger.attr("debug")("Live-view task %s ended with %r", done, error);
  }));
}

}  // namespace

void define_init(ClassBuilder& cls, const Globals& g) {
  pyhost::ClassCell cell = cls.cell();
  cls.def(
      "__init__",
      [g, cell](py::object self, py::object runinfo_dir, py::object keep_alive, py::kwargs kwargs) {
        pyhost::super(cell, self).attr("__init__")(**kwargs);
        if (!truthy(runinfo_dir)) return;
        self.attr("runinfo_dir") = runinfo_dir;
        self.attr("keep_alive") = keep_alive;
        self.attr("runinfo_handler") = g["RunInfoFileHandler"](runinfo_dir);
        self.attr("section_handler") = g["SectionHandler"]();
        self.attr("tailing_records") = py::dict();
        // The tasks running each client's commands (ended when the client
        // goes away) and the server's own unawaited tasks.
        self.attr("_client_tasks") = py::dict();
        self.attr("_background") = py::set();

        py::object sio = g["socketio"].attr("AsyncServer")(
            py::arg("async_mode") = "aiohttp", py::arg("logger") = false,
            py::arg("engineio_logger") = false, py::arg("cors_allowed_origins") = allowed_origins());
        self.attr("sio") = sio;
        sio.attr("attach")(self);

        py::object logging = g["logging"];
        py::object level = py::object(logging.attr("getLogger")().attr("level")) + py::int_(10);
        for (const char* name : {"aiohttp", "socketio", "engineio"})
          logging.attr("getLogger")(name).attr("setLevel")(level);

        self.attr("on_startup").attr("append")(self.attr("connect_and_subscribe"));
        self.attr("on_cleanup").attr("append")(self.attr("unsubscribe_and_disconnect"));

        for (const char* event : {"liveview", "disconnect_request", "connect", "disconnect"})
          sio.attr("on")(event, py::arg("handler") = self.attr(event),
                         py::arg("namespace") = kNamespace);
      },
      py::arg("runinfo_dir") = py::none(), py::arg("keep_alive") = false);
}

pyhost::Coro unsubscribe_and_disconnect(Globals g, py::object self, py::object) {
  // A start-up that failed before the reporter client existed leaves
  // nothing to let go of.
  py::object client = optional_attr(self, "reportclient");
  if (client) {
    client.attr("subscribed") = false;
    client.attr("close")();
  }
  py::object archive = optional_attr(self, "archive");
  if (archive && truthy(archive)) {
    debug(g, py::str("Clean up unzipped archive file."));
    archive.attr("__exit__")(py::none(), py::none(), py::none());
  }
  co_return py::none();
}

pyhost::Coro connect_and_subscribe(Globals g, py::object self, py::object) {
  py::object client = g["ReportClient"](
      py::arg("socketpath") = self.attr("runinfo_handler").attr("socketpath"));
  self.attr("reportclient") = client;
  client.attr("connect")();
  py::object ensure_future = g["asyncio"].attr("ensure_future");
  keep_running(g, self, ensure_future(client.attr("subscribe")(self.attr("print_section"))));
  keep_running(g, self, ensure_future(self.attr("get_testsuite_impl")()));
  co_return py::none();
}

pyhost::Coro disconnect_request(py::object self, py::object sid) {
  // The namespace must be named: without it python-socketio disconnects
  // the client from "/" only and it stays on "/liveview".
  py::object leaving = self.attr("sio").attr("disconnect")(sid, py::arg("namespace") = kNamespace);
  co_await pyhost::await(std::move(leaving));
  co_return py::none();
}

pyhost::Coro connect(py::object self, py::object sid, py::object) {
  py::dict message;
  message["cmd"] = "connect_successfully";
  message["data"] = "Connected";
  py::object sending = emit(self, message, sid);
  co_await pyhost::await(std::move(sending));
  co_return py::none();
}

void disconnect(py::object self, py::object sid) {
  // A client that went away needs no more lines and no more listings: its
  // tails and "files" loops end now instead of running for ever.
  py::object tasks = pyhost::pop(self.attr("_client_tasks"), sid, py::none());
  if (!tasks.is_none()) {
    for (auto task : py::list(tasks)) task.attr("cancel")();
  }
  drop_tail_records(self, sid);
}

}  // namespace zerith::liveview
