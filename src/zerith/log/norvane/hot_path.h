// The interned names of the code that runs for every log record; the
// fast-call tools themselves are pyhost's (pyhost/fast.h).
#pragma once

#include <array>
#include <initializer_list>
#include <string>

#include "norvane.h"
#include "pyhost/fast.h"
#include "pyhost/logging_fast.h"

namespace zerith::norvane {

// Interned names, made once. Raw pointers, kept for the life of the process
// on purpose: nothing of ours runs for them at exit.
struct Names {
  Names();
  // record attributes
  PyObject *process, *processName, *thread, *threadName, *name, *levelname, *seqnum,
      *hostname, *tags, *norvane_appname, *norvane_sev, *norvane_msgname, *message, *parts,
      *asctime, *exc_info, *exc_text, *stack_info, *dunder_dict;
  // methods
  PyObject *update, *copy, *splitlines, *gethostname, *active_count, *getMessage, *usesTime,
      *formatTime, *datefmt, *formatException, *formatStack, *formatMessage, *timetuple, *endswith,
      *dunder_init, *converter, *strftime, *find, *filter, *acquire, *release, *lock, *emit,
      *format, *formatter, *write, *flush, *terminator, *handleError;
  // logging package attributes
  PyObject *logging, *time, *Formatter, *LogRecord, *PercentStyle, *Filterer, *Handler,
      *StreamHandler, *_defaultFormatter, *msg, *args, *created, *_style, *_fmt, *asctime_search,
      *filters, *stream, *_format, *dunder_iter;
  // module-level names
  PyObject *LOG_SEQUENCE_COUNTER, *NORVANE_MSG_SEV_MAP, *NorvaneLogTags, *NorvaneLogRecordPart,
      *socket, *threading, *get_time, *sys, *stdout_, *_stream;
  // keyword names and texts
  PyObject *INFO, *newline, *empty, *percent, *colon_space, *open_bracket, *equals, *close_bracket;
  PyObject *kw_pid_pname, *kw_tid_tname, *kw_part, *kw_part_args;
};
const Names& names();

// The bridge's fast-call tools, under the names this module's files use.
using pyhost::borrow;
using pyhost::call;
using pyhost::call_method;
using pyhost::Call;
using pyhost::fast_context;
using pyhost::fast_getter;
using pyhost::fast_method;
using pyhost::getattr;
using pyhost::global;
using pyhost::own;
using pyhost::setattr;

// Sets the standard record attributes as `original_init` (the interpreter's
// LogRecord.__init__) would, when it is the next initialiser of the record
// and the helpers in `originals` are still its own; false, having done
// nothing, otherwise.
bool set_standard_fields(const Call& c, PyObject* original_init, PyObject* originals);

// Number of lines as str.splitlines() counts them, when it is at most one;
// -1 when there may be more.
Py_ssize_t lines_if_at_most_one(py::handle message);

// next(LOG_SEQUENCE_COUNTER[process]): one draw, indivisible under the GIL.
py::object draw_seqnum(PyObject* globals, py::handle process);

}  // namespace zerith::norvane
