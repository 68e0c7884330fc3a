// The request guard: Host and Origin names, the headers a proxy adds, error
// answers as JSON and the security headers.
#include "guard.h"

#include "json.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zerith::server {

using pyhost::Globals;

namespace {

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

}  // namespace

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

namespace {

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

// Whether `answer` (an HTTP error or a response) is an error not in JSON.
bool plain_error(const py::object& answer) {
  int status = answer.attr("status").cast<int>();
  return status >= 400 && py::str(answer.attr("content_type")).cast<std::string>() != "application/json";
}

// The error answer `answer` as JSON, {"error": message}, with its status and
// its headers but for its type and length.
py::object as_json_error(const Globals& g, const py::object& self, const py::object& answer,
                         const std::string& message) {
  py::object headers = g["CIMultiDict"](answer.attr("headers"));
  headers.attr("popall")("Content-Type", py::none());
  headers.attr("popall")("Content-Length", py::none());
  headers.attr("update")(self.attr("_default_header"));
  return error_answer(g, self, answer.attr("status").cast<int>(), message, headers);
}

// aiohttp's own error answers (no route, method not allowed, a static file
// refused) as JSON; None for answers that are no error or JSON already.
py::object json_error(const Globals& g, const py::object& self, const py::object& request,
                      const py::object& error) {
  if (!plain_error(error)) return py::none();
  std::string message = py::str(error.attr("reason"));
  message += ": " + py::str(request.attr("path")).cast<std::string>();
  return as_json_error(g, self, error, message);
}

// An error answer another part of the application gave in plain text (the
// live socket's engine refusing an origin or an unknown session) as JSON,
// with the text as its error; any other answer as it is.
py::object plain_error_as_json(const Globals& g, const py::object& self, const py::object& response) {
  if (!py::type::of(response).is(g["web"].attr("Response")) || !plain_error(response)) return response;
  py::object message = response.attr("reason");
  pyhost::ignoring_errors([&] {
    py::object text = response.attr("text");
    if (!PyUnicode_Check(text.ptr()) || !pyhost::truthy(text)) return;
    message = text;
    py::object decoded = g["json"].attr("loads")(text);  // engine.io sends its text as a JSON string
    if (PyUnicode_Check(decoded.ptr())) message = decoded;
  });
  return as_json_error(g, self, response, py::str(message));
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

}  // namespace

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

void know_bound_address(const py::object& self, const py::object& sock) {
  pyhost::ignoring_errors([&] {
    py::object address = sock.attr("getsockname")();
    if (PyTuple_Check(address.ptr()) && PyUnicode_Check(py::object(address[py::int_(0)]).ptr())) {
      std::string name = address_name(py::str(address[py::int_(0)]));
      if (!any_address(name)) self.attr("_known_hosts").attr("add")(py::str(name));
    }
  });
}

}  // namespace zerith::server
