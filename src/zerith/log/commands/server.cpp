// zerith.log.commands.server: the log viewer's web server base. It holds the
// archive index, serves the viewer page from the package's static files and
// answers the page's JSON requests under /results (the archive list, one
// archive's scripts and sections, a section's log pages and its device
// command executions), and runs the application on the socket it is given.
//
// Every request passes one guard first: a request whose Host is not one of
// the server's own names is refused, so that a page of another site whose
// name was made to resolve to this machine reads nothing from it; errors are
// answered as JSON; and every answer tells the browser not to sniff it nor
// frame it.
#include "pyhost/finite.h"
#include "pyhost/pyhost.h"
#include "server/content.h"
#include "zerith/log/commands/server_pages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zerith::server {

using pyhost::builtin;
using pyhost::ClassBuilder;
using pyhost::Globals;

void http_error(const Globals& g, const py::object& self, const char* cls, const std::string& message) {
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

namespace {

// The module's PAGE_SIZES entry for `size`, when it is a sound pair.
PageSize configured(const Globals& g, PageSize size) {
  py::object sizes = g.get("PAGE_SIZES", py::none());
  if (!PyDict_Check(sizes.ptr())) return size;
  PyObject* entry = PyDict_GetItemString(sizes.ptr(), size.key);
  if (entry == nullptr || !PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2) return size;
  PyObject* fallback = PyTuple_GET_ITEM(entry, 0);
  PyObject* maximum = PyTuple_GET_ITEM(entry, 1);
  if (!PyLong_CheckExact(fallback) || !PyLong_CheckExact(maximum)) return size;
  long long f = PyLong_AsLongLong(fallback), m = PyLong_AsLongLong(maximum);
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return size;
  }
  if (f < 1 || m < f) return size;
  return PageSize{size.key, f, m};
}

}  // namespace

long long page_limit(const Globals& g, const py::object& self, const py::object& request, PageSize wanted) {
  PageSize size = configured(g, wanted);
  long long limit = query_count(g, self, request, "limit", size.fallback);
  if (limit < 1 || limit > size.maximum) {
    http_error(g, self, "HTTPBadRequest",
               "'limit' must be between 1 and " + std::to_string(size.maximum) + ", not " +
                   std::to_string(limit));
  }
  return limit;
}

namespace {

// --- JSON -----------------------------------------------------------------

// JSON text of an answer. Records may hold values JSON has no form for:
// dates and paths go as their text, NaN and the infinities (which Python's
// writer would put as bare NaN, invalid JSON) as null.
py::object json_dumps(const Globals& g, py::object data) {
  py::object dumps = g["json"].attr("dumps");
  try {
    return dumps(data, py::arg("default") = builtin("str"), py::arg("allow_nan") = false);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  return dumps(pyhost::finite_copy(data), py::arg("default") = builtin("str"), py::arg("allow_nan") = false);
}

// --- hosts ------------------------------------------------------------------

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Whether every character of `text` is a letter or digit (a hexadecimal
// digit unless `alnum`) or one of `marks`.
bool only(const std::string& text, const char* marks, bool alnum) {
  return std::all_of(text.begin(), text.end(), [&](unsigned char c) {
    return (alnum ? std::isalnum(c) != 0 : std::isxdigit(c) != 0) || std::strchr(marks, c) != nullptr;
  });
}

// The name in a Host header or an origin's netloc: lower case, without its
// port, an IPv6 address in brackets. Empty for a text that is no name with
// an optional port (user information, a second name or anything else after
// it): such a text names no server, whatever name it starts with.
std::string host_name(std::string host) {
  size_t begin = host.find_first_not_of(" \t");
  size_t end = host.find_last_not_of(" \t");
  host = begin == std::string::npos ? std::string() : lowered(host.substr(begin, end - begin + 1));
  std::string name, rest;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos || close < 2 || !only(host.substr(1, close - 1), ":.", false)) return {};
    name = host.substr(0, close + 1);
    rest = host.substr(close + 1);
  } else {
    size_t colon = host.find(':');
    if (colon != std::string::npos && host.find(':', colon + 1) != std::string::npos) {
      // An IPv6 address without brackets, as a socket address gives it.
      return only(host, ":.", false) ? "[" + host + "]" : std::string();
    }
    name = host.substr(0, colon);
    if (colon != std::string::npos) rest = host.substr(colon);
    if (name.empty() || !only(name, "-._", true)) return {};
  }
  bool port = rest.empty() || (rest.front() == ':' && rest.find_first_not_of("0123456789", 1) == std::string::npos);
  return port ? name : std::string();
}

// The name under which a socket address is reached.
std::string address_name(const std::string& address) {
  if (address.rfind("::ffff:", 0) == 0 && address.find('.') != std::string::npos) return address.substr(7);
  return host_name(address);
}

bool any_address(const std::string& name) { return name.empty() || name == "0.0.0.0" || name == "[::]"; }

// Whether `name` (empty: no name) is among `names`, or "*" stands for any.
bool listed(const py::handle& names, const std::string& name, bool star) {
  if (names.is_none()) return false;
  auto matches = [&](const std::string& one) { return (star && one == "*") || (!name.empty() && host_name(one) == name); };
  if (PyUnicode_Check(names.ptr())) return matches(py::str(names));
  for (auto entry : names) {
    if (matches(py::str(entry))) return true;
  }
  return false;
}

// Whether `host` (a Host header's value or an origin's netloc, with or
// without port) names this server: the loopback names, the address it is
// bound to and the addresses clients reached it at, the host of the URL it
// was shown under, or a name the settings allow.
bool host_allowed(const Globals& g, const py::object& self, const std::string& host) {
  std::string name = host_name(host);
  if (name.empty()) return listed(py::getattr(g["settings"], "ALLOWED_HOSTS", py::none()), name, true);
  if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
  py::object known = pyhost::optional_attr(self, "_known_hosts");
  if (known && pyhost::has(known, py::str(name))) return true;
  py::object displayed = pyhost::optional_attr(self, "displayed_hosts");
  if (displayed && listed(displayed, name, false)) return true;
  return listed(py::getattr(g["settings"], "ALLOWED_HOSTS", py::none()), name, true);
}

// A Host that is the address the connection arrived at: the machine's own
// address, which no other site's name stands for. Kept, so that the same
// address is known for an origin check.
bool arrived_at(const py::object& self, const py::object& request, const std::string& host) {
  py::object transport = request.attr("transport");
  if (transport.is_none()) return false;
  py::object sockname = transport.attr("get_extra_info")("sockname");
  if (!PyTuple_Check(sockname.ptr()) || py::len(sockname) < 1) return false;
  py::object address = sockname[py::int_(0)];
  if (!PyUnicode_Check(address.ptr())) return false;
  std::string name = address_name(py::str(address));
  if (any_address(name) || name != host_name(host)) return false;
  self.attr("_known_hosts").attr("add")(py::str(name));
  return true;
}

py::object error_answer(const Globals& g, const py::object& self, int status, const std::string& message,
                        py::object headers = py::object()) {
  py::dict body;
  body["error"] = message;
  if (!headers) headers = self.attr("_default_header");
  return g["web"].attr("json_response")(body, py::arg("status") = status, py::arg("headers") = headers,
                                        py::arg("dumps") = g["_json_dumps"]);
}

// The request without the headers by which a proxy names the host the
// client asked for: the server answers for its own Host only, and nothing
// behind it (the live view's origin check included) is to take another.
py::object without_forwarded_host(const Globals& g, const py::object& request) {
  py::object headers = request.attr("headers");
  if (!pyhost::has(headers, py::str("X-Forwarded-Host")) && !pyhost::has(headers, py::str("Forwarded"))) {
    return request;
  }
  py::object kept = g["CIMultiDict"](headers);
  kept.attr("popall")("X-Forwarded-Host", py::none());
  kept.attr("popall")("Forwarded", py::none());
  return request.attr("clone")(py::arg("headers") = kept);
}

// aiohttp's own error answers (no route, method not allowed, a static file
// refused) as JSON; None for answers that are no error or JSON already.
py::object json_error(const Globals& g, const py::object& self, const py::object& request,
                      const py::object& error) {
  int status = error.attr("status").cast<int>();
  if (status < 400 || py::str(error.attr("content_type")).cast<std::string>() == "application/json") {
    return py::none();
  }
  py::object headers = g["CIMultiDict"](error.attr("headers"));
  headers.attr("popall")("Content-Type", py::none());
  headers.attr("popall")("Content-Length", py::none());
  headers.attr("update")(self.attr("_default_header"));
  std::string message = py::str(error.attr("reason"));
  message += ": " + py::str(request.attr("path")).cast<std::string>();
  return error_answer(g, self, status, message, headers);
}

// An error answer another part of the application gave in plain text (the
// live socket's engine refusing an origin or an unknown session) as JSON,
// with the text as its error; any other answer as it is.
py::object plain_error_as_json(const Globals& g, const py::object& self, const py::object& response) {
  if (!py::type::of(response).is(g["web"].attr("Response"))) return response;
  int status = response.attr("status").cast<int>();
  if (status < 400 || py::str(response.attr("content_type")).cast<std::string>() == "application/json") {
    return response;
  }
  py::object message = response.attr("reason");
  pyhost::ignoring_errors([&] {
    py::object text = response.attr("text");
    if (!PyUnicode_Check(text.ptr()) || !pyhost::truthy(text)) return;
    message = text;
    py::object decoded = g["json"].attr("loads")(text);  // engine.io sends its text as a JSON string
    if (PyUnicode_Check(decoded.ptr())) message = decoded;
  });
  py::object headers = g["CIMultiDict"](response.attr("headers"));
  headers.attr("popall")("Content-Type", py::none());
  headers.attr("popall")("Content-Length", py::none());
  headers.attr("update")(self.attr("_default_header"));
  return error_answer(g, self, status, py::str(message), headers);
}

// The hosts a request asks for: its Host header's and, when its target is
// an absolute URL (as sent to a proxy), that URL's host, which names the
// host instead of the header. A client that names no host (HTTP/1.0,
// scripts) is no browser page.
std::vector<std::string> asked_hosts(const Globals& g, const py::object& request) {
  std::vector<std::string> hosts;
  py::object host = request.attr("headers").attr("get")("Host");
  if (pyhost::truthy(host)) hosts.push_back(py::str(host));
  std::string target = py::str(request.attr("raw_path"));
  if (target.find("://") != std::string::npos && target.front() != '/') {
    py::object url = g["URL"](target, py::arg("encoded") = true);
    if (pyhost::truthy(url.attr("absolute"))) hosts.push_back(py::str(url.attr("raw_authority")));
  }
  return hosts;
}

pyhost::Coro guard(Globals g, py::object self, py::object request, py::object handler) {
  for (const std::string& text : asked_hosts(g, request)) {
    if (!host_allowed(g, self, text) && !arrived_at(self, request, text)) {
      g["logger"].attr("warning")("Refused a request for host %r", text);
      co_return error_answer(g, self, 403,
                             "Host '" + text + "' is not one of this server's names; to serve under it, " +
                                 "add it to ALLOWED_HOSTS in zerith.log.commands.settings.");
    }
  }
  request = without_forwarded_host(g, request);
  py::object response;
  try {
    py::object handling = handler(request);
    response = co_await pyhost::await(std::move(handling));
  } catch (py::error_already_set& e) {
    if (e.matches(g["web"].attr("HTTPException"))) {
      response = json_error(g, self, request, e.value());
      if (response.is_none()) throw;
    } else if (e.matches(PyExc_Exception)) {
      g["logger"].attr("error")("Failed to answer %s %s", request.attr("method"), request.attr("path_qs"),
                                py::arg("exc_info") = e.value());
      response = error_answer(g, self, 500, "The server failed to answer this request.");
    } else {
      throw;
    }
  }
  co_return plain_error_as_json(g, self, response);
}

// Every answer, the page's files and the live socket's included: no type
// guessing, no framing by any page.
pyhost::Coro secure_headers(Globals g, py::object, py::object, py::object response) {
  py::object headers = response.attr("headers");
  for (auto item : py::dict(g["SECURITY_HEADERS"])) headers[item.first] = item.second;
  co_return py::none();
}

// --- archives and sections --------------------------------------------------

std::string match(const py::object& request, const char* name) {
  return py::str(request.attr("match_info")[py::str(name)]);
}

// An integer of a record as a 64-bit one: ValueError (an unreadable
// archive) when it does not fit.
long long record_int(const py::object& value, const char* what) {
  py::object number = pyhost::own(PyNumber_Index(value.ptr()));
  int overflow = 0;
  long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) throw py::value_error(std::string(what) + " " + py::repr(number).cast<std::string>() +
                                      " is out of range");
  return result;
}

// Raises the answer to a failure to read what an archive holds: 422 with
// the reason, the server going on; HTTP errors and anything that is no
// error (a cancelled request) pass as they are. Called in a handler of the
// failure.
[[noreturn]] void unreadable(const Globals& g, const py::object& self, const py::object& request,
                             py::error_already_set& e) {
  if (!e.matches(PyExc_Exception) || e.matches(g["web"].attr("HTTPException"))) throw;
  std::string reason = py::str(e.value());
  std::string message = "The log of section " + match(request, "section_id") + " of archive " +
                        match(request, "result_id") + " could not be read: " + reason;
  g["logger"].attr("warning")("%s", message);
  http_error(g, self, "HTTPUnprocessableEntity", message);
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

bool robot_section(const py::object& section) {
  py::object meta = pyhost::get(section.attr("archive").attr("results").attr("results"), "meta", py::dict());
  return pyhost::get(meta, "result_format").equal(py::str("robot"));
}

// A section whose record names no log file (an xUnit test case, say) has
// no log; a Robot section's log is its messages.
bool has_log(const py::object& section) {
  return pyhost::truthy(section.attr("logfile")) || robot_section(section);
}

pyhost::Coro results_list(Globals g, py::object self, py::object request) {
  long long offset = query_count(g, self, request, "offset", 0);
  long long limit = page_limit(g, self, request, kArchivesPage);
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
  py::object scripts;
  try {
    // Pytest names a test by its function alone: the class tells apart the
    // cases of one name.
    py::object classing = pyhost::to_python(content::classed_scripts(reader));
    scripts = co_await pyhost::await(std::move(classing));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    std::string message = "The test classes of archive " + result_id +
                          " could not be read: " + std::string(py::str(e.value()));
    g["logger"].attr("warning")("%s", message);
    scripts = reader.attr("scripts");
    if (scripts.is_none()) scripts = py::list();
  }
  pyhost::put(overview, py::str("scripts"), scripts);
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

// The page of a section without a log: empty, and saying so.
py::dict no_log_page(bool lines, long long limit) {
  py::dict page;
  page["unit"] = lines ? "lines" : "bytes";
  page["offset"] = 0;
  page["limit"] = limit;
  page["file_content"] = lines ? py::object(py::list()) : py::object(py::str(""));
  if (!lines) page["count"] = 0;
  page["more"] = false;
  page["next_offset"] = 0;
  page["no_log"] = true;
  return page;
}

// A section's log, one page: by bytes (offset and limit in bytes from the
// slice's start; the page's reading time does not depend on where in the log
// it lies) or, with unit=lines, by lines. A line page holds at most as many
// bytes as the largest byte page, a longer line cut.
pyhost::Coro section_log(Globals g, py::object self, py::object request) {
  std::string unit = py::str(request.attr("query").attr("get")("unit", "bytes"));
  if (unit != "bytes" && unit != "lines" && unit != "messages") {
    http_error(g, self, "HTTPBadRequest", "'unit' must be bytes, lines or messages, not '" + unit + "'");
  }
  bool lines = unit == "lines";
  long long offset = query_count(g, self, request, "offset", 0);
  py::object finding = pyhost::to_python(section_of(g, self, request));
  py::object section = co_await pyhost::await(std::move(finding));
  // A Robot section's log is its messages, whatever the unit asked.
  bool robot = robot_section(section);
  long long limit = page_limit(g, self, request, robot ? kMessagesPage : lines ? kLogLinesPage : kLogBytesPage);
  if (!robot && !pyhost::truthy(section.attr("logfile"))) co_return json_response(g, self, no_log_page(lines, limit));
  if (!robot && unit == "messages") {
    http_error(g, self, "HTTPBadRequest",
               "Section " + match(request, "section_id") + " holds no messages: 'unit' must be bytes or lines");
  }
  py::object page;
  try {
    py::object reading = robot ? pyhost::to_python(content::robot_messages(section, offset, limit))
                         : lines ? section.attr("read_log_lines")(py::arg("offset") = offset, py::arg("limit") = limit,
                                                                  py::arg("max_bytes") = kLogBytesPage.maximum)
                                 : section.attr("read_logs")(py::arg("offset") = offset, py::arg("limit") = limit);
    page = co_await pyhost::await(std::move(reading));
  } catch (py::error_already_set& e) {
    unreadable(g, self, request, e);
  }
  if (!robot) {
    if (!lines) keep_whole_lines(page);
    pyhost::put(page, py::str("unit"), py::str(unit));
    pyhost::put(page, py::str("limit"), py::int_(limit));
  }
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
    std::string message = "The outcome of section " + match(request, "section_id") + " of archive " +
                          match(request, "result_id") + " could not be read: " + std::string(py::str(e.value()));
    g["logger"].attr("warning")("%s", message);
    http_error(g, self, "HTTPUnprocessableEntity", message);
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

// An execution as the page lists it: its record and the lines it spans.
py::object execution_entry(const py::object& execution) {
  py::object entry = execution.attr("to_json")();
  pyhost::put(entry, py::str("start_line"), execution.attr("start_line"));
  pyhost::put(entry, py::str("end_line"), execution.attr("end_line"));
  return entry;
}

// A long list is made in turns of this many entries, the other requests
// answered in between.
constexpr size_t kEntriesBetweenTurns = 1000;

// A section's device command executions, listed: each with the lines it
// spans (start_line, end_line) and the byte offsets where those lines begin,
// so that the page can mark them in its byte pages. Gives the list, the
// executions by id and each entry's JSON text (a page of the list is then
// put together from texts, not written out again for every request).
pyhost::Coro list_executions(Globals g, py::object section) {
  py::object scanning = section.attr("child_execute");
  py::object executions = co_await pyhost::await(std::move(scanning));
  py::list listed;
  std::vector<long long> wanted;
  py::list all(executions.attr("values")());
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0 && i % kEntriesBetweenTurns == 0) {
      py::object turn = g["asyncio"].attr("sleep")(0);
      co_await pyhost::await(std::move(turn));
    }
    py::object entry = execution_entry(all[i]);
    wanted.push_back(record_int(pyhost::get(entry, "start_line"), "start_line"));
    wanted.push_back(record_int(pyhost::get(entry, "end_line"), "end_line"));
    listed.append(entry);
  }
  std::string logfile = py::str(section.attr("logfile"));
  std::string dir = py::str(section.attr("archive").attr("dir"));
  if (!wanted.empty() && !logfile.empty() && pyhost::path_inside(dir, logfile)) {
    long long start = record_int(section.attr("log_start"), "log_start");
    long long size = record_int(section.attr("log_size"), "log_size");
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
  py::list encoded;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (i > 0 && i % kEntriesBetweenTurns == 0) {
      py::object turn = g["asyncio"].attr("sleep")(0);
      co_await pyhost::await(std::move(turn));
    }
    encoded.append(json_dumps(g, listed[i]).attr("encode")("utf-8"));
  }
  co_return py::make_tuple(listed, executions, encoded);
}

// How many sections' execution lists the server keeps at hand.
constexpr size_t kKeptExecutionLists = 16;

// The asked section's executions as list_executions gives them. The
// scan reads the whole log slice: it is made once per section and shared,
// by every request that comes while it runs and by those that come after
// (the last few sections' lists are kept), so that a page of a long list
// costs its page. A section without a log has none.
pyhost::Coro executions_of(Globals g, py::object self, py::object request) {
  py::object finding = pyhost::to_python(section_of(g, self, request));
  py::object section = co_await pyhost::await(std::move(finding));
  if (!has_log(section)) co_return py::make_tuple(py::list(), py::dict(), py::list());
  py::dict kept = self.attr("_execution_lists");
  py::object task = pyhost::get(kept, section);
  if (task.is_none()) {
    task = g["asyncio"].attr("ensure_future")(pyhost::to_python(list_executions(g, section)));
    task.attr("add_done_callback")(g["_take_outcome"]);
  } else {
    kept.attr("pop")(section);
  }
  kept[section] = task;  // the most recently used last
  while (py::len(kept) > kKeptExecutionLists) kept.attr("pop")(*py::iter(kept));
  py::object listed;
  try {
    // Shielded: a request that ends early does not end the others' scan.
    py::object waiting = g["asyncio"].attr("shield")(task);
    listed = co_await pyhost::await(std::move(waiting));
  } catch (py::error_already_set& e) {
    if (pyhost::truthy(task.attr("done")()) && pyhost::get(kept, section).is(task)) kept.attr("pop")(section);
    unreadable(g, self, request, e);
  }
  co_return listed;
}

// A section's executions, one page of the list.
pyhost::Coro section_executions(Globals g, py::object self, py::object request) {
  long long offset = query_count(g, self, request, "offset", 0);
  long long limit = page_limit(g, self, request, kExecutionsPage);
  py::object listing = pyhost::to_python(executions_of(g, self, request));
  py::object listed = co_await pyhost::await(std::move(listing));
  py::object encoded = listed[py::int_(2)];
  Py_ssize_t total = py::len(encoded);
  Py_ssize_t first = static_cast<Py_ssize_t>(std::min<long long>(offset, total));
  Py_ssize_t last = static_cast<Py_ssize_t>(std::min<long long>(first + limit, total));
  py::object entries = pyhost::own(PyList_GetSlice(encoded.ptr(), first, last));
  py::object joined = py::bytes(", ").attr("join")(entries);
  std::string rest = "], \"total\": " + std::to_string(total) + ", \"offset\": " + std::to_string(offset) +
                     ", \"limit\": " + std::to_string(limit) + ", \"more\": " + (last < total ? "true" : "false") +
                     ", \"next_offset\": " + std::to_string(std::max<long long>(offset, last)) + "}";
  py::object body = py::bytes("{\"executions\": [") + joined + py::bytes(rest);
  co_return g["web"].attr("Response")(py::arg("body") = body, py::arg("content_type") = "application/json",
                                      py::arg("headers") = self.attr("_default_header"));
}

// One execution with a page of its own lines (offset and limit in lines
// from its first line); 404 for an id the section's scan does not give.
pyhost::Coro section_execution(Globals g, py::object self, py::object request) {
  std::string execution_id = match(request, "execution_id");
  long long offset = query_count(g, self, request, "offset", 0);
  long long limit = page_limit(g, self, request, kExecutionLinesPage);
  py::object listing = pyhost::to_python(executions_of(g, self, request));
  py::object listed = co_await pyhost::await(std::move(listing));
  py::object execution = pyhost::get(listed[py::int_(1)], py::str(execution_id));
  if (execution.is_none()) http_error(g, self, "HTTPNotFound", "No execution " + execution_id + ".");
  py::object entry = execution_entry(execution);
  long long start = record_int(pyhost::get(entry, "start_line"), "start_line");
  long long count = std::max(0LL, record_int(pyhost::get(entry, "end_line"), "end_line") - start);
  long long first = std::min(offset, count);
  long long want = std::min(limit, count - first);
  py::object logfile = execution.attr("logfile");
  py::object content = py::list();
  bool truncated = false;
  if (want > 0 && pyhost::truthy(logfile)) {
    try {
      py::object reading = execution.attr("archive").attr("read_lines")(
          logfile, py::arg("offset") = start + first, py::arg("limit") = want,
          py::arg("log_start") = execution.attr("section_log_start"),
          py::arg("log_size") = execution.attr("section_log_size"), py::arg("max_bytes") = kLogBytesPage.maximum);
      py::object page = co_await pyhost::await(std::move(reading));
      content = pyhost::get(page, "file_content");
      truncated = pyhost::truthy(pyhost::get(page, "truncated", Py_False));
    } catch (py::error_already_set& e) {
      unreadable(g, self, request, e);
    }
  }
  long long shown = static_cast<long long>(py::len(content));
  py::dict log;
  log["file_content"] = content;
  log["offset"] = first;
  log["limit"] = limit;
  log["more"] = shown > 0 && first + shown < count;
  log["next_offset"] = first + shown;
  log["unit"] = "lines";
  log["total"] = count;
  if (truncated) log["truncated"] = true;
  if (!pyhost::truthy(logfile)) log["no_log"] = true;
  pyhost::put(entry, py::str("log"), log);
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
  self.attr("_known_hosts") = py::set();
  self.attr("_execution_lists") = py::dict();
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
  pyhost::ignoring_errors([&] {
    py::object address = sock.attr("getsockname")();
    if (PyTuple_Check(address.ptr()) && PyUnicode_Check(py::object(address[py::int_(0)]).ptr())) {
      std::string name = address_name(py::str(address[py::int_(0)]));
      if (!any_address(name)) self.attr("_known_hosts").attr("add")(py::str(name));
    }
  });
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
  define_server(m, g);
}
