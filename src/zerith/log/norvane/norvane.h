// zerith.log.norvane internals: the pieces of the house logging module, each
// defined by its own file and assembled in order by module.cpp.
#pragma once

#include "pyhost/pyhost.h"

namespace zerith::norvane {

namespace py = pybind11;
using pyhost::ClassBuilder;
using pyhost::Globals;

// The house record: NorvaneLogTags, NorvaneLogRecordPart, NorvaneLogRecord.
void define_records(py::module_& m, const Globals& g);
// NorvaneLogFormatter and the screen and task-log formatters.
void define_formatters(py::module_& m, const Globals& g);
void define_screen_handler(py::module_& m, const Globals& g);
void define_task_log_handler(py::module_& m, const Globals& g);
// handle and emit of both handlers, for a class whose fast-call context is
// `context`.
void define_record_path(ClassBuilder& cls, const py::list& context, py::module_& m);
// Fork handling lives in the task-log handler's class body, in two runs of
// methods: the host's switches, then the hooks the platform calls.
void define_fork_switches(ClassBuilder& cls, const Globals& g, py::module_& m);
void define_fork_hooks(ClassBuilder& cls, const Globals& g);
// managed_handlers, closeManagedHandlers and the exit hook.
void define_managed_handlers(py::module_& m, const Globals& g);

using pyhost::global_or_builtin;
using pyhost::truthy;

// Runs `body` holding the handler's own lock (acquire/release, so a subclass
// that overrides them is honoured), giving it back on every way out.
template <typename F>
void with_handler_lock(const py::object& handler, F&& body) {
  handler.attr("acquire")();
  try {
    body();
  } catch (...) {
    handler.attr("release")();
    throw;
  }
  handler.attr("release")();
}

}  // namespace zerith::norvane
