// TaskLogHandler: the run's task-log file, which the host can switch, append
// other logs to and close; switching, merging and closing hold the handler
// lock, the same lock under which records are written.
#include "hot_path.h"

namespace zerith::norvane {
namespace {

const char kTaskLogHandlerDoc[] =
    "Log handler that writes records to the task-log file in the house task-log format.\n"
    "\n"
    "Without a file it writes to the null device. The file can be switched\n"
    "(changeFile), other logs appended to it (concatenateLog), and forked worker\n"
    "processes redirected to child log files of their own.";

// For example, '/tmp/run.log' gives the name 'TaskLog-/tmp/run.log'.
py::object task_log_name(const py::object& logfile) {
  return pyhost::own(PyUnicode_Format(py::str("TaskLog-%s").ptr(), logfile.ptr()));
}

// os.path.abspath(os.path.expanduser(name))
py::object absolute(const Globals& g, const py::object& name) {
  py::object path = g["os"].attr("path");
  return path.attr("abspath")(path.attr("expanduser")(name));
}

// Setting coloured stores the flag and installs a new formatter, chosen by the flag's truthiness
// from the module globals. Reading it returns _coloured, which exists only after the setter has
// run; __init__ runs it last.
void define_coloured(ClassBuilder& cls, const Globals& g) {
  cls.def_property(
      "coloured", [](py::object self) { return py::object(self.attr("_coloured")); },
      py::cpp_function([g](py::object self, py::object value) {
        self.attr("_coloured") = value;
        const char* formatter = truthy(value) ? "ColouredTaskLogFormatter" : "TaskLogFormatter";
        self.attr("setFormatter")(g[formatter]());
      }));
}

void define_change_file(ClassBuilder& cls, const Globals& g) {
  cls.def(
      "changeFile",
      [g](py::object self, py::object logfile) {
        // Holds the handler lock throughout, so no record is written to a stream that is half
        // switched. An absolute logfile resets logdir to its directory. A relative one is joined
        // to the current logdir, which stays unchanged. An empty one leaves logfile empty, so
        // _open gives the null device.
        with_handler_lock(self, [&] {
          py::object old_stream = self.attr("stream");
          if (truthy(old_stream)) {
            self.attr("flush")();
            if (py::hasattr(old_stream, "close")) old_stream.attr("close")();
          }
          if (!truthy(logfile)) {
            self.attr("logfile") = py::str("");
          } else if (truthy(g["os"].attr("path").attr("isabs")(logfile))) {
            self.attr("logfile") = absolute(g, logfile);
            self.attr("logdir") = g["os"].attr("path").attr("dirname")(logfile);
          } else {
            self.attr("logfile") = g["os"].attr("path").attr("join")(self.attr("logdir"), logfile);
          }
          // history records the argument as passed, not the resolved path.
          self.attr("history").attr("append")(logfile);
          try {
            self.attr("stream") = self.attr("_open")();
          } catch (...) {
            // The old stream is closed by now: keeping it would make every
            // later changeFile or close fail on it. Without a stream the
            // handler can still be switched or closed, and records written
            // meanwhile reach the logging package's error reporting.
            self.attr("stream") = py::none();
            throw;
          }
          // The handler is renamed only after the new stream opened successfully.
          self.attr("set_name")(task_log_name(self.attr("logfile")));
        });
      },
      py::arg("logfile"));
}

void define_concatenate_log(ClassBuilder& cls, const Globals& g) {
  cls.def(
      "concatenateLog",
      [g](py::object self, py::object logfile, py::object remove) {
        // Copies the whole of another file onto the current stream under the lock, so no record
        // can interleave with it. The source is closed on either outcome, and it is removed only
        // after a successful copy and only when `delete` is truthy.
        with_handler_lock(self, [&] {
          py::object source = global_or_builtin(g, "open")(logfile, "r");
          try {
            g["shutil"].attr("copyfileobj")(py::arg("fsrc") = source,
                                            py::arg("fdst") = self.attr("stream"));
          } catch (...) {
            source.attr("close")();
            throw;
          }
          source.attr("close")();
          if (truthy(remove)) g["os"].attr("remove")(logfile);
        });
      },
      py::arg("logfile"), py::arg("delete") = true);
}

void define_close(ClassBuilder& cls) {
  const auto& cell = cls.cell();
  // Under the lock, flushes and closes the stream, then drops it, so a second close finds nothing
  // to close. The base class close runs last.
  cls.def("close", [cell](py::object self) {
    with_handler_lock(self, [&] {
      py::object stream = self.attr("stream");
      if (truthy(stream)) {
        if (py::hasattr(stream, "flush")) stream.attr("flush")();
        if (py::hasattr(stream, "close")) stream.attr("close")();
        self.attr("stream") = py::none();
      }
      pyhost::super(cell, self).attr("close")();
    });
  });
}

void define_open(ClassBuilder& cls, const Globals& g) {
  cls.def("_open", [g](py::object self) {
    py::object logfile = self.attr("logfile");
    // An empty logfile opens os.devnull, so a handler without a file still has a writable stream.
    py::object name = truthy(logfile) ? logfile : py::object(g["os"].attr("devnull"));
    return global_or_builtin(g, "open")(name, self.attr("mode"),
                                        py::arg("encoding") = self.attr("encoding"));
  });
}

}  // namespace

// __init__ must set logfile, mode and encoding before calling _open, because _open reads them.
// coloured comes last, because its setter calls setFormatter on the initialised handler.
void define_task_log_handler(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "TaskLogHandler", py::make_tuple(g["logging"].attr("StreamHandler")),
                   kTaskLogHandlerDoc);
  const auto& cell = cls.cell();
  cls.def(
      "__init__",
      [g, cell](py::object self, py::object logfile, py::object mode, py::object encoding,
                py::object coloured) {
        if (truthy(logfile)) {
          self.attr("logfile") = absolute(g, logfile);
          self.attr("logdir") = g["os"].attr("path").attr("dirname")(logfile);
        } else {
          self.attr("logfile") = py::str("");
          // Without a file, logdir is the working directory at construction; later relative names
          // given to changeFile are joined to it.
          self.attr("logdir") = g["os"].attr("getcwd")();
        }
        py::list history;
        history.append(self.attr("logfile"));
        self.attr("history") = history;
        self.attr("mode") = mode;
        self.attr("encoding") = encoding;
        pyhost::super(cell, self).attr("__init__")(self.attr("_open")());
        self.attr("set_name")(task_log_name(self.attr("logfile")));
        self.attr("forked_log_pattern") = py::str("{parent}:pid-{pid}");
        self.attr("_on_fork_logfile") = py::none();
        self.attr("_consolidate_forked_logs") = false;
        self.attr("coloured") = coloured;
      },
      py::arg("logfile"), py::arg("mode") = "a", py::arg("encoding") = py::none(),
      py::arg("coloured") = false);
  define_coloured(cls, g);
  define_change_file(cls, g);
  define_fork_switches(cls, g, m);
  define_concatenate_log(cls, g);
  define_close(cls);
  define_open(cls, g);
  define_fork_hooks(cls, g);
  py::list context = fast_context(g);
  define_record_path(cls, context, m);
  context[1] = cls.finish();
}

}  // namespace zerith::norvane
