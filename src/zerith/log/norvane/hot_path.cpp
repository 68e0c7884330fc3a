// The interned names of the per-record code.
#include "hot_path.h"

#include <cstring>

namespace zerith::norvane {
namespace {

using pyhost::intern;

// Takes over the references of `items`.
PyObject* tuple_of(std::initializer_list<PyObject*> items) {
  // If PyTuple_New fails, the items are not stored and the exception propagates.
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (tuple == nullptr) throw py::error_already_set();
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM steals each reference, so the tuple alone owns them afterwards.
  for (PyObject* item : items) PyTuple_SET_ITEM(tuple, i++, item);
  return tuple;
}

}  // namespace

// Each name is interned once for the process. Interned strings are shared objects, so attribute
// and dictionary lookups with them can match by pointer before comparing text. The kw_ members are
// ready-made tuples of keyword names; kw_part_args orders them as record, message, index, total.
Names::Names()
    : process(intern("process")),
      processName(intern("processName")),
      thread(intern("thread")),
      threadName(intern("threadName")),
      name(intern("name")),
      levelname(intern("levelname")),
      seqnum(intern("seqnum")),
      hostname(intern("hostname")),
      tags(intern("tags")),
      norvane_appname(intern("norvane_appname")),
      norvane_sev(intern("norvane_sev")),
      norvane_msgname(intern("norvane_msgname")),
      message(intern("message")),
      parts(intern("parts")),
      asctime(intern("asctime")),
      exc_info(intern("exc_info")),
      exc_text(intern("exc_text")),
      stack_info(intern("stack_info")),
      dunder_dict(intern("__dict__")),
      update(intern("update")),
      copy(intern("copy")),
      splitlines(intern("splitlines")),
      gethostname(intern("gethostname")),
      active_count(intern("active_count")),
      getMessage(intern("getMessage")),
      usesTime(intern("usesTime")),
      formatTime(intern("formatTime")),
      datefmt(intern("datefmt")),
      formatException(intern("formatException")),
      formatStack(intern("formatStack")),
      formatMessage(intern("formatMessage")),
      timetuple(intern("timetuple")),
      endswith(intern("endswith")),
      dunder_init(intern("__init__")),
      converter(intern("converter")),
      strftime(intern("strftime")),
      find(intern("find")),
      filter(intern("filter")),
      acquire(intern("acquire")),
      release(intern("release")),
      lock(intern("lock")),
      emit(intern("emit")),
      format(intern("format")),
      formatter(intern("formatter")),
      write(intern("write")),
      flush(intern("flush")),
      terminator(intern("terminator")),
      handleError(intern("handleError")),
      logging(intern("logging")),
      time(intern("time")),
      Formatter(intern("Formatter")),
      LogRecord(intern("LogRecord")),
      PercentStyle(intern("PercentStyle")),
      Filterer(intern("Filterer")),
      Handler(intern("Handler")),
      StreamHandler(intern("StreamHandler")),
      _defaultFormatter(intern("_defaultFormatter")),
      msg(intern("msg")),
      args(intern("args")),
      created(intern("created")),
      _style(intern("_style")),
      _fmt(intern("_fmt")),
      asctime_search(intern("asctime_search")),
      filters(intern("filters")),
      stream(intern("stream")),
      _format(intern("_format")),
      dunder_iter(intern("__iter__")),
      LOG_SEQUENCE_COUNTER(intern("LOG_SEQUENCE_COUNTER")),
      NORVANE_MSG_SEV_MAP(intern("NORVANE_MSG_SEV_MAP")),
      NorvaneLogTags(intern("NorvaneLogTags")),
      NorvaneLogRecordPart(intern("NorvaneLogRecordPart")),
      socket(intern("socket")),
      threading(intern("threading")),
      get_time(intern("get_time")),
      sys(intern("sys")),
      stdout_(intern("stdout")),
      _stream(intern("_stream")),
      INFO(intern("INFO")),
      newline(intern("\n")),
      empty(intern("")),
      percent(intern("%")),
      colon_space(intern(": ")),
      open_bracket(intern("[")),
      equals(intern("=")),
      close_bracket(intern("]")),
      kw_pid_pname(tuple_of({intern("pid"), intern("pname")})),
      kw_tid_tname(tuple_of({intern("tid"), intern("tname")})),
      kw_part(tuple_of({intern("part")})),
      kw_part_args(tuple_of(
          {intern("record"), intern("message"), intern("index"), intern("total")})) {}

// The function-local static is built on the first call; C++ runs that initialisation once even
// when threads race. Its constructor creates Python objects, so the first call needs the GIL. The
// table is never deleted, so no destructor drops its references during interpreter shutdown.
const Names& names() {
  static const Names* const names = new Names();
  return *names;
}

}  // namespace zerith::norvane
