// Finding the archive and section a request names, and answering a failure
// to read what an archive holds.
#include "routes.h"

#include "json.h"

#include <string>
#include <utility>

namespace zerith::server {

using pyhost::Globals;

// Reads the route's path parameter `name` from aiohttp's match_info and gives it back as text;
// every error message here quotes archive and section ids through it.
std::string match(const py::object& request, const char* name) {
  return py::str(request.attr("match_info")[py::str(name)]);
}

// Converts any object with `__index__` to a long long, so a non-integer fails in PyNumber_Index
// with Python's TypeError. A number past the long long range is a ValueError naming `what`: with
// what "count" and 2**63, the message is "count 9223372036854775808 is out of range".
long long record_int(const py::object& value, const char* what) {
  py::object number = pyhost::own(PyNumber_Index(value.ptr()));
  int overflow = 0;
  long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  // -1 is both a valid result and the error signal, so only a pending Python error marks failure.
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) throw py::value_error(std::string(what) + " " + py::repr(number).cast<std::string>() +
                                      " is out of range");
  return result;
}

// Gives the exception's own text when it has anything but whitespace. Otherwise it names the type:
// builtins bare and others with their module. A bare KeyError() while reading "its results" gives
// "KeyError raised without a message while reading its results".
std::string failure_reason(py::error_already_set& e, const std::string& reading) {
  std::string text;
  // An exception whose text cannot be made has none.
  pyhost::ignoring_errors([&] { text = py::str(e.value()); });
  if (text.find_first_not_of(" \t\r\n") != std::string::npos) return text;
  // Kept when even the type's name cannot be read.
  std::string type = "an exception";
  pyhost::ignoring_errors([&] {
    py::handle cls = e.type();
    std::string name = py::str(cls.attr("__qualname__"));
    std::string module = py::str(cls.attr("__module__"));
    type = module == "builtins" ? name : module + "." + name;
  });
  return type + " raised without a message while reading " + reading;
}

// BaseExceptions such as cancellation, and aiohttp's HTTP errors raised deeper (a 404 from
// section_of), go on unchanged. Any other failure is logged and answered 422 with the archive and
// section ids.
[[noreturn]] void unreadable(const Globals& g, const py::object& self, const py::object& request,
                             py::error_already_set& e, const char* what) {
  if (!e.matches(PyExc_Exception) || e.matches(g["web"].attr("HTTPException"))) throw;
  std::string reason = failure_reason(e, std::string("the section's ") + what);
  std::string message = "The " + std::string(what) + " of section " + match(request, "section_id") +
                        " of archive " + match(request, "result_id") + " could not be read: " + reason;
  // The message goes as a %-argument, so a '%' inside it is not read as a format directive.
  g["logger"].attr("warning")("%s", message);
  http_error(g, self, "HTTPUnprocessableEntity", message);
}

namespace {

// Keeps the archive's unpacked copy and reader for as long as the request
// runs, whatever the cache's bounds: aiohttp runs each request in a task of
// its own, whose end (an answer, an error, a client gone) lets go.
void pin_for_request(const Globals& g, const py::object& archive) {
  py::object pinning = pyhost::optional_attr(archive, "pin");
  if (!pinning) return;
  py::object task = g["asyncio"].attr("current_task")();
  // Outside a task nothing would ever unpin, so no pin is taken.
  if (task.is_none()) return;
  py::object unpinning = archive.attr("unpin");
  // Pinned before the callback is registered; if registering fails, the pin is released at once
  // rather than left held.
  pinning();
  try {
    // The callback gets the finished task, which it ignores; an error while unpinning is swallowed
    // because the request is already over.
    task.attr("add_done_callback")(py::cpp_function([unpinning](py::object) {
      pyhost::ignoring_errors([&] { unpinning(); });
    }));
  } catch (...) {
    pyhost::ignoring_errors([&] { unpinning(); });
    throw;
  }
}

}  // namespace

// Checks existence first, so an unknown id is a 404, while a failure while fetching, pinning or
// parsing is a 422. Errors outside Exception, cancellation among them, propagate.
pyhost::Coro reader_of(Globals g, py::object self, std::string result_id) {
  py::object archives = self.attr("archives");
  py::object asking = archives.attr("archive_exists")(result_id);
  py::object exists = co_await pyhost::await(std::move(asking));
  if (!pyhost::truthy(exists)) http_error(g, self, "HTTPNotFound", "No archive " + result_id + ".");
  py::object reader;
  try {
    py::object getting = archives.attr("get_archive")(result_id);
    py::object archive = co_await pyhost::await(std::move(getting));
    pin_for_request(g, archive);
    py::object parsing = archives.attr("get_results")(result_id);
    reader = co_await pyhost::await(std::move(parsing));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    std::string reason = failure_reason(e, "its results");
    http_error(g, self, "HTTPUnprocessableEntity", "Archive " + result_id + " could not be read: " + reason);
  }
  // A parse that gives None or another falsy reader counts as unreadable too.
  if (!pyhost::truthy(reader)) {
    http_error(g, self, "HTTPUnprocessableEntity",
               "Archive " + result_id + " could not be read: its parse gave no reader.");
  }
  co_return reader;
}

pyhost::Coro section_of(Globals g, py::object self, py::object request) {
  std::string result_id = match(request, "result_id");
  std::string section_id = match(request, "section_id");
  py::object finding = pyhost::to_python(reader_of(g, self, result_id));
  py::object reader = co_await pyhost::await(std::move(finding));
  py::object section = reader.attr("get_section")(section_id);
  // get_section answers None for an unknown id, which becomes the 404.
  if (section.is_none()) {
    http_error(g, self, "HTTPNotFound", "No section " + section_id + " in archive " + result_id + ".");
  }
  co_return section;
}

bool robot_section(const py::object& section) {
  // Results without a "meta" entry are read through an empty dict.
  py::object meta = pyhost::get(section.attr("archive").attr("results").attr("results"), "meta", py::dict());
  return pyhost::get(meta, "result_format").equal(py::str("robot"));
}

// A Robot section has a log even without a logfile, since its messages are its log.
bool has_log(const py::object& section) {
  return pyhost::truthy(section.attr("logfile")) || robot_section(section);
}

}  // namespace zerith::server
