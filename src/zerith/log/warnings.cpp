// zerith.log.warnings: routes the interpreter's warnings into the log and
// always shows the deprecation warnings of chosen modules.
//
// This module's own last name is "warnings": every use below goes to the
// interpreter's standard module, imported by its absolute name.
#include "pyhost/pyhost.h"

namespace zerith::warnings {
namespace {

namespace py = pybind11;
using pyhost::Globals;
// str(obj) itself: neither the object's __format__ nor, for a str subclass,
// its text without its own __str__.
using pyhost::as_str;

const char kEnableDeprecationDoc[] =
    "enable_deprecation_warnings\n"
    "\n"
    "This API enables the printing of DeprecationWarnings.\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    module (str): regular expression of the modules to enable deprecation\n"
    "                  warnings for. Defaults to 'zerith\\..*|__main__'.\n";

const char kEnableToLogDoc[] =
    "enable_warnings_to_log\n"
    "\n"
    "Overwrites warnings.showwarning() with an implementation that redirects\n"
    "warnings to logging (in addition to file).\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    None\n";

const char kLogWarningDoc[] =
    "log_warning\n"
    "\n"
    "Replaces the warnings.showwarning interface to write to both file and log.\n"
    "Does not default to writing to standard error when no file is passed.\n";

void define_functions(py::module_& m, const Globals& g) {
  pyhost::def_function(
      m, "enable_deprecation_warnings",
      [g](py::object module) {
        py::object warnings = g["warnings"];
        // Adds an 'always' filter for DeprecationWarning from modules matching the pattern.
        // OrderedDict.fromkeys then keeps each equal filter tuple only at its first position,
        // dropping copies further down the list.
        warnings.attr("filterwarnings")("always", py::arg("category") = py::handle(PyExc_DeprecationWarning),
                                        py::arg("module") = module);
        // One entry per distinct filter, where it first stands.
        py::object unique = g["collections"].attr("OrderedDict").attr("fromkeys")(warnings.attr("filters"));
        warnings.attr("filters") = py::list(unique);
      },
      py::arg("module") = "zerith\\..*|__main__", py::doc(kEnableDeprecationDoc));

  pyhost::def_function(
      m, "enable_warnings_to_log",
      [g]() {
        py::object warnings = g["warnings"];
        // The previous showwarning is kept in _oldshowwarning before log_warning replaces it.
        warnings.attr("_oldshowwarning") = warnings.attr("showwarning");
        warnings.attr("showwarning") = g["log_warning"];
      },
      py::doc(kEnableToLogDoc));

  pyhost::def_function(
      m, "log_warning",
      [g](py::object message, py::object category, py::object filename, py::object lineno,
          py::object file, py::object line) {
        // Builds text of the form 'file:lineno:\nCategory: message\n', so 'a.py', 3, UserWarning
        // and 'x' give 'a.py:3:\nUserWarning: x\n'. When a source line is available, it is added
        // stripped and indented by two spaces.
        py::object text = as_str(filename) + py::str(":") + as_str(lineno) + py::str(":\n") +
                          as_str(category.attr("__name__")) + py::str(": ") + as_str(message) +
                          py::str("\n");
        // When no line is passed, linecache supplies it; an empty result adds nothing.
        if (line.is_none()) line = g["linecache"].attr("getline")(filename, lineno);
        if (py::bool_(line)) {
          text = text + py::str("  ") + as_str(line.attr("strip")()) + py::str("\n");
        }
        g["logger"].attr("warning")(text);
        if (!file.is_none()) {
          // OSError-family write failures are dropped, so a broken file cannot stop the warning
          // from being logged.
          pyhost::ignoring_errors([&] { file.attr("write")(text); }, PyExc_OSError);
        }
      },
      py::arg("message"), py::arg("category"), py::arg("filename"), py::arg("lineno"),
      py::arg("file") = py::none(), py::arg("line") = py::none(), py::doc(kLogWarningDoc));
}

}  // namespace
}  // namespace zerith::warnings

PYBIND11_MODULE(warnings, m) {
  using namespace zerith::warnings;
  pyhost::PlainDocstrings docstrings;
  // These attributes are the globals that g reads, so g["warnings"] and the others resolve to
  // these absolute imports.
  m.attr("logging") = py::module_::import("logging");
  m.attr("warnings") = py::module_::import("warnings");
  m.attr("linecache") = py::module_::import("linecache");
  m.attr("collections") = py::module_::import("collections");
  Globals g(m);
  py::list all;
  // __all__ leaves out log_warning, so star imports skip it, though it remains a module attribute.
  all.append("enable_deprecation_warnings");
  all.append("enable_warnings_to_log");
  m.attr("__all__") = all;
  // Every redirected warning goes to the logger named 'warnings' at warning level.
  m.attr("logger") = g["logging"].attr("getLogger")("warnings");
  define_functions(m, g);
}
