// Writing the server's answers as JSON.
#include "json.h"

#include "pyhost/classes.h"
#include "pyhost/coroutine.h"
#include "pyhost/finite.h"

#include <algorithm>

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
  py::object text = g["_json_dumps"](data);
  if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) <= kSlicedAbove) {
    return g["web"].attr("json_response")(py::arg("text") = text,
                                          py::arg("headers") = self.attr("_default_header"));
  }
  py::object body = pyhost::own(PyUnicode_AsUTF8String(text.ptr()));
  text = py::object();
  py::object sliced = g["_SlicedBody"](body, py::arg("content_type") = "application/json; charset=utf-8");
  return g["web"].attr("Response")(py::arg("body") = sliced,
                                   py::arg("headers") = self.attr("_default_header"));
}

// Writes the body slice by slice, each written once the connection has taken
// what the one before left waiting: the transport holds a slice, never a
// second copy of the whole body.
pyhost::Coro write_sliced(py::object self, py::object writer) {
  py::object view = pyhost::own(PyMemoryView_FromObject(py::object(self.attr("_value")).ptr()));
  Py_ssize_t size = PyObject_Length(view.ptr());
  if (size < 0) throw py::error_already_set();
  for (Py_ssize_t start = 0; start < size; start += kSlice) {
    py::object slice = pyhost::own(PySequence_GetSlice(view.ptr(), start, std::min(size, start + kSlice)));
    py::object writing = writer.attr("write")(slice);
    co_await pyhost::await(std::move(writing));
  }
  co_return py::none();
}

void define_sliced_body(py::module_& m) {
  pyhost::ClassBuilder cls(m, "_SlicedBody",
                           py::make_tuple(py::module_::import("aiohttp.payload").attr("BytesPayload")),
                           "A JSON answer's body, written in slices (see json_response).");
  pyhost::def_coroutine(cls, "write", [](py::object self, py::object writer) {
    return write_sliced(std::move(self), std::move(writer));
  });
  cls.finish();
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
