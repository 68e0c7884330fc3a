// zerith.log.commands.parser._results_base: the results reader base, the
// section views over its records and the device command executions found in
// a section's log. This header joins the module's files; nothing else uses it.
#pragma once

#include "pyhost/pyhost.h"

#include <memory>
#include <string>
#include <string_view>

namespace zerith::results_base {

namespace py = pybind11;
using pyhost::ClassBuilder;
using pyhost::Globals;

// The methods LogExecute is built with, so that the scan knows when the
// module's LogExecute is still its own and may be filled directly, the line
// tests LogSection is built with, so that it knows when a section's are
// still those, and the uuid3 the module was imported with, so that it knows
// when ids may be made here. Filled by define_execute and define_section,
// read by the scan; held by the functions that use it.
struct NativeExecute {
  py::object cls, init, format_type;
  py::object has_line_prefix, get_time;
  py::object uuid3;
};
using NativeExecutePtr = std::shared_ptr<NativeExecute>;

// What LogSection is built with (the class, its __init__ and the texts a view
// is made of), so that the index knows when the module's LogSection is still
// its own. Filled by define_section; held by the functions that use it.
struct NativeSection;
using NativeSectionPtr = std::shared_ptr<NativeSection>;
NativeSectionPtr make_native_section();

// The views of one section index: LogSection(archive, section, host,
// result_id) through whatever the module holds as LogSection now. Its own
// class is allocated and initialised here exactly as calling it would, with
// no call through the interpreter per record; what one view learnt about
// joining log paths serves the next.
class SectionViews {
 public:
  SectionViews(const Globals& g, NativeSectionPtr native);
  ~SectionViews();
  SectionViews(const SectionViews&) = delete;
  SectionViews& operator=(const SectionViews&) = delete;

  py::object make(const py::object& archive, const py::object& section, const py::object& host,
                  const py::object& result_id);

  struct Joins;  // what the views of this index learnt about log paths

 private:
  const Globals& g_;
  NativeSectionPtr native_;
  std::unique_ptr<Joins> joins_;
};

void define_reader(py::module_& m, const Globals& g, const NativeSectionPtr& section);
void define_pattern(py::module_& m, const Globals& g);  // Pattern
void define_section(py::module_& m, const Globals& g, const NativeExecutePtr& native,
                    const NativeSectionPtr& section);
void define_execute(py::module_& m, const Globals& g, const NativeExecutePtr& native);

// LogSection's execution scan (child_execute, all_executions,
// get_execution), placed in the class at their turn.
void define_section_executions(ClassBuilder& cls, const Globals& g, const NativeExecutePtr& native);
// LogSection's get_robot_log_content.
void define_section_robot(ClassBuilder& cls, const Globals& g);

// The header-line tests of LogSection, on UTF-8 text, for the scan's hot loop.
bool has_line_prefix(std::string_view line, std::string_view host);
// The time of day of a header line; false when the line has none.
bool line_time(std::string_view line, std::string_view& out);

// The path of a section's log file once it is known to lie inside the
// archive's directory (also after following symbolic links); ValueError
// otherwise. Log paths come from the archive's own content.
std::string checked_log_path(const py::object& archive, const py::object& logfile);

// A read of a section's log refused for what its record holds, said of the
// results document the record was read from and of the section:
// "results.json: the section 'connect' has a negative 'begin': -1".
[[noreturn]] void refuse_read(const py::object& view, PyObject* type, const py::str& what);
// checked_log_path() for a view, its refusal said of the document.
void check_log_path(const py::object& view, const py::object& archive, const py::object& logfile);
// Refuses a slice that no file has: a negative start (the document's
// 'begin'), or a start or size beyond what a file offset holds.
void check_slice(const py::object& view);
// The host a view's header lines are told by: text, or None (no header
// lines); anything else is refused.
void check_host(const py::object& view);
// Runs after a failed open or read of a view's log file: a file the
// archive does not hold is said of the document; any other error is
// raised as it is.
[[noreturn]] void refuse_missing_log(const py::object& view, py::error_already_set& e,
                                     const py::object& logfile);

}  // namespace zerith::results_base
