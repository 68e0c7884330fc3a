// zerith.log.commands.parser._reader_errors: what the results readers raise
// when a document lacks what they must read.
//
// MissingKey is a KeyError whose `args` are the missing key alone, as a
// plain KeyError's are, but whose text is the reason the reader gave (the
// document and what it lacks) rather than the key's repr: "results.json: the
// job report lacks the key 'id'" where a plain KeyError reads "'id'".
#include "pyhost/pyhost.h"

namespace {

namespace py = pybind11;

py::object text_of(py::handle error) {
  py::object reason = pyhost::optional_attr(error, "reason");
  if (reason && PyUnicode_Check(reason.ptr())) return reason;
  // Without a reason of its own it reads as any KeyError.
  return pyhost::own(reinterpret_cast<PyTypeObject*>(PyExc_KeyError)->tp_str(error.ptr()));
}

}  // namespace

PYBIND11_MODULE(_reader_errors, m) {
  pyhost::PlainDocstrings docstrings;
  py::object cls = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "zerith.log.commands.parser._reader_errors.MissingKey",
      "A key, attribute or element a results document lacks. args: the missing key, as a "
      "KeyError's; reason: the document and what it lacks, which is the error's text.",
      PyExc_KeyError, nullptr));
  if (!cls) throw py::error_already_set();
  cls.attr("__str__") =
      py::cpp_function([](py::handle self) { return text_of(self); }, py::name("__str__"),
                       py::is_method(cls), py::sibling(py::getattr(cls, "__str__", py::none())));
  m.attr("MissingKey") = cls;
}
