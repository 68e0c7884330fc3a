// LiveViewSIO's set-up and lifecycle: the constructor (a plain web application
// without a run directory), the Socket.IO server, the start-up and clean-up
// hooks, and the connection handlers of "/liveview".
#include "liveview.h"

#include "pyhost/finite.h"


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
// origins, or "*" for any).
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

bool listed_origin(const py::object& origin) {
  py::object listed = allowed_origins();
  if (listed.is_none()) return false;
  if (py::isinstance<py::str>(listed)) listed = py::make_tuple(listed);
  bool found = false;
  pyhost::for_each(listed, [&](py::handle entry) {
    if (found || !py::isinstance<py::str>(entry)) return;
    found = py::str(entry).equal(py::str("*")) || py::str(entry).equal(origin);
  });
  return found;
}

// The host names every viewer answers on, whatever its settings.
bool loopback_name(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// Whether a browser page of this origin may use the live view. The page's
// own address is not enough: after a DNS rebinding, a foreign page has the
// server's address under its own name, and the Host it sends names that
// page too. The origin's host must be one the server answers for: the
// server's own host check when it has one (the viewer's), else a loopback
// name or the address the server is bound to. Clients that send no Origin
// are scripts, not pages, and engine.io lets them in before asking.
bool origin_allowed(const py::object& server_ref, const py::object& origin,
                    const py::object& environ) {
  if (!py::isinstance<py::str>(origin) || !truthy(origin)) return false;
  if (listed_origin(origin)) return true;
  py::object parts;
  try {
    parts = py::module_::import("urllib.parse").attr("urlsplit")(origin);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return false;
  }
  py::object netloc = parts.attr("netloc");
  std::string scheme = py::str(parts.attr("scheme")).cast<std::string>();
  if (!truthy(netloc) || (scheme != "http" && scheme != "https")) return false;
  py::object server = server_ref();
  if (server.is_none()) return false;
  if (py::object host_allowed = optional_attr(server, "host_allowed")) {
    return truthy(host_allowed(netloc));
  }
  py::object hostname = parts.attr("hostname");
  if (hostname.is_none()) return false;
  std::string host = hostname.cast<std::string>();
  if (loopback_name(host)) return true;
  bool bound = false;
  pyhost::ignoring_errors([&] {
    py::object request = pyhost::get(environ, "aiohttp.request");
    if (request.is_none()) return;
    py::object sockname = request.attr("transport").attr("get_extra_info")("sockname");
    bound = !sockname.is_none() && py::str(sockname[py::int_(0)]).cast<std::string>() == host;
  });
  return bound;
}

// Every event python-socketio sends is JSON, which has no NaN or Infinity:
// json.dumps would write them as bare words no browser parses. They go as
// null instead.
py::object finite_packet_class(const Globals& g) {
  py::object json = py::module_::import("json");
  py::object dumps = json.attr("dumps");
  py::cpp_function finite_dumps(
      [dumps](py::object value, py::args args, py::kwargs kwargs) -> py::object {
        py::dict strict(kwargs);
        strict["allow_nan"] = false;
        try {
          return dumps(value, *args, **strict);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_ValueError)) throw;
        }
        return dumps(pyhost::finite_copy(value), *args, **kwargs);
      },
      py::name("dumps"));
  py::object codec = py::module_::import("types").attr("SimpleNamespace")(
      py::arg("dumps") = finite_dumps,
      py::arg("loads") = py::module_::import("engineio.json").attr("loads"));
  py::dict body;
  body["json"] = codec;
  body["__module__"] = g["__name__"];
  body["__doc__"] = py::str("Socket.IO packets whose JSON carries NaN and infinities as null.");
  return pyhost::builtin("type")("FinitePacket",
                                 py::make_tuple(g["socketio"].attr("packet").attr("Packet")), body);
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

py::object make_packet_class(const Globals& g) { return finite_packet_class(g); }

void define_init(ClassBuilder& cls, const Globals& g) {
  pyhost::ClassCell cell = cls.cell();
  cls.def(
      "__init__",
      [g, cell](py::object self, py::object runinfo_dir, py::object keep_alive, py::kwargs kwargs) {
        pyhost::super(cell, self).attr("__init__")(**kwargs);
        if (!truthy(runinfo_dir)) return;
        // Given as text, it is taken as the path it names: the commands join
        // names to it.
        if (PyUnicode_Check(runinfo_dir.ptr()) || PyBytes_Check(runinfo_dir.ptr())) {
          runinfo_dir = py::module_::import("pathlib").attr("Path")(runinfo_dir);
        }
        self.attr("runinfo_dir") = runinfo_dir;
        self.attr("keep_alive") = keep_alive;
        self.attr("runinfo_handler") = g["RunInfoFileHandler"](runinfo_dir);
        self.attr("section_handler") = g["SectionHandler"]();
        self.attr("tailing_records") = py::dict();
        // The tasks running each client's commands (ended when the client
        // goes away) and the server's own unawaited tasks.
        self.attr("_client_tasks") = py::dict();
        self.attr("_background") = py::set();
        // Each client's tails (running, and stopped until they end: at their
        // next line, or within a quarter of a second where none comes)
        // and "files" loops, for the per-client caps; where the sections'
        // logs lie, for read_lines; the "terminate" payload once the run
        // has ended, for clients that connect later.
        self.attr("_tails") = py::dict();
        self.attr("_stopping") = py::dict();
        self.attr("_files_loops") = py::dict();
        self.attr("_section_logs") = py::dict();
        self.attr("_ended_sections") = py::dict();
        self.attr("_progress") = py::dict();
        self.attr("_terminated") = py::none();
        // Each client's turn at reading the run's directories (lookups by
        // identity, a tail's look for the files that had its name), the
        // bound on such reads at once, and the pool lookups run on (each
        // made at the first).
        self.attr("_lookups") = py::dict();
        self.attr("_lookups_at_once") = py::none();
        self.attr("_lookup_pool") = py::none();

        py::object server_ref = py::module_::import("weakref").attr("ref")(self);
        py::cpp_function check_origin(
            [server_ref](py::object origin, py::object environ) {
              return origin_allowed(server_ref, origin, environ);
            },
            py::arg("origin"), py::arg("environ") = py::none());
        py::object sio = g["socketio"].attr("AsyncServer")(
            py::arg("async_mode") = "aiohttp", py::arg("logger") = false,
            py::arg("engineio_logger") = false, py::arg("cors_allowed_origins") = check_origin,
            py::arg("serializer") = g["FinitePacket"]);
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
  py::object pool = optional_attr(self, "_lookup_pool");
  if (pool && !pool.is_none()) {
    // A lookup still going finishes on its own; none waits for it.
    pool.attr("shutdown")(py::arg("wait") = false, py::arg("cancel_futures") = true);
    self.attr("_lookup_pool") = py::none();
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
  // A client that comes after the end of the run learns it at once.
  py::object ended = optional_attr(self, "_terminated");
  if (ended && !ended.is_none()) {
    py::object telling = self.attr("sio").attr("emit")(
        "terminate", ended, py::arg("namespace") = kNamespace, py::arg("room") = sid);
    co_await pyhost::await(std::move(telling));
  }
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
  for (const char* table : {"_tails", "_stopping", "_files_loops", "_progress", "_lookups"}) {
    py::object tables = optional_attr(self, table);
    if (tables) tables.attr("pop")(sid, py::none());
  }
}

}  // namespace zerith::liveview
