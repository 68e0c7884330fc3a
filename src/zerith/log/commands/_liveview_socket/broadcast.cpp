// The reporter callback: each event of the running job becomes a live section
// broadcast to every client, a stopped section ends the tails of its log, and
// the end of the test suite ends the run (the archive wait when kept alive,
// then "terminate").
#include "liveview.h"

#include <exception>
#include <optional>

namespace zerith::liveview {

using pyhost::get;
using pyhost::has;
using pyhost::item;
using pyhost::truthy;

namespace {

const int kArchiveTries = 90;

// Tells every client tailing the section's log that it has stopped, with the
// section's final state. Nothing is awaited between the marks.
void mark_stopped(const py::object& self, const py::object& parsed) {
  // An error result names no section: there is nothing to stop.
  if (has(parsed, py::str("error"))) return;
  py::object event = get(parsed, "event");
  if (!py::isinstance<py::str>(event) || !truthy(event.attr("startswith")("stop"))) return;
  py::object followed = get(self.attr("tailing_records"), "section_log", py::dict());
  py::object id = get(parsed, "id");
  if (!has(followed, id)) return;
  for (auto record : py::list(item(followed, id).attr("values")())) {
    record["stop_tailing"] = true;
    record["data"] = parsed;
  }
}

// The first archive of the run under the archive directory, or None; any
// failure of the search counts as not found yet.
py::object find_archive(const py::object& runinfo_dir) {
  py::object found = py::none();
  pyhost::ignoring_errors([&] {
    py::object archive_dir = runinfo_dir.attr("parent").attr("parent").attr("__truediv__")("archive");
    py::object pattern = py::str("**/{}.zip").attr("format")(runinfo_dir.attr("name"));
    for (auto match : archive_dir.attr("glob")(pattern)) {
      found = py::reinterpret_borrow<py::object>(match);
      break;
    }
  });
  return found;
}

bool ends_suite(const py::object& section) {
  bool ending = false;
  pyhost::ignoring_errors([&] {
    int same = PyObject_RichCompareBool(item(section, "event").ptr(),
                                        py::str("stop_testsuite").ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    ending = same != 0;
  });
  return ending;
}

}  // namespace

pyhost::Coro print_section(Globals g, py::object self, py::object section) {
  // No event, however malformed, may end the reporter's subscription: a
  // failure here is noted and the next event is handled as usual.
  try {
    py::object parsed = self.attr("section_handler").attr("parse_section")(section);
    note_section(self, parsed);
    py::dict message;
    message["cmd"] = "section";
    message["data"] = parsed;
    // Marked before the broadcast is awaited: a tail that reads a line
    // while it is being sent (the next section's first line) must already
    // see its section stopped, or it sends that line as its own.
    mark_stopped(self, parsed);
    py::object sending = emit(self, message);
    co_await pyhost::await(std::move(sending));
  } catch (...) {
    py::error_already_set error = pyhost::as_python_error(std::current_exception());
    if (!error.matches(PyExc_Exception)) throw error;
    debug(g, format_error(g, error));
  }
  if (!ends_suite(section)) co_return py::none();

  py::object logger = g["logger"];
  py::dict payload;
  if (truthy(self.attr("keep_alive"))) {
    py::object archive = py::none();
    for (int attempt = 0; attempt < kArchiveTries; ++attempt) {
      archive = find_archive(self.attr("runinfo_dir"));
      if (!archive.is_none()) break;
      py::object pause = g["asyncio"].attr("sleep")(1);
      co_await pyhost::await(std::move(pause));
    }
    logger.attr("info")(archive);
    if (!archive.is_none()) {
      logger.attr("info")(py::str("New archive generated at: {}").attr("format")(archive));
      // A run whose archive cannot be indexed still ends for its clients.
      try {
        py::object res_uuid = self.attr("archives").attr("add_archive")(archive);
        self.attr("res_uuid") = res_uuid;
        logger.attr("info")(py::str("Result id is {}").attr("format")(res_uuid));
        payload = py::dict();
        payload["result_id"] = res_uuid;
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        logger.attr("warning")("Cannot add the archive %s to the archive index: %s", archive,
                               e.value());
        debug(g, format_error(g, e));
      }
    }
  }
  // The reporter client is let go however the broadcast ends.
  std::exception_ptr failed;
  // Kept before the broadcast: a client connecting meanwhile is told too.
  self.attr("_terminated") = payload;
  try {
    py::object sending = self.attr("sio").attr("emit")("terminate", payload,
                                                       py::arg("namespace") = kNamespace);
    co_await pyhost::await(std::move(sending));
  } catch (...) {
    failed = std::current_exception();
  }
  self.attr("reportclient").attr("close")();
  if (failed) std::rethrow_exception(failed);
  co_return py::none();
}

}  // namespace zerith::liveview
