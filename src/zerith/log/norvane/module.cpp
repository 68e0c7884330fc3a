// zerith.log.norvane: the house log format. Every record of the process
// becomes a house record (sequence number, host, application, severity,
// message name, tags, one line per message line), written to the screen and
// to the task-log file by the process-wide managed handlers.
#include "norvane.h"
#include "pyhost/imports.h"

namespace zerith::norvane {

void define_managed_handlers(py::module_& m, const Globals& g) {
  // The task-log handler first, then the screen handler, then the mapping.
  py::object tasklog = g["TaskLogHandler"](py::none());
  py::object screen = g["ScreenHandler"]();
  m.attr("managed_handlers") =
      g["AttrDict"](py::arg("tasklog") = tasklog, py::arg("screen") = screen);

  pyhost::def_function(m, "closeManagedHandlers", [g]() {
    for (auto handler : g["managed_handlers"].attr("values")()) {
      py::object stream = handler.attr("stream");
      py::object sys = g["sys"];
      // The screen stays usable for whatever still prints during shutdown.
      if (stream.equal(sys.attr("stdout")) || stream.equal(sys.attr("stderr"))) continue;
      pyhost::ignoring_errors([&] { handler.attr("close")(); });
    }
  });
  g["atexit"].attr("register")(g["closeManagedHandlers"]);
}

namespace {

void import_into(py::module_& m, const char* name) { m.attr(name) = py::module_::import(name); }

void import_from(py::module_& m, const char* module, const char* name) {
  m.attr(name) = pyhost::import_from(module, name);
}

py::dict severity_map() {
  py::dict map;
  const std::pair<const char*, int> severities[] = {
      {"EMERGENCY", 0}, {"ALERT", 1}, {"CRITICAL", 2}, {"ERROR", 3},
      {"WARNING", 4},   {"NOTICE", 5}, {"INFO", 6},    {"DEBUG", 7}};
  for (const auto& [level, severity] : severities) map[py::str(level)] = py::int_(severity);
  return map;
}

}  // namespace
}  // namespace zerith::norvane

PYBIND11_MODULE(norvane, m) {
  using namespace zerith::norvane;
  pyhost::PlainDocstrings docstrings;
  for (const char* name : {"os", "sys", "atexit", "socket", "shutil", "logging", "threading",
                           "contextlib"}) {
    import_into(m, name);
  }
  py::module_::import("multiprocessing.util");
  import_into(m, "multiprocessing");
  import_from(m, "itertools", "count");
  import_from(m, "collections", "defaultdict");
  import_from(m, "zerith.datastructures", "AttrDict");
  import_from(m, "zerith.utils.utils", "get_time");
  import_from(m, "zerith.log.colour", "ColouredLogLevelFormatter");
  Globals g(m);

  py::list all;
  for (const char* name : {"ScreenFormatter", "ColouredScreenFormatter", "ScreenHandler",
                           "TaskLogFormatter", "TaskLogHandler", "managed_handlers"}) {
    all.append(name);
  }
  m.attr("__all__") = all;
  m.attr("logger") = g["logging"].attr("getLogger")(m.attr("__name__"));
  m.attr("NORVANE_MSG_SEV_MAP") = severity_map();
  m.attr("LOG_SEQUENCE_COUNTER") = g["defaultdict"](g["count"]);

  define_records(m, g);
  define_formatters(m, g);
  define_screen_handler(m, g);
  define_task_log_handler(m, g);
  define_managed_handlers(m, g);
}
