// Device command executions in a section's log text: Pattern, LogExecute and
// LogSection's scan.
#include "results_base.h"

namespace zerith::results_base {

void define_pattern(py::module_&, const Globals&) {}
void define_execute(py::module_&, const Globals&) {}
void define_section_executions(ClassBuilder&, const Globals&) {}

}  // namespace zerith::results_base
