// zerith.log.commands.logs: the `zerith logs` command. `view` picks an
// archive or a running job's directory, binds the viewer's socket, announces
// the URL, opens a browser, tells the job-orchestration service where a live
// viewer listens and serves; `list` only points to `view`. Importing the
// module applies the viewer's logging configuration to the process.
#include "pyhost/imports.h"
#include "pyhost/pyhost.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zerith::logs {
namespace {

namespace py = pybind11;
using pyhost::builtin;
using pyhost::ClassBuilder;
using pyhost::Globals;
using pyhost::truthy;

// The environment variable a callback token may come from instead of the
// command line, where every user of the machine could read it.
constexpr const char* kCallbackTokenEnv = "ZERITH_CALLBACK_TOKEN";

// What stays as it is when a URL is percent-encoded for cmd.exe: the URL's
// own delimiters, and the percent signs of what is encoded already.
constexpr const char* kUrlSafe = ":/?#[]@&'()*+,;=%~!$";

// The viewer keeps the readers of many archives, each with blocks of tens or
// hundreds of KiB (the arrays of its lists and mappings), and drops them as
// others are opened. Once a larger block was freed, glibc's allocator serves
// such blocks from its heaps (its threshold for giving a block pages of its
// own grows up to 32 MiB), and a heap keeps every page that any block still
// uses: after a churn of mixed archives about 200 MiB stayed resident with
// no archive behind them. With the threshold fixed at 64 KiB each such block
// has pages of its own, handed back when it is freed. A threshold the user
// set (glibc's tunable or its environment variable) is left as it is.
void fix_mmap_threshold() {
#if defined(__GLIBC__)
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") || (tunables && std::strstr(tunables, "mmap_threshold"))) return;
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
#endif
}

constexpr const char* kViewDescription =
    "\nOpens Zerith generated archive zip files and host them through HTTP server.\n\n"
    "Behavior:\n"
    "    - List all archives stored in standard known archive locations in reverse \n"
    "      order on webpage.\n"
    "    - Click to view detail results of an archive.\n"
    "    - set environment variable $%s to your browser executable to force using\n"
    "      your provided browser\n"
    "    - if liveview is enabled, opens the lastest running job.\n\n"
    "Examples:\n"
    "    # opens the archive list page\n"
    "    $ zerith logs view\n\n"
    "    # opens the last generated archive file\n"
    "    $ zerith logs view --latest\n\n"
    "    # open a specific archive file\n"
    "    $ zerith logs view /path/to/archive.zip\n"
    "    ";

[[noreturn]] void raise(PyObject* type, const py::object& message) {
  PyErr_SetObject(type, message.ptr());
  throw py::error_already_set();
}

py::object percent(const char* format, py::object value) {
  return py::str(format).attr("__mod__")(std::move(value));
}

void view_init(const Globals& g, const pyhost::ClassCell& cell, py::object self, py::args args,
               py::kwargs kwargs) {
  pyhost::super(cell, self).attr("__init__")(*args, **kwargs);
  py::object cfg = g["cfg"];
  py::object host_default = cfg.attr("get")(g["CFG_LOGS_SERVER_HOST"], g["DEFAULT_LOGS_SERVER_HOST"]);
  py::object port_default = cfg.attr("get")(g["CFG_LOGS_SERVER_PORT"], g["DEFAULT_LOGS_SERVER_PORT"]);
  py::object add = self.attr("parser").attr("add_argument");
  py::object str = builtin("str");
  add("archive", py::arg("nargs") = "?", py::arg("type") = str,
      py::arg("metavar") = "[archive/runinfo_dir]",
      py::arg("help") = "Archive zip file or runinfo directory to open and view. ");
  add("--latest", py::arg("action") = "store_true", py::arg("default") = false,
      py::arg("help") = "If provided, open last archive file, else, open result list page.");
  add("--host", py::arg("type") = str, py::arg("default") = host_default, py::arg("metavar") = "[host]",
      py::arg("help") = percent("Host interface to bind to.\nDefault to: %s", g["DEFAULT_LOGS_SERVER_HOST"]));
  add("--port", py::arg("type") = builtin("int"), py::arg("default") = port_default,
      py::arg("metavar") = "[port]",
      py::arg("help") = percent("Interface port to bind to.\n Default to: %s", g["DEFAULT_LOGS_SERVER_PORT"]));
  add("--hostname", py::arg("type") = str, py::arg("metavar") = "[hostname]",
      py::arg("help") = "Displayed hostname for logviewer/liveview.");
  add("--displayed-url", py::arg("dest") = "displayed_url", py::arg("type") = str,
      py::arg("help") = "Displayed url for logviewer/liveview, for example, http://<hostname>:<port>");
  add("--reuse-port", py::arg("dest") = "reuse_port", py::arg("action") = "store_true",
      py::arg("default") = false, py::arg("help") = "Flag when set, reuses a TCL port in TIME_WAIT state");
  add("--no-browser", py::arg("dest") = "open_browser", py::arg("action") = "store_false",
      py::arg("default") = true,
      py::arg("help") = "Flag to turn off the default behavior of opening a new browser window.");
  add("--liveview", py::arg("action") = "store_true", py::arg("default") = false,
      py::arg("help") = "Flag to enable liveview.");
  add("--callback-url", py::arg("dest") = "callback_url", py::arg("type") = str,
      py::arg("help") = "Specify quillon callback url for jenkins run.");
  add("--callback-token", py::arg("dest") = "callback_token", py::arg("type") = str,
      py::arg("help") = "Specify quillon token for jenkins run.");
  add("--job-uid", py::arg("dest") = "job_uid", py::arg("type") = str, py::arg("default") = "",
      py::arg("help") = "Specify job_uid for quillon.");
  add("--keepalive", py::arg("action") = "store_true", py::arg("default") = false,
      py::arg("help") = "Keep log viewer server alive after the run finishes.");
}

// The socket is the view's own from creation on: it is closed whichever way
// the view ends, an error included.
struct SocketOwner {
  py::object sock;
  ~SocketOwner() {
    pyhost::cleanup_step("closing the viewer's socket", [this] { sock.attr("close")(); });
  }
};

py::object view_run(const Globals& g, py::object self, py::object args) {
  py::object logger = g["logger"];
  py::object latest = args.attr("latest");
  py::object target;
  bool liveview = truthy(args.attr("liveview"));
  if (truthy(args.attr("archive"))) {
    target = args.attr("archive");
    latest = py::bool_(true);
  } else {
    py::object found = g["find_all_archives"](py::arg("liveview") = args.attr("liveview"));
    if (!truthy(found)) {
      raise(PyExc_Exception, py::str("No {} file was found.").format(liveview ? "runinfo" : "result archive"));
    }
    target = found[py::int_(0)];
  }
  py::object archive = g["pathlib"].attr("Path")(g["os"].attr("path").attr("abspath")(target));
  if (!truthy(archive.attr("exists")())) raise(PyExc_FileNotFoundError, py::str(archive));
  logger.attr("info")("Logfile: %s", archive);
  fix_mmap_threshold();
  // The readers' objects in pools that give their pages back once empty:
  // the interpreter's own arenas stay resident while any of their pools is
  // in use, and after a churn of archives a third of them was empty pools.
  pyhost::use_own_pools();

  py::object logging = g["logging"];
  py::object root_level = logging.attr("getLogger")().attr("level");
  logging.attr("getLogger")("aiohttp").attr("setLevel")(root_level + py::int_(10));

  py::object host = py::str(args.attr("host"));
  py::object port = builtin("int")(args.attr("port"));
  py::object socket_module = g["socket"];
  SocketOwner owner{socket_module.attr("socket")()};
  py::object sock = owner.sock;
  if (truthy(args.attr("reuse_port"))) {
    sock.attr("setsockopt")(socket_module.attr("SOL_SOCKET"), socket_module.attr("SO_REUSEADDR"), 1);
  }
  sock.attr("bind")(py::make_tuple(host, port));
  sock.attr("listen")();
  py::object displayed_port = port;
  if (port.equal(py::int_(0))) displayed_port = sock.attr("getsockname")()[py::int_(-1)];

  py::object url;
  if (truthy(args.attr("displayed_url"))) {
    url = args.attr("displayed_url");
  } else {
    py::object displayed_hostname = args.attr("hostname");
    if (!truthy(displayed_hostname)) displayed_hostname = self.attr("_guess_hostname")(host);
    url = py::str("http://") + py::str(displayed_hostname) + py::str(":") +
          py::str(builtin("int")(displayed_port)) + py::str("/");
  }
  logger.attr("info")("\nView at: \n    %s", url);
  // The names the server answers to besides its own addresses: the host of
  // the URL shown, and the host name asked for.
  py::list displayed_hosts;
  pyhost::ignoring_errors([&] {  // a URL given that does not split names no host
    py::object shown_host = g["urllib"].attr("parse").attr("urlsplit")(url).attr("hostname");
    if (truthy(shown_host)) displayed_hosts.append(shown_host);
  });
  if (truthy(args.attr("hostname"))) displayed_hosts.append(args.attr("hostname"));
  logger.attr("info")("\nPress Ctrl-C to exit");
  logger.attr("info")("\n" + std::string(80, '-') + "\n");

  if (liveview) {
    py::object server =
        g["LocalServer"](py::arg("runinfo_dir") = archive, py::arg("keep_alive") = args.attr("keepalive"));
    server.attr("displayed_hosts") = displayed_hosts;
    if (truthy(args.attr("open_browser"))) self.attr("_open_browser")(py::arg("url") = url);
    if (truthy(args.attr("callback_url"))) {
      py::object token = args.attr("callback_token");
      if (token.is_none()) token = g["os"].attr("environ").attr("get")(kCallbackTokenEnv);
      py::object ip = self.attr("_guess_ip")();
      self.attr("_post_host_port_to_quillon")(ip, displayed_port, args.attr("callback_url"), token,
                                              args.attr("job_uid"));
    }
    server.attr("serve")(py::arg("sock") = sock);
    return py::none();
  }
  py::object archive_object = g["Archive"](archive);
  py::object server = g["LocalServer"](py::arg("archive") = archive_object, py::arg("latest") = latest);
  server.attr("displayed_hosts") = displayed_hosts;
  if (truthy(args.attr("open_browser"))) self.attr("_open_browser")(py::arg("url") = url);
  server.attr("serve")(py::arg("sock") = sock);
  sock.attr("close")();
  logger.attr("info")("Bye...");
  return py::none();
}

py::object post_host_port(const Globals& g, py::object host, py::object port, py::object callback_url,
                          py::object callback_token, py::object job_uid) {
  py::dict headers;
  if (truthy(callback_token)) headers["authorization"] = callback_token;
  py::dict json_data;
  json_data["host"] = host;
  json_data["port"] = port;
  json_data["job_uid"] = job_uid;
  g["logger"].attr("info")(py::str("Post data back to quillon: {}").format(json_data));
  g["requests"].attr("post")(callback_url, py::arg("json") = json_data, py::arg("headers") = headers,
                             py::arg("timeout") = 15);
  return py::none();
}

py::object guess_ip(const Globals& g) {
  py::object socket_module = g["socket"];
  py::object sock = socket_module.attr("socket")(socket_module.attr("AF_INET"), socket_module.attr("SOCK_DGRAM"));
  SocketOwner owner{sock};
  py::object ip = py::str("127.0.0.1");
  pyhost::ignoring_errors([&] {
    // Connecting a datagram socket sends nothing: it only makes the system
    // choose the route, and with it the outgoing address.
    sock.attr("connect")(py::make_tuple(g["ROUTE_PROBE_ADDRESS"], 1));
    ip = sock.attr("getsockname")()[py::int_(0)];
  });
  return ip;
}

py::object guess_hostname(const Globals& g, py::object host) {
  if (pyhost::has(g["LOCALHOST_NAMES"], host)) return host;
  py::object result = host;
  pyhost::ignoring_errors([&] {
    py::object name = g["socket"].attr("getfqdn")(host);
    g["socket"].attr("gethostbyname")(name);
    result = name;
  });
  return result;
}

// cmd.exe reads its own meaning into & | < > ( ) ^ % ! and quotes: the URL
// reaches `start` with those escaped by carets, and blanks and quotes
// percent-encoded (a quoted word would make the carets literal), so that
// cmd.exe runs `start` with that one URL and nothing else.
py::object cmd_exe_url(const Globals& g, const py::object& url) {
  std::string quoted = py::str(g["urllib"].attr("parse").attr("quote")(url, py::arg("safe") = kUrlSafe));
  std::string escaped;
  for (char c : quoted) {
    if (std::string("&|<>()^%!\"").find(c) != std::string::npos) escaped += '^';
    escaped += c;
  }
  return py::str(escaped);
}

bool runs_cmd_exe(const Globals& g, const py::object& command) {
  std::string program = py::str(g["os"].attr("path").attr("basename")(command[py::int_(0)]));
  for (char& c : program) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return program == "cmd.exe" || program == "cmd";
}

py::object open_browser(const Globals& g, py::object url) {
  py::object logger = g["logger"];
  py::object os = g["os"];
  py::object shlex_split = g["shlex"].attr("split");
  py::object which = g["shutil"].attr("which");
  py::object configured = g["cfg"].attr("get")(g["CFG_LOGS_BROWSER"], py::none());
  py::object environ = os.attr("environ");
  py::object browser = pyhost::has(environ, g["BROWSER_ENV_VAR"]) ? py::object(environ[g["BROWSER_ENV_VAR"]])
                                                                 : configured;
  py::object command = py::none();
  if (truthy(browser)) {
    command = shlex_split(browser);
  } else if (py::str(g["platform"].attr("system")()).attr("lower")().equal(py::str("darwin"))) {
    command = py::list();
    command.attr("append")(g["BROWSER_MACOS_DEFAULT"]);
  } else if (!which(g["WSL_BROWSER_DEFAULT"][py::int_(0)]).is_none()) {
    // A new list: py::list() of a list would be that very list.
    command = pyhost::own(PySequence_List(g["WSL_BROWSER_DEFAULT"].ptr()));
  } else {
    for (auto opener : g["KNOWN_LINUX_BROWSER_OPENER"]) {
      if (which(opener).is_none()) continue;
      command = shlex_split(opener);
      if (!truthy(environ.attr("get")(g["DISPLAY_ENV_VAR"]))) {
        logger.attr("warning")(
            "Cannot automatically start your browser: X-forwarding is not enabled for your session. \n"
            "Navigate to the above url manually in your preferred browser.");
        return py::none();
      }
      break;
    }
  }
  if (command.is_none() || !truthy(command)) {
    logger.attr("warning")(
        "Could not find browser executable to open the above url automatically. Refer to documentation "
        "for proper settings and customizations.\nFor now, navigate to the url manually in your preferred "
        "browser.");
    return py::none();
  }
  command.attr("append")(runs_cmd_exe(g, command) ? cmd_exe_url(g, url) : url);
  py::object joined = py::str(" ").attr("join")(command);
  logger.attr("debug")("Opening browser: %s", joined);
  try {
    g["subprocess"].attr("Popen")(command);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    logger.attr("error")(py::str("Failed to open your browser using command: ") + py::str(joined) +
                         py::str(",\nCaught Exception: ") + py::str(e.value()));
  }
  return py::none();
}

void define_view(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "ViewSubcommand", py::make_tuple(g["Subcommand"]));
  const pyhost::ClassCell& cell = cls.cell();
  cls.attr("name", py::str("view"));
  cls.attr("help", py::str("open and view log archives in browser"));
  cls.attr("usage", py::str("{prog} [archive] [options]"));
  cls.attr("description", percent(kViewDescription, g["BROWSER_ENV_VAR"]));
  cls.def("__init__", [g, cell](py::object self, py::args args, py::kwargs kwargs) {
    view_init(g, cell, std::move(self), std::move(args), std::move(kwargs));
  });
  cls.def("run", [g](py::object self, py::object args) { return view_run(g, std::move(self), std::move(args)); },
          py::arg("args"));
  cls.def(
      "_post_host_port_to_quillon",
      [g](py::object, py::object host, py::object port, py::object callback_url, py::object callback_token,
          py::object job_uid) { return post_host_port(g, host, port, callback_url, callback_token, job_uid); },
      py::arg("host"), py::arg("port"), py::arg("callback_url"), py::arg("callback_token"), py::arg("job_uid"));
  cls.def("_guess_ip", [g](py::object) { return guess_ip(g); });
  cls.def("_guess_hostname", [g](py::object, py::object host) { return guess_hostname(g, std::move(host)); },
          py::arg("host"));
  cls.def("_open_browser", [g](py::object, py::object url) { return open_browser(g, std::move(url)); },
          py::arg("url"));
  cls.finish();
}

void define_list(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "ListSubcommand", py::make_tuple(g["Subcommand"]));
  cls.attr("name", py::str("list"));
  cls.attr("help", py::str("list all log archives"));
  cls.attr("description", py::str("\nlist all archives stored in standard known archive locations.\n    "));
  cls.def(
      "run",
      [g](py::object, py::object) {
        g["logger"].attr("info")(
            "'zerith logs list' is deprecated. Please use 'zerith logs view' instead to view results");
        return py::none();
      },
      py::arg("args"));
  cls.finish();
}

void define_logs(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "LogsCommand", py::make_tuple(g["CommandWithSubcommands"]));
  cls.attr("name", py::str("logs"));
  cls.attr("help", py::str("command enabling log archive viewing in local browser"));
  py::list subcommands;
  subcommands.append(g["ViewSubcommand"]);
  subcommands.append(g["ListSubcommand"]);
  if (truthy(g["INTERNAL"])) subcommands.append(g["UploadSubcommand"]);
  cls.attr("SUBCOMMANDS", subcommands);
  cls.attr("SUBCMDS_ENTRYPOINT", py::str(""));
  cls.finish();
}

void import_names(py::module_& m) {
  for (const char* name : {"os", "shlex", "socket", "shutil", "pathlib", "logging", "platform", "subprocess",
                           "requests"})
    m.attr(name) = py::module_::import(name);
  py::module_::import("logging.config");
  py::module_::import("urllib.parse");
  m.attr("urllib") = py::module_::import("urllib");
  m.attr("CommandWithSubcommands") = pyhost::import_from("zerith.cli.base", "CommandWithSubcommands");
  m.attr("Subcommand") = pyhost::import_from("zerith.cli.base", "Subcommand");
  m.attr("cfg") = pyhost::import_from("zerith.configuration", "configuration");
  m.attr("LocalServer") = pyhost::import_from("zerith.log.commands.viewer_server", "LocalServer");
  m.attr("Archive") = pyhost::import_from("zerith.log.commands.archive", "Archive");
  m.attr("find_all_archives") = pyhost::import_from("zerith.log.commands.archive_catalog", "find_all_archives");
  m.attr("LOGGING") = pyhost::import_from("zerith.log.commands.settings", "LOGGING");
}

// The optional upload subcommand of the maker's own package; whatever keeps
// it from loading, the command goes on without it.
void import_upload(py::module_& m) {
  bool internal = false;
  pyhost::ignoring_errors([&] {
    m.attr("UploadSubcommand") = pyhost::import_from("zerith.norvane.commands.upload", "UploadSubcommand");
    internal = true;
  });
  m.attr("INTERNAL") = py::bool_(internal);
}

void configure_logging(py::module_& m, const Globals& g) {
  // The configuration is applied as given, except that loggers already made
  // (the host's, those of modules imported earlier) stay enabled: a logger
  // the configuration does not name would otherwise fall silent.
  // A copy (py::dict() of a dict would be that very dict): the settings'
  // own mapping stays as it is.
  py::object config = builtin("dict")(g["LOGGING"]);
  pyhost::put(config, py::str("disable_existing_loggers"), py::bool_(false));
  g["logging"].attr("config").attr("dictConfig")(config);
  m.attr("logger") = g["logging"].attr("getLogger")("zerith.log.commands.logs");
  py::object entry = g["LOGGING"][py::str("loggers")][py::str("zerith.log.commands")];
  if (!truthy(entry.attr("get")("propagate"))) {
    py::object handler = g["logging"].attr("StreamHandler")();
    handler.attr("setLevel")(g["logging"].attr("INFO"));
    g["logger"].attr("addHandler")(handler);
    m.attr("handler") = handler;
  }
}

void define_constants(py::module_& m, const Globals& g) {
  m.attr("CFG_LOGS_SERVER_HOST") = "logs.server.host";
  m.attr("CFG_LOGS_SERVER_PORT") = "logs.server.port";
  m.attr("CFG_LOGS_BROWSER") = "logs.browser";
  m.attr("DEFAULT_LOGS_SERVER_HOST") = "localhost";
  m.attr("DEFAULT_LOGS_SERVER_PORT") = 0;
  py::list openers;
  for (const char* opener : {"sensible-browser", "xdg-open", "x-www-browser", "gnome-open"}) openers.append(opener);
  m.attr("KNOWN_LINUX_BROWSER_OPENER") = openers;
  py::list localhost;
  localhost.append("localhost");
  localhost.append("127.0.0.1");
  m.attr("LOCALHOST_NAMES") = localhost;
  m.attr("DISPLAY_ENV_VAR") = "DISPLAY";
  m.attr("BROWSER_ENV_VAR") = "BROWSER";
  m.attr("BROWSER_MACOS_DEFAULT") = "open";
  m.attr("WSL_BROWSER_DEFAULT") = g["shlex"].attr("split")("cmd.exe /C start");
  // Any address outside the local networks picks the outgoing route; no
  // packet is sent to it.
  m.attr("ROUTE_PROBE_ADDRESS") = "8.8.8.8";
}

}  // namespace
}  // namespace zerith::logs

PYBIND11_MODULE(logs, m) {
  using namespace zerith::logs;
  pyhost::PlainDocstrings docstrings;
  import_names(m);
  import_upload(m);
  Globals g(m);
  configure_logging(m, g);
  define_constants(m, g);
  define_view(m, g);
  define_list(m, g);
  define_logs(m, g);
}
