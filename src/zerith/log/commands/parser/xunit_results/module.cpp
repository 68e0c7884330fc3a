// The module zerith.log.commands.parser.xunit_results: binds the names its
// functions read when they run, then builds to_timedelta, the test objects
// and the reader, in that order, then the worker's half of the document load.
#include "xunit_results.h"

#include "../reader_errors.h"

namespace zerith::xunit_results {

namespace {
bool assertions = true;
}  // namespace

bool assertions_enabled() { return assertions; }

}  // namespace zerith::xunit_results

PYBIND11_MODULE(xunit_results, m) {
  using namespace zerith::xunit_results;
  pyhost::PlainDocstrings docstrings;
  // An optimised interpreter (python -O) skips the document's checks, as it
  // skips every assertion.
  assertions = pyhost::truthy(pyhost::builtin("__debug__"));
  for (const char* name : {"os", "math", "asyncio", "unittest"}) {
    m.attr(name) = py::module_::import(name);
  }
  py::module_::import("concurrent.futures");
  m.attr("concurrent") = py::module_::import("concurrent");
  m.attr("partial") = py::module_::import("functools").attr("partial");
  m.attr("timedelta") = py::module_::import("datetime").attr("timedelta");
  m.attr("ElementTree") = py::module_::import("xml.etree.ElementTree");
  m.attr("BaseResultsParser") =
      py::module_::import("zerith.log.commands.parser.base_parser").attr("BaseResultsParser");
  names();
  zerith::reader_errors::import_types();
  Globals g(m);
  define_to_timedelta(m);
  define_test_result(m, g);
  define_test_case(m, g);
  define_test_suite(m, g);
  define_reader(m, g);
  define_worker(m);
  define_outcomes(m, g);
}
