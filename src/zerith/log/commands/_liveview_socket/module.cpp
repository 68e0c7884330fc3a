// zerith.log.commands._liveview_socket: the module body. Imports what the
// live view uses and builds LiveViewSIO, its operations in definition order.
#include "liveview.h"
#include "pyhost/imports.h"

#include <cmath>

namespace zerith::liveview {
namespace {

// The module's LIMITS entry `key`, when it is an int or a float (True is no
// number here), else None.
py::object configured(const Globals& g, const char* key) {
  py::object limits = g.get("LIMITS", py::none());
  if (!PyDict_Check(limits.ptr())) return py::none();
  PyObject* entry = PyDict_GetItemString(limits.ptr(), key);
  if (entry == nullptr || PyBool_Check(entry) || !(PyLong_Check(entry) || PyFloat_Check(entry))) {
    return py::none();
  }
  return py::reinterpret_borrow<py::object>(entry);
}

// Each operation's body lives with its concern; here they become methods of
// the class in the order the class statement has them. Lambdas only forward:
// a coroutine body gets what it needs as parameters, never reads a capture.
void define_liveview_sio(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "LiveViewSIO", py::make_tuple(g["web"].attr("Application")),
                   "Web application that carries the live view of a running job: a Socket.IO\n"
                   "server on \"/liveview\" relaying the job reporter's events to browsers and\n"
                   "answering their commands.");
  define_init(cls, g);
  pyhost::def_coroutine(
      cls, "liveview_tasklog",
      [g](py::object self, py::object sid, py::object message) {
        return liveview_tasklog(g, std::move(self), std::move(sid), std::move(message));
      },
      py::arg("self"), py::arg("sid"), py::arg("message"));
  pyhost::def_coroutine(
      cls, "unsubscribe_and_disconnect",
      [g](py::object self, py::object app) {
        return unsubscribe_and_disconnect(g, std::move(self), std::move(app));
      },
      py::arg("self"), py::arg("app"));
  pyhost::def_coroutine(
      cls, "connect_and_subscribe",
      [g](py::object self, py::object app) {
        return connect_and_subscribe(g, std::move(self), std::move(app));
      },
      py::arg("self"), py::arg("app"));
  pyhost::def_coroutine(
      cls, "print_section",
      [g](py::object self, py::object section) {
        return print_section(g, std::move(self), std::move(section));
      },
      py::arg("self"), py::arg("section"));
  pyhost::def_coroutine(
      cls, "liveview_section_log",
      [g](py::object self, py::object sid, py::object message) {
        return liveview_section_log(g, std::move(self), std::move(sid), std::move(message));
      },
      py::arg("self"), py::arg("sid"), py::arg("message"));
  pyhost::def_coroutine(
      cls, "liveview_files",
      [g](py::object self, py::object sid, py::object message) {
        return liveview_files(g, std::move(self), std::move(sid), std::move(message));
      },
      py::arg("self"), py::arg("sid"), py::arg("message"));
  pyhost::def_coroutine(
      cls, "liveview_readfile",
      [g](py::object self, py::object sid, py::object message) {
        return liveview_readfile(g, std::move(self), std::move(sid), std::move(message));
      },
      py::arg("self"), py::arg("sid"), py::arg("message"));
  cls.def("_start_tailing", &start_tailing, py::arg("sid"), py::arg("name"),
          py::arg("event_name"));
  pyhost::def_coroutine(
      cls, "liveview_stop_tailing",
      [g](py::object self, py::object sid, py::object message) {
        return liveview_stop_tailing(g, std::move(self), std::move(sid), std::move(message));
      },
      py::arg("self"), py::arg("sid"), py::arg("message"));
  cls.def("_check_stop", &check_stop, py::arg("sid"), py::arg("name"), py::arg("event_name"));
  pyhost::def_coroutine(
      cls, "get_testsuite_impl",
      [g](py::object self) { return get_testsuite_impl(g, std::move(self)); }, py::arg("self"));
  pyhost::def_coroutine(
      cls, "liveview_get_testsuite",
      [g](py::object self, py::object sid, py::object message) {
        return liveview_get_testsuite(g, std::move(self), std::move(sid), std::move(message));
      },
      py::arg("self"), py::arg("sid"), py::arg("message"));
  pyhost::def_coroutine(
      cls, "liveview",
      [g](py::object self, py::object sid, py::object message, py::args more) {
        // An event with several arguments is no command either: answered as
        // one, not refused by the call (python-socketio runs the handler in a
        // task nobody awaits, whose error only the console would see).
        if (!more.empty()) message = py::make_tuple(message) + more;
        return dispatch(g, std::move(self), std::move(sid), std::move(message));
      },
      py::arg("self"), py::arg("sid"), py::arg("message") = py::none());
  pyhost::def_coroutine(
      cls, "liveview_read_lines",
      [g](py::object self, py::object sid, py::object message) {
        return liveview_read_lines(g, std::move(self), std::move(sid), std::move(message));
      },
      py::arg("self"), py::arg("sid"), py::arg("message"));
  // Whatever a client sends with its request to leave, it leaves.
  pyhost::def_coroutine(
      cls, "disconnect_request",
      [](py::object self, py::object sid, py::args) { return disconnect_request(std::move(self), std::move(sid)); },
      py::arg("self"), py::arg("sid"));
  pyhost::def_coroutine(cls, "connect", &connect, py::arg("self"), py::arg("sid"),
                        py::arg("environ"));
  cls.def("disconnect", &disconnect, py::arg("sid"));

  // aiohttp discourages subclassing its Application and warns at class
  // creation; the live view is an application by design, so that warning
  // says nothing to our users and must not turn into an error under -W error.
  py::object warnings = py::module_::import("warnings");
  py::object quiet = warnings.attr("catch_warnings")();
  quiet.attr("__enter__")();
  try {
    warnings.attr("simplefilter")("ignore", py::module_::import("builtins").attr("DeprecationWarning"));
    cls.finish();
  } catch (...) {
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  quiet.attr("__exit__")(py::none(), py::none(), py::none());
}

}  // namespace

long long limit(const Globals& g, Count count) {
  py::object entry = configured(g, count.key);
  if (!PyLong_Check(entry.ptr())) return count.fallback;
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(entry.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return count.fallback;
  }
  return overflow || value < 1 ? count.fallback : value;
}

double limit(const Globals& g, Seconds seconds) {
  py::object entry = configured(g, seconds.key);
  if (entry.is_none()) return seconds.fallback;
  double value = PyFloat_AsDouble(entry.ptr());
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return seconds.fallback;
  }
  return std::isfinite(value) && value >= 0 ? value : seconds.fallback;
}

}  // namespace zerith::liveview

PYBIND11_MODULE(_liveview_socket, m) {
  using namespace zerith::liveview;
  pyhost::PlainDocstrings docstrings;
  for (const char* name : {"asyncio", "logging", "socketio", "traceback"})
    m.attr(name) = py::module_::import(name);
  m.attr("web") = py::module_::import("aiohttp.web");
  m.attr("partial") = pyhost::import_from("functools", "partial");
  m.attr("ReportClient") = py::module_::import("zerith.reporter").attr("ReportClient");
  m.attr("Explorer") = py::module_::import("zerith.reporter").attr("Explorer");
  m.attr("SectionHandler") =
      py::module_::import("zerith.log.commands.parser.live").attr("SectionHandler");
  m.attr("RunInfoFileHandler") =
      py::module_::import("zerith.log.commands.archive").attr("RunInfoFileHandler");
  Globals g(m);
  // Its reads walk from the run directory the handler holds (pyhost::hold).
  pyhost::share_held_directories();
  m.attr("logger") = g["logging"].attr("getLogger")(m.attr("__name__"));
  m.attr("FinitePacket") = make_packet_class(g);
  // What one client may hold of the server; read at every command and tail
  // step, so a host may change an entry.
  py::dict limits;
  for (Count count : kCounts) limits[count.key] = count.fallback;
  for (Seconds seconds : kTimes) limits[seconds.key] = seconds.fallback;
  m.attr("LIMITS") = limits;
  define_liveview_sio(m, g);
}
