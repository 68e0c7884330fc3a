// zerith.log.commands.server: the log viewer's web server base. It holds the
// archive index, serves the viewer page from the package's static files and
// answers the page's JSON requests under /results (the archive list, one
// archive's scripts and sections, a section's log pages and its device
// command executions), and runs the application on the socket it is given.
#include "pyhost/pyhost.h"
#include "server/content.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zerith::server {
namespace {

namespace py = pybind11;
using pyhost::builtin;
using pyhost::ClassBuilder;
using pyhost::Globals;

// Page sizes when the request names none: archives per list page, bytes per
// log page (cut back to whole lines), lines per line page.
constexpr long long kArchivesPerPage = 10;
constexpr long long kBytesPerPage = 64 * 1024;
constexpr long long kLinesPerPage = 500;

// Raises the aiohttp HTTP error `cls` with a JSON body {"error": message};
// aiohttp answers a handler's HTTP error with that response.
[[noreturn]] void http_error(const Globals& g, const py::object& self, const char* cls,
                             const std::string& message) {
  py::dict body;
  body["error"] = message;
  py::object error = g["web"].attr(cls)(py::arg("text") = g["_json_dumps"](body),
                                        py::arg("content_type") = "application/json",
                                        py::arg("headers") = self.attr("_default_header"));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

py::object json_response(const Globals& g, const py::object& self, const py::object& data) {
  return g["web"].attr("json_response")(data, py::arg("headers") = self.attr("_default_header"),
                                        py::arg("dumps") = g["_json_dumps"]);
}

// A non-negative integer query parameter, `fallback` when absent; anything
// else is the client's error (400), never a value passed on.
long long query_count(const Globals& g, const py::object& self, const py::object& request,
                      const char* name, long long fallback) {
  py::object value = request.attr("query").attr("get")(name);
  if (value.is_none()) return fallback;
  std::string text = py::str(value);
  bool digits = !text.empty() && text.size() <= 15 &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    http_error(g, self, "HTTPBadRequest",
               std::string("'") + name + "' must be a non-negative integer, not '" + text + "'");
  }
  return std::stoll(text);
}

std::string match(const py::object& request, const char* name) {
  return py::str(request.attr("match_info")[py::str(name)]);
}

// The parsed reader of an indexed archive; 404 for an id the index does not
// hold. The archive object keeps its reader while its zip is unchanged, so a
// request for a section or a page does not parse the results document again.
// A parse that fails is the caller's to show (as an errored archive).
pyhost::Coro reader_of(Globals g, py::object self, std::string result_id) {
  py::object archives = self.attr("archives");
  py::object asking = archives.attr("archive_exists")(result_id);
  py::object exists = co_await pyhost::await(std::move(asking));
  if (!pyhost::truthy(exists)) http_error(g, self, "HTTPNotFound", "No archive " + result_id + ".");
  py::object reader;
  try {
    py::object parsing = archives.attr("get_results")(result_id);
    reader = co_await pyhost::await(std::move(parsing));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    std::string reason = py::str(e.value());
    http_error(g, self, "HTTPUnprocessableEntity", "Archive " + result_id + " could not be read: " + reason);
  }
  if (!pyhost::truthy(reader)) {
    http_error(g, self, "HTTPUnprocessableEntity", "Archive " + result_id + " could not be read.");
  }
  co_return reader;
}

// The section view of an archive's section; 404 for an unknown one.
pyhost::Coro section_of(Globals g, py::object self, py::object request) {
  std::string result_id = match(request, "result_id");
  std::string section_id = match(request, "section_id");
  py::object finding = pyhost::to_python(reader_of(g, self, result_id));
  py::object reader = co_await pyhost::await(std::move(finding));
  py::object section = reader.attr("get_section")(section_id);
  if (section.is_none()) {
    http_error(g, self, "HTTPNotFound", "No section " + section_id + " in archive " + result_id + ".");
  }
  co_return section;
}

pyhost::Coro results_list(Globals g, py::object self, py::object request) {
  long long offset = query_count(g, self, request, "offset", 0);
  long long limit = query_count(g, self, request, "limit", kArchivesPerPage);
  py::object getting = self.attr("archives").attr("get_archives")(py::arg("offset") = offset,
                                                                  py::arg("limit") = limit);
  py::object page = co_await pyhost::await(std::move(getting));
  for (auto entry : pyhost::get(page, "results", py::list())) {
    content::add_archive_name(self.attr("archives"), py::reinterpret_borrow<py::object>(entry));
  }
  co_return json_response(g, self, page);
}

// One archive: its overview (as on the list page) with its scripts, whose
// sections the page shows as a tree. An archive that cannot be read answers
// as the list shows it: errored, with the reason (its sections' routes
// answer 422 with it).
pyhost::Coro archive_overview(Globals g, py::object self, py::object request) {
  std::string result_id = match(request, "result_id");
  py::object reader;
  try {
    py::object finding = pyhost::to_python(reader_of(g, self, result_id));
    reader = co_await pyhost::await(std::move(finding));
  } catch (py::error_already_set& e) {
    if (!e.matches(g["web"].attr("HTTPUnprocessableEntity"))) throw;
    py::object reason = g["json"].attr("loads")(e.value().attr("text"))[py::str("error")];
    g["logger"].attr("warning")("%s", reason);
    py::dict errored;
    errored["result_id"] = result_id;
    errored["status"] = "errored";
    errored["error"] = reason;
    content::add_archive_name(self.attr("archives"), errored);
    co_return json_response(g, self, errored);
  }
  py::object overview = reader.attr("get_overview")();
  pyhost::put(overview, py::str("result_id"), py::str(result_id));
  pyhost::put(overview, py::str("status"), py::str("completed"));
  py::object scripts = reader.attr("scripts");
  pyhost::put(overview, py::str("scripts"), scripts.is_none() ? py::list() : scripts);
  content::add_archive_name(self.attr("archives"), overview);
  co_return json_response(g, self, overview);
}

// One section's record, as the archive's reader holds it.
pyhost::Coro section_record(Globals g, py::object self, py::object request) {
  py::object finding = pyhost::to_python(section_of(g, self, request));
  py::object section = co_await pyhost::await(std::move(finding));
  co_return json_response(g, self, section.attr("data"));
}

// A byte page ends inside a line unless it reaches the slice's end: give
// back only whole lines, so that the next page starts on a line. The kept
// text re-encodes to the bytes read (only the cut tail can hold a partial
// character), which moves next_offset to the first byte not shown.
void keep_whole_lines(py::object page) {
  py::object content = pyhost::get(page, "file_content");
  if (!PyUnicode_Check(content.ptr()) || !pyhost::truthy(pyhost::get(page, "more"))) return;
  py::str text = py::reinterpret_borrow<py::str>(content);
  Py_ssize_t cut = PyUnicode_FindChar(text.ptr(), '\n', 0, PyUnicode_GET_LENGTH(text.ptr()), -1);
  if (cut < 0) return;  // one line longer than a page: shown in pieces
  py::object kept = pyhost::own(PyUnicode_Substring(text.ptr(), 0, cut + 1));
  Py_ssize_t kept_bytes = 0;
  if (PyUnicode_AsUTF8AndSize(kept.ptr(), &kept_bytes) == nullptr) throw py::error_already_set();
  long long offset = pyhost::get(page, "offset").cast<long long>();
  pyhost::put(page, py::str("file_content"), kept);
  pyhost::put(page, py::str("next_offset"), py::int_(offset + kept_bytes));
}

// A section of a Robot archive has messages, not a log file: its pages count
// messages whatever unit is asked for. None for any other section.
pyhost::Coro robot_log(Globals g, py::object self, py::object request) {
  py::object finding = pyhost::to_python(section_of(g, self, request));
  py::object section = co_await pyhost::await(std::move(finding));
  if (!content::robot_archive(section)) co_return py::none();
  std::string unit = py::str(request.attr("query").attr("get")("unit", "messages"));
  if (unit != "bytes" && unit != "lines" && unit != "messages") {
    http_error(g, self, "HTTPBadRequest", "'unit' must be bytes, lines or messages, not '" + unit + "'");
  }
  long long offset = query_count(g, self, request, "offset", 0);
  long long limit = query_count(g, self, request, "limit", content::kMessagesPerPage);
  if (limit > content::kMaxMessagesPerPage) {
    http_error(g, self, "HTTPBadRequest",
               "'limit' must be at most " + std::to_string(content::kMaxMessagesPerPage) + " messages");
  }
  py::object page;
  try {
    py::object reading = pyhost::to_python(content::robot_messages(section, offset, limit));
    page = co_await pyhost::await(std::move(reading));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    http_error(g, self, "HTTPUnprocessableEntity",
               "The messages of section " + match(request, "section_id") + " could not be read: " +
                   std::string(py::str(e.value())));
  }
  co_return json_response(g, self, page);
}

// A section's log, one page: by bytes (offset and limit in bytes from the
// slice's start; the page's reading time does not depend on where in the log
// it lies) or, with unit=lines, by lines.
pyhost::Coro section_log(Globals g, py::object self, py::object request) {
  py::object robot_paging = pyhost::to_python(robot_log(g, self, request));
  py::object robot_page = co_await pyhost::await(std::move(robot_paging));
  if (!robot_page.is_none()) co_return robot_page;
  py::object unit = request.attr("query").attr("get")("unit", "bytes");
  bool lines = py::str(unit).cast<std::string>() == "lines";
  long long offset = query_count(g, self, request, "offset", 0);
  long long limit = query_count(g, self, request, "limit", lines ? kLinesPerPage : kBytesPerPage);
  py::object finding = pyhost::to_python(section_of(g, self, request));
  py::object section = co_await pyhost::await(std::move(finding));
  if (!pyhost::truthy(section.attr("logfile"))) {
    py::object result_meta = pyhost::get(section.attr("archive").attr("results").attr("results"), "meta",
                                       py::dict());
    if (!pyhost::get(result_meta, "result_format").equal(py::str("robot")) || lines) {
      http_error(g, self, "HTTPNotFound", "Section " + match(request, "section_id") + " has no log.");
    }
  }
  py::object reading = lines ? section.attr("read_log_lines")(py::arg("offset") = offset,
                                                             py::arg("limit") = limit)
                             : section.attr("read_logs")(py::arg("offset") = offset,
                                                         py::arg("limit") = limit);
  py::object page = co_await pyhost::await(std::move(reading));
  if (!lines) keep_whole_lines(page);
  co_return json_response(g, self, page);
}

// What the archive's document says of how a section's test ended (for an
// xUnit test case), {"outcome": null} when it says nothing.
pyhost::Coro section_outcome(Globals g, py::object self, py::object request) {
  py::object finding = pyhost::to_python(section_of(g, self, request));
  py::object section = co_await pyhost::await(std::move(finding));
  py::object answer;
  try {
    py::object reading = pyhost::to_python(content::section_outcome(section));
    answer = co_await pyhost::await(std::move(reading));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    http_error(g, self, "HTTPUnprocessableEntity",
               "The outcome of section " + match(request, "section_id") + " could not be read: " +
                   std::string(py::str(e.value())));
  }
  co_return json_response(g, self, answer);
}

// The byte offset (from the slice's start) at which each asked line of a
// section's slice begins, counted as the execution scan counts lines (one per
// "\n"). Runs in a worker thread, without the interpreter lock.
std::vector<long long> line_offsets(const std::string& path, long long start, long long size,
                                    std::vector<long long> wanted) {
  std::vector<long long> found(wanted.size(), -1);
  std::vector<size_t> order(wanted.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return wanted[a] < wanted[b]; });
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       [](std::FILE* f) { return f ? std::fclose(f) : 0; });
  if (!file || fseeko(file.get(), static_cast<off_t>(start), SEEK_SET) != 0) return found;
  std::vector<char> buffer(1 << 20);
  long long line = 0, position = 0;
  size_t next = 0;
  while (next < order.size() && wanted[order[next]] == 0) found[order[next++]] = 0;
  while (next < order.size()) {
    size_t want = buffer.size();
    if (size > 0) want = static_cast<size_t>(std::min<long long>(want, size - position));
    if (want == 0) break;
    size_t got = std::fread(buffer.data(), 1, want, file.get());
    if (got == 0) break;
    const char* p = buffer.data();
    const char* end = p + got;
    while (next < order.size()) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!nl) break;
      ++line;
      long long at = position + (nl - buffer.data()) + 1;
      while (next < order.size() && wanted[order[next]] == line) found[order[next++]] = at;
      p = nl + 1;
    }
    position += static_cast<long long>(got);
  }
  return found;
}

// A section's device command executions, each with the lines it spans
// (start_line, end_line) and the byte offsets where those lines begin, so
// that the page can mark them in its byte pages.
pyhost::Coro section_executions(Globals g, py::object self, py::object request) {
  py::object finding = pyhost::to_python(section_of(g, self, request));
  py::object section = co_await pyhost::await(std::move(finding));
  py::object scanning = section.attr("child_execute");
  py::object executions = co_await pyhost::await(std::move(scanning));
  py::list listed;
  std::vector<long long> wanted;
  for (auto item : executions.attr("values")()) {
    py::object execution = py::reinterpret_borrow<py::object>(item);
    py::object entry = execution.attr("to_json")();
    pyhost::put(entry, py::str("start_line"), execution.attr("start_line"));
    pyhost::put(entry, py::str("end_line"), execution.attr("end_line"));
    wanted.push_back(execution.attr("start_line").cast<long long>());
    wanted.push_back(execution.attr("end_line").cast<long long>());
    listed.append(entry);
  }
  std::string logfile = py::str(section.attr("logfile"));
  std::string dir = py::str(section.attr("archive").attr("dir"));
  if (!wanted.empty() && !logfile.empty() && pyhost::path_inside(dir, logfile)) {
    long long start = section.attr("log_start").cast<long long>();
    long long size = section.attr("log_size").cast<long long>();
    pyhost::ExecutorScope pool = pyhost::thread_pool();
    // Named, not temporary: GCC 12 mishandles temporaries in a co_await operand.
    py::cpp_function work([logfile, start, size, wanted]() {
      std::vector<long long> found;
      {
        py::gil_scoped_release unlocked;
        found = line_offsets(logfile, start, size, wanted);
      }
      py::list out;
      for (long long at : found) out.append(at < 0 ? py::object(py::none()) : py::object(py::int_(at)));
      return out;
    });
    py::object offsets = co_await pool.run(work);
    for (size_t i = 0; i < py::len(listed); ++i) {
      pyhost::put(listed[i], py::str("start_offset"), offsets[py::int_(2 * i)]);
      pyhost::put(listed[i], py::str("end_offset"), offsets[py::int_(2 * i + 1)]);
    }
  }
  py::dict answer;
  answer["executions"] = listed;
  co_return json_response(g, self, answer);
}

// One execution with its own lines; 404 for an id the section's scan does
// not give.
pyhost::Coro section_execution(Globals g, py::object self, py::object request) {
  std::string execution_id = match(request, "execution_id");
  py::object finding = pyhost::to_python(section_of(g, self, request));
  py::object section = co_await pyhost::await(std::move(finding));
  py::object looking = section.attr("get_execution")(execution_id);
  py::object execution = co_await pyhost::await(std::move(looking));
  if (execution.is_none()) http_error(g, self, "HTTPNotFound", "No execution " + execution_id + ".");
  py::object entry = execution.attr("to_json")();
  pyhost::put(entry, py::str("start_line"), execution.attr("start_line"));
  pyhost::put(entry, py::str("end_line"), execution.attr("end_line"));
  py::object reading = execution.attr("read_logs")();
  py::object page = co_await pyhost::await(std::move(reading));
  pyhost::put(entry, py::str("log"), page);
  co_return json_response(g, self, entry);
}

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
  // Before serving starts, so before a kept-alive live run can end and add
  // its archive.
  self.attr("archives") = g["ArchiveManager"]();
  if (pyhost::truthy(archive)) {
    // The archive being viewed is in the index (whether found there or
    // named on the command line), and its id opens it.
    self.attr("res_uuid") = self.attr("archives").attr("add_archive")(archive.attr("file"));
  }
  add_routes(g, self);
  self.attr("on_cleanup").attr("append")(self.attr("_close_archives"));
}

void serve(const Globals& g, py::object self, py::object sock) {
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
  for (const char* name : {"json", "logging", "pathlib"}) m.attr(name) = py::module_::import(name);
  m.attr("web") = py::module_::import("aiohttp.web");
  m.attr("ArchiveManager") = py::module_::import("zerith.log.commands.archive_catalog").attr("ArchiveManager");
  Globals g(m);
  m.attr("logger") = g["logging"].attr("getLogger")(m.attr("__name__"));
  m.attr("API_PREFIX") = "/results";
  py::object here = g["pathlib"].attr("Path")(m.attr("__file__")).attr("parent");
  m.attr("STATIC_DIR") = here.attr("__truediv__")("static");
  py::dict header;
  header["Cache-Control"] = "no-store";
  m.attr("DEFAULT_HEADER") = header;
  m.attr("SHUTDOWN_TIMEOUT") = 2.0;
  // How many parsed archives the server keeps at hand (the last opened).
  // Records may hold values JSON has no form for (dates, paths): their text.
  m.attr("_json_dumps") = py::module_::import("functools").attr("partial")(g["json"].attr("dumps"),
                                                                          py::arg("default") = builtin("str"));
  define_server(m, g);
}
