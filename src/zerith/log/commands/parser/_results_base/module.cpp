// The module body: its imports, the results-service address, the logger and
// the classes, in that order.
#include "results_base.h"

PYBIND11_MODULE(_results_base, m) {
  using namespace zerith::results_base;
  pyhost::PlainDocstrings docstrings;
  for (const char* name : {"re", "uuid", "asyncio", "logging", "aiofiles"})
    m.attr(name) = py::module_::import(name);
  // The section views reach concurrent.futures through the package.
  py::module_::import("concurrent.futures");
  m.attr("concurrent") = py::module_::import("concurrent");
  m.attr("collections") = py::module_::import("collections");
  m.attr("partial") = py::module_::import("functools").attr("partial");
  // The results service is optional: any failure to learn its address means
  // sections carry no link into it.
  py::object url = py::str("");
  try {
    url = py::module_::import("orrery.results.settings").attr("ADVERTISED_URL");
  } catch (py::error_already_set&) {
  }
  m.attr("ADVERTISED_URL") = url;
  m.attr("logger") = m.attr("logging").attr("getLogger")("zerith.log.commands.parser._results_base");
  Globals g(m);
  NativeSectionPtr section = make_native_section();
  define_reader(m, g, section);
  define_pattern(m, g);
  auto native = std::make_shared<NativeExecute>();
  define_section(m, g, native, section);
  define_execute(m, g, native);
}
