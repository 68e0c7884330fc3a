// Writing the server's answers as JSON.
#include "json.h"

#include "pyhost/finite.h"

namespace zerith::server {

using pyhost::builtin;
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

}  // namespace zerith::server
