// The guard every request of the viewer's server passes first: a request
// whose Host is not one of the server's own names is refused, so that a page
// of another site whose name was made to resolve to this machine reads
// nothing from it; errors are answered as JSON; and every answer tells the
// browser not to sniff it nor frame it.
#pragma once

#include "pyhost/pyhost.h"

#include <string>

namespace zerith::server {

namespace py = pybind11;

// Whether `host` (a Host header's value or an origin's netloc, with or
// without port) names this server: the loopback names, the address it is
// bound to and the addresses clients reached it at, the host of the URL it
// was shown under, or a name the settings allow.
bool host_allowed(const pyhost::Globals& g, const py::object& self, const std::string& host);

// The middleware: checks the hosts a request asks for, drops the headers by
// which a proxy names another host, and answers every error as JSON.
pyhost::Coro guard(pyhost::Globals g, py::object self, py::object request, py::object handler);

// The response-prepare hook that puts the security headers on every answer.
pyhost::Coro secure_headers(pyhost::Globals g, py::object, py::object, py::object response);

// Counts the address the socket `sock` is bound to among the server's names
// (not the any-address: a client reaches that at one of the machine's
// addresses).
void know_bound_address(const py::object& self, const py::object& sock);

}  // namespace zerith::server
