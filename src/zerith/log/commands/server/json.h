// JSON answers of the viewer's server: the text of an answer, and answers
// and error answers with the server's default headers. Every answer is
// JSON, errors included.
#pragma once

#include "pyhost/pyhost.h"

#include <string>

namespace zerith::server {

namespace py = pybind11;

// Raises the aiohttp HTTP error `cls` ("HTTPBadRequest", ...) with the JSON
// body {"error": message}; aiohttp answers a handler's HTTP error with it.
[[noreturn]] void http_error(const pyhost::Globals& g, const py::object& self, const char* cls,
                             const std::string& message);

// `data` as a JSON answer with the server's default headers. Values JSON has
// no form for are sent as their text, NaN and the infinities as null.
//
// An answer of more than kSlicedAbove characters (an archive's overview
// lists every section: tens of MiB for a large run) goes out in slices of
// kSlice bytes, each written once the connection has taken the last: sent
// whole, the part the socket does not take at once waits in the
// transport, a copy of most of the body, for every such answer on its way.
py::object json_response(const pyhost::Globals& g, const py::object& self, const py::object& data);
constexpr Py_ssize_t kSlicedAbove = 1024 * 1024;
constexpr Py_ssize_t kSlice = 256 * 1024;

// The module's `_SlicedBody`: aiohttp's bytes payload, written in slices.
void define_sliced_body(py::module_& m);

// JSON text of an answer (the module's `_json_dumps`, which every answer is
// written with).
py::object json_dumps(const pyhost::Globals& g, py::object data);

}  // namespace zerith::server
