// ScreenHandler: the house screen log, following the process's standard
// output of the moment unless it is given a stream of its own.
#include "hot_path.h"

namespace zerith::norvane {
namespace {

const char kScreenHandlerDoc[] =
    "Log handler that writes records to the screen in the house screen format.\n"
    "\n"
    "Without a stream of its own it writes to whatever sys.stdout is when a\n"
    "record is written; records are coloured unless `coloured` is false.";

// The stream of the moment: the handler's own, else the current standard output.
py::object current_stream(const Call& c) {
  auto [self] = c.bind("stream", {"self"});
  const Names& n = names();
  py::object stream = getattr(self, n._stream);
  return stream.is_none() ? getattr(global(c.globals(), n.sys), n.stdout_) : stream;
}

}  // namespace

void define_screen_handler(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "ScreenHandler", py::make_tuple(g["logging"].attr("StreamHandler")),
                   kScreenHandlerDoc);
  cls.def(
      "__init__",
      [g](py::object self, py::object stream, py::object coloured) {
        // Not the stream handler's own initialiser: it would bind standard error.
        g["logging"].attr("Handler").attr("__init__")(self);
        self.attr("stream") = stream;
        self.attr("coloured") = coloured;
      },
      py::arg("stream") = py::none(), py::arg("coloured") = true);
  cls.def_property(
      "coloured", [](py::object self) { return py::object(self.attr("_coloured")); },
      py::cpp_function(
          [g](py::object self, py::object value) {
            self.attr("_coloured") = value;
            const char* formatter = truthy(value) ? "ColouredScreenFormatter" : "ScreenFormatter";
            self.attr("setFormatter")(g[formatter]());
          }));
  py::list context = fast_context(g);
  py::object stream = pyhost::builtin("property")(
      fast_getter<current_stream>("stream", context, m),
      py::cpp_function([](py::object self, py::object value) { self.attr("_stream") = value; }));
  cls.attr("stream", stream);
  // The record path reads the stream of the moment without the property
  // call while the class's stream is still this property.
  context.append(stream);
  cls.def("__str__", [](py::object self) {
    return py::str("< ") + py::object(py::type::of(self).attr("__name__")) + py::str(" - ") +
           py::object(self.attr("stream").attr("name")) + py::str(" >");
  });
  define_record_path(cls, context, m);
  context[1] = cls.finish();
}

}  // namespace zerith::norvane
