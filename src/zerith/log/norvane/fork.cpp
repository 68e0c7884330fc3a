// Fork handling of the task-log handler: a worker process forked by
// multiprocessing switches to a child log of its own and, with consolidation
// on, appends it to the parent's log when it ends.
#include "norvane.h"

namespace zerith::norvane {
namespace {

// Each item of multiprocessing's after-fork registry pairs a key with the object registered.
// registry_key finds this handler's entry by comparing that object by identity.
py::object registry(const Globals& g) {
  return g["multiprocessing"].attr("util").attr("_afterfork_registry");
}

// The key of the handler's entry in the after-fork registry, or None.
py::object registry_key(const Globals& g, const py::object& handler) {
  // A linear scan that returns the first entry whose object is this very handler. No stored flag
  // is kept, so forkRegistered and disableForked always read the registry's current state.
  for (auto item : registry(g).attr("items")()) {
    auto entry = py::reinterpret_borrow<py::tuple>(item);
    if (py::object(entry[1]).is(handler)) return entry[0];
  }
  return py::none();
}

void note(const Globals& g, const char* level, const py::object& message) {
  g["logger"].attr(level)(message);
}

// The value goes in a one-item tuple, so a value that is itself a tuple fills the single %s
// instead of being taken as the argument list. For example, (">>>> Begin child log %s", "run.log")
// gives ">>>> Begin child log run.log".
py::object percent(const char* format, const py::object& value) {
  return pyhost::own(PyUnicode_Format(py::str(format).ptr(), py::make_tuple(value).ptr()));
}

// The one-shot context manager that next_fork_logfile returns. It holds the
// handler and the block's settings, and what entering found, for leaving.
py::object define_fork_logfile_context(py::module_& m) {
  auto contextlib = py::module_::import("contextlib");
  ClassBuilder cls(m, "_NextForkLogfile", py::make_tuple(contextlib.attr("AbstractContextManager")),
                   "Names the log file of the next forked child for the length of a with block.");
  cls.def(
      "__init__",
      [](py::object self, py::object handler, py::object logfile, py::object consolidate) {
        self.attr("_handler") = handler;
        self.attr("_logfile") = logfile;
        self.attr("_consolidate") = consolidate;
        // Each instance can be entered only once: __enter__ sets this flag and raises RuntimeError
        // when it is already set.
        self.attr("_entered") = false;
      },
      py::arg("handler"), py::arg("logfile"), py::arg("consolidate"));
  cls.def("__enter__", [](py::object self) {
    if (truthy(self.attr("_entered"))) {
      throw std::runtime_error("next_fork_logfile(): this context manager was entered already");
    }
    self.attr("_entered") = true;
    py::object handler = self.attr("_handler");
    // This is read before enableForked runs below, because enableForked resets
    // _consolidate_forked_logs to its default False; reading it afterwards would lose the setting
    // to restore.
    py::object saved = handler.attr("_consolidate_forked_logs");
    py::object consolidate = self.attr("_consolidate");
    // A truthy argument wins, and None or False keeps the handler's setting, so a block can turn
    // consolidation on but not off. Saved False with True gives True; saved True with None stays
    // True.
    py::object effective = truthy(consolidate) ? consolidate : saved;
    // What was registered before entering is kept, so __exit__ disables forking only when this
    // block enabled it.
    py::object registered = handler.attr("forkRegistered");
    self.attr("_saved") = saved;
    self.attr("_registered") = registered;
    if (!truthy(registered)) handler.attr("enableForked")();
    // The next fork takes this name. None lets forked build the name from forked_log_pattern.
    handler.attr("_on_fork_logfile") = self.attr("_logfile");
    handler.attr("_consolidate_forked_logs") = effective;
    return py::none();
  });
  // Returning False never suppresses the block's exception.
  cls.def("__exit__", [](py::object self, py::object exc_type, py::object, py::object) {
    // A failing block leaves the settings as they are, as a generator-based
    // context manager would.
    if (!exc_type.is_none()) return false;
    py::object handler = self.attr("_handler");
    handler.attr("_on_fork_logfile") = py::none();
    handler.attr("_consolidate_forked_logs") = self.attr("_saved");
    if (!truthy(self.attr("_registered"))) handler.attr("disableForked")();
    return false;
  });
  py::object context_class = cls.finish();
  // A helper of next_fork_logfile only, not a name of the module.
  py::delattr(m, "_NextForkLogfile");
  // The class is removed from the module but stays reachable through next_fork_logfile's closure.
  // The qualname makes its repr read like a class local to that method.
  context_class.attr("__qualname__") = "TaskLogHandler.next_fork_logfile.<locals>._NextForkLogfile";
  return context_class;
}

// Appends the child's log to the parent's under an exclusive advisory lock on
// the parent file, so children that end together append whole blocks one
// after the other. Gives the parent's size where the block starts.
py::object append_child_log(const Globals& g, const py::object& child, const py::object& parent) {
  py::object os = g["os"];
  // Fails on a parent log that is gone, before anything is opened.
  os.attr("path").attr("getsize")(parent);
  py::object open = global_or_builtin(g, "open");
  py::object source = open(child, "rb");
  py::object size;
  try {
    py::object target = open(parent, "ab");
    try {
      auto fcntl = py::module_::import("fcntl");
      // flock blocks until this process holds the exclusive lock. It is advisory, so only writers
      // that also call flock wait for it.
      fcntl.attr("flock")(target, fcntl.attr("LOCK_EX"));
      // The size is taken under the lock, so it is the offset where this child's block begins even
      // when siblings append at the same time. A 1000-byte parent gives 1000.
      size = os.attr("fstat")(target.attr("fileno")()).attr("st_size");
      g["shutil"].attr("copyfileobj")(py::arg("fsrc") = source, py::arg("fdst") = target);
    } catch (...) {
      target.attr("close")();
      throw;
    }
    // Closing flushes the block and only then gives the lock back.
    target.attr("close")();
  } catch (...) {
    source.attr("close")();
    throw;
  }
  source.attr("close")();
  return size;
}

// The reporter is told only when zerith.runwell is already imported; this never imports it fresh.
// The non-empty fromlist makes __import__ return zerith.runwell itself and load its runtime
// submodule.
void tell_reporter(const Globals& g, const py::object& handler, const py::object& parent,
                   const py::object& parent_size) {
  if (!g["sys"].attr("modules").contains("zerith.runwell")) return;
  py::object runwell = py::module_::import("builtins").attr("__import__")(
      "zerith.runwell", py::none(), py::none(), py::make_tuple("runtime"));
  py::object client = runwell.attr("runtime").attr("reporter").attr("client");
  py::object logfile = handler.attr("logfile");
  try {
    client.attr("update_logfile_data")(py::arg("logfile") = logfile,
                                       py::arg("parent_logfile") = parent,
                                       py::arg("parent_logfile_size") = parent_size);
  } catch (py::error_already_set& e) {
    // Only Exception subclasses are logged at debug level and dropped. KeyboardInterrupt,
    // SystemExit and other BaseExceptions propagate.
    if (!e.matches(PyExc_Exception)) throw;
    py::object basename = g["os"].attr("path").attr("basename")(logfile);
    note(g, "debug",
         py::str("Could not update the logs for ") + basename + py::str(" because of ") +
             py::str(e.value()));
  }
}

}  // namespace

void define_fork_switches(ClassBuilder& cls, const Globals& g, py::module_& m) {
  cls.def(
      "enableForked",
      [g](py::object self, py::object consolidate) {
        // When the handler is already registered, a second registration is skipped, but the
        // consolidate value below is still applied.
        if (truthy(self.attr("forkRegistered"))) {
          note(g, "debug", py::str("Forked tasklog generation is already enabled"));
        } else {
          // multiprocessing calls type(self).forked(self) in each child it forks.
          g["multiprocessing"].attr("util").attr("register_after_fork")(
              self, py::type::of(self).attr("forked"));
          note(g, "debug", py::str("Enabled forked tasklog generation"));
        }
        self.attr("_consolidate_forked_logs") = consolidate;
      },
      py::arg("consolidate") = false);
  cls.def("disableForked", [g](py::object self) {
    py::object key = registry_key(g, self);
    if (key.is_none()) {
      note(g, "debug", py::str("Forked tasklog generation was not enabled."));
      return;
    }
    registry(g).attr("pop")(key);
    note(g, "debug", py::str("Disabled forked tasklog generation"));
  });
  cls.def_property("forkRegistered", [g](py::object self) {
    return py::bool_(!registry_key(g, self).is_none());
  });
  py::object context_class = define_fork_logfile_context(m);
  cls.def(
      "next_fork_logfile",
      [context_class](py::object self, py::object logfile, py::object consolidate) {
        return context_class(self, logfile, consolidate);
      },
      py::arg("logfile"), py::arg("consolidate") = py::none());
  cls.def("consolidate_next_forked_logfile", [](py::object self) {
    return self.attr("next_fork_logfile")(py::arg("logfile") = py::none(),
                                          py::arg("consolidate") = true);
  });
}

void define_fork_hooks(ClassBuilder& cls, const Globals& g) {
  cls.def_staticmethod(
      "forked",
      [g](py::object instance) {
        py::object parent = instance.attr("logfile");
        // A handler with no log file is left as it is in the child.
        if (!truthy(parent)) return;
        py::object getpid = g["os"].attr("getpid");
        py::object child = instance.attr("_on_fork_logfile");
        // With no name set by next_fork_logfile, the pattern is filled with the parent's path and
        // the child's pid. A pattern such as "{parent}.{pid}" with "run.log" and pid 4321 would
        // give "run.log.4321".
        if (!truthy(child)) {
          child = instance.attr("forked_log_pattern")
                      .attr("format")(py::arg("parent") = parent, py::arg("pid") = getpid());
        }
        // This runs before changeFile, so a record that reaches this handler still lands in the
        // parent's file. With consolidation on, the Begin marker is instead written after the
        // switch, into the child's log.
        if (!truthy(instance.attr("_consolidate_forked_logs"))) {
          note(g, "info", py::str("Forked process {} started, log: {}").format(getpid(), child));
        }
        instance.attr("changeFile")(child);
        // The one-shot name is cleared so that later forks from this child fall back to the
        // pattern.
        instance.attr("_on_fork_logfile") = py::none();
        if (truthy(instance.attr("_consolidate_forked_logs"))) {
          note(g, "info", percent(">>>> Begin child log %s", child));
          // The finalizer runs at child exit, called with the parent's path, so delete keeps its
          // default True. multiprocessing runs exit finalizers from the highest priority down, so
          // -9999 puts this one after most others.
          g["multiprocessing"].attr("util").attr("Finalize")(
              instance, instance.attr("forked_finalizer"), py::arg("args") = py::make_tuple(parent),
              py::arg("exitpriority") = -9999);
        }
      },
      py::arg("instance"));
  cls.def(
      "forked_finalizer",
      [g](py::object self, py::object parent_logfile, py::object remove) {
        // The End marker is written while the child's log is still open, so the appended block
        // carries it.
        note(g, "info", percent("<<<< End child log %s", self.attr("logfile")));
        // The handler's lock is held across close, append and remove, so no record is emitted into
        // a closed or half-copied file.
        with_handler_lock(self, [&] {
          self.attr("close")();
          py::object parent_size = append_child_log(g, self.attr("logfile"), parent_logfile);
          // With delete=False, the child's file is kept and the reporter is not told.
          if (truthy(remove)) {
            tell_reporter(g, self, parent_logfile, parent_size);
            g["os"].attr("remove")(self.attr("logfile"));
          }
        });
      },
      py::arg("parent_logfile"), py::arg("delete") = true);
}

}  // namespace zerith::norvane
