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
py::object json_response(const pyhost::Globals& g, const py::object& self, const py::object& data);

// JSON text of an answer (the module's `_json_dumps`, which every answer is
// written with).
py::object json_dumps(const pyhost::Globals& g, py::object data);

}  // namespace zerith::server
