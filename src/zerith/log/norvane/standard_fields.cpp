// The standard attributes of a house record, set in C++ the way the
// interpreter's own LogRecord.__init__ sets them, so a record costs no Python
// frame of the logging package. Taken only while that initialiser and the
// helpers it calls are still the interpreter's own; a host's replacement of
// any of them sends the record through the initialiser. Only on 3.11: 3.13's
// specialising interpreter runs its own initialiser faster than these calls
// through the C API do (measured), so there the initialiser always runs.
#include "hot_path.h"

namespace zerith::norvane {

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define NORVANE_STANDARD_FIELDS
#endif

#ifdef NORVANE_STANDARD_FIELDS
namespace {

// Each name is interned once, when the single instance is built. The setattr calls and global
// lookups below then reuse the same string objects for every record instead of making new ones.
struct FieldNames {
  PyObject* text(const char* s) { return pyhost::intern(s); }
  PyObject *time = text("time"), *collections = text("collections"),
           *abc = text("abc"), *Mapping = text("Mapping"), *getLevelName = text("getLevelName"),
           *_levelToName = text("_levelToName"), *_nameToLevel = text("_nameToLevel"),
           *os = text("os"), *path = text("path"), *basename = text("basename"),
           *splitext = text("splitext"), *_startTime = text("_startTime"),
           *logThreads = text("logThreads"), *logMultiprocessing = text("logMultiprocessing"),
           *logProcesses = text("logProcesses"),
           *threading = text("threading"), *get_ident = text("get_ident"),
           *current_thread = text("current_thread"), *_active = text("_active"),
           *sys = text("sys"), *modules = text("modules"), *multiprocessing = text("multiprocessing"),
           *current_process = text("current_process"), *getpid = text("getpid"),
           *name = text("name"), *msg = text("msg"),
           *args = text("args"), *levelname = text("levelname"), *levelno = text("levelno"),
           *pathname = text("pathname"), *filename = text("filename"), *module = text("module"),
           *exc_info = text("exc_info"), *exc_text = text("exc_text"),
           *stack_info = text("stack_info"), *lineno = text("lineno"),
           *funcName = text("funcName"), *created = text("created"), *msecs = text("msecs"),
           *relativeCreated = text("relativeCreated"), *thread = text("thread"),
           *threadName = text("threadName"), *processName = text("processName"),
           *process = text("process"),
           *MainProcess = text("MainProcess"), *unknown_module = text("Unknown module"),
           *level_text = text("Level %s");
};
// Built on the first call and never deleted, so the interned names stay alive for the whole
// process, whatever the order of static destruction at shutdown.
const FieldNames& field_names() {
  static const FieldNames* const names = new FieldNames();
  return *names;
}

py::object item_of(PyObject* globals, PyObject* name) { return global(globals, name); }

// The helpers as the initialiser's own module finds them, and whether each is
// still the one the interpreter started with (held in `originals`).
struct Helpers {
  py::object get_level_name, basename, splitext, current_thread;
  bool own_level_name, own_path, own_current_thread;
};

// Reads each helper afresh for every record from the globals of logging's module, then compares
// identities with `originals`: slot 0 is getLevelName, 1 basename, 2 splitext and 3
// current_thread. basename and splitext count as own only together, because the inline split in
// file_and_module does the work of both.
Helpers helpers(PyObject* logging_globals, PyObject* originals) {
  const FieldNames& f = field_names();
  Helpers h;
  h.get_level_name = item_of(logging_globals, f.getLevelName);
  py::object os_path = getattr(item_of(logging_globals, f.os), f.path);
  h.basename = getattr(os_path, f.basename);
  h.splitext = getattr(os_path, f.splitext);
  h.current_thread = getattr(item_of(logging_globals, f.threading), f.current_thread);
  h.own_level_name = h.get_level_name.ptr() == PyTuple_GET_ITEM(originals, 0);
  h.own_path = h.basename.ptr() == PyTuple_GET_ITEM(originals, 1) &&
               h.splitext.ptr() == PyTuple_GET_ITEM(originals, 2);
  h.own_current_thread = h.current_thread.ptr() == PyTuple_GET_ITEM(originals, 3);
  return h;
}

// With the original getLevelName, the lookups are done here: first _levelToName, then
// _nameToLevel. A table giving None moves on to the next one, and if neither gives a value the
// text is 'Level %s' % level, so level 25 gives 'Level 25'.
py::object level_name(PyObject* globals, const Helpers& h, py::handle level) {
  // A replaced getLevelName is called as the host installed it, and its result becomes levelname
  // unchanged.
  if (!h.own_level_name) return call(h.get_level_name, level);
  const FieldNames& f = field_names();
  for (PyObject* table : {f._levelToName, f._nameToLevel}) {
    py::object found = pyhost::get(item_of(globals, table), level);
    if (!found.is_none()) return found;
  }
  return own(PyNumber_Remainder(f.level_text, level.ptr()));
}

// filename and module from the path, as os.path.basename and splitext give
// them; a path they refuse gives the path and "Unknown module".
std::pair<py::object, py::object> file_and_module(const Helpers& h, py::handle pathname) {
  const FieldNames& f = field_names();
  // The inline split runs only for an exact str with both path helpers unchanged. Subclasses and
  // other types go through the helpers, so their results are whatever those helpers give.
  if (h.own_path && PyUnicode_CheckExact(pathname.ptr())) {
    PyObject* p = pathname.ptr();
    Py_ssize_t length = PyUnicode_GET_LENGTH(p);
    // Searches backwards (direction -1) for the last '/'. When there is none the result is -1, so
    // slash + 1 is 0 and the whole text is the filename. For example, 'a/b/c.py' gives slash 3 and
    // filename 'c.py'. A result of -2 means an error is already set.
    Py_ssize_t slash = PyUnicode_FindChar(p, '/', 0, length, -1);
    if (slash == -2) throw py::error_already_set();
    py::object filename = own(PyUnicode_Substring(p, slash + 1, length));
    PyObject* name = filename.ptr();
    Py_ssize_t name_length = PyUnicode_GET_LENGTH(name);
    // Finds the last dot of the filename: 'c.tar.gz' gives dot 5 and module 'c.tar'.
    Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, name_length, -1);
    if (dot == -2) throw py::error_already_set();
    py::object module = filename;
    if (dot >= 0) {
      // a name of leading dots only has no extension
      for (Py_ssize_t i = 0; i < dot; ++i) {
        // Any character other than a dot before the last dot makes the tail an extension: 'a.b'
        // gives 'a'. '.bashrc' has dot 0, so the loop never runs and the module keeps the whole
        // name.
        if (PyUnicode_READ_CHAR(name, i) != '.') {
          module = own(PyUnicode_Substring(name, 0, dot));
          break;
        }
      }
    }
    return {filename, module};
  }
  try {
    py::object filename = call(h.basename, pathname);
    // Element 0 of what splitext returns becomes the module, taken by subscription, so any
    // sequence result works.
    py::object module = own(PySequence_GetItem(call(h.splitext, filename).ptr(), 0));
    return {filename, module};
  } catch (py::error_already_set& e) {
    // Other errors propagate out of set_standard_fields with the record only partly filled.
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) &&
        !e.matches(PyExc_AttributeError)) {
      throw;
    }
    return {py::reinterpret_borrow<py::object>(pathname), borrow(f.unknown_module)};
  }
}

// With the original current_thread, looks the ident up directly in threading._active, but only
// when that is an exact dict. A missing entry, any other mapping type or a replaced helper falls
// back to calling current_thread(). Either way the result is that thread object's name attribute.
py::object thread_name(PyObject* globals, const Helpers& h, py::handle ident) {
  const FieldNames& f = field_names();
  py::object thread;
  if (h.own_current_thread) {
    py::object active = getattr(item_of(globals, f.threading), f._active);
    if (PyDict_CheckExact(active.ptr())) {
      PyObject* found = PyDict_GetItemWithError(active.ptr(), ident.ptr());  // borrowed
      // NULL alone means the ident is absent; NULL with an error set means the lookup itself
      // raised.
      if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
      if (found != nullptr) thread = borrow(found);
    }
  }
  if (!thread) thread = call(h.current_thread);
  return getattr(thread, f.name);
}

// `value`, or None when the call raises an error of the Exception family.
template <typename F>
py::object unless_error(py::object fallback, F&& body) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    // Only the Exception family is absorbed; KeyboardInterrupt, SystemExit and other BaseException
    // errors are rethrown.
    if (!e.matches(PyExc_Exception)) throw;
    return fallback;
  }
}

}  // namespace

// Returns false before touching the record when the call shape or the next __init__ rules out this
// path, so the caller then runs the initialiser. Returns true once every standard attribute has
// been set, in the order listed below.
bool set_standard_fields(const Call& c, PyObject* original_init, PyObject* originals) {
  const FieldNames& f = field_names();
  // Positional calls only, as the record factory is called.
  if (c.kwnames != nullptr || c.nargs < 8 || c.nargs > 10) return false;
  py::handle self(c.args[0]);
  // The __init__ that runs next after the record's class in its MRO must be exactly original_init
  // and a plain function. A subclass defining its own __init__, or a replaced initialiser, makes
  // this path decline.
  PyObject* next = pyhost::next_in_mro(self, c.cls(), names().dunder_init);
  if (next == nullptr || next != original_init || !PyFunction_Check(next)) return false;
  // All later lookups use the globals of the initialiser's module, so they see time, os,
  // threading, logThreads and the rest as that module sees them right now, including any host
  // changes.
  PyObject* globals = PyFunction_GET_GLOBALS(next);
  Helpers h = helpers(globals, originals);

  // args[0] is the record, followed by name, level, pathname, lineno, msg, args and exc_info. The
  // optional 9th and 10th arguments are func and sinfo, which default to None.
  py::handle name(c.args[1]), level(c.args[2]), pathname(c.args[3]), lineno(c.args[4]),
      msg(c.args[5]), args(c.args[6]), exc_info(c.args[7]);
  py::handle func(c.nargs > 8 ? c.args[8] : Py_None), sinfo(c.nargs > 9 ? c.args[9] : Py_None);
  auto set = [&](PyObject* attr, py::handle value) { setattr(self, attr, value); };

  py::object time_module = item_of(globals, f.time);
  // The clock is read before any attribute is set, through logging's own `time` binding, so
  // created is taken at the start of the call.
  py::object ct = call_method(f.time, time_module);
  set(f.name, name);
  set(f.msg, msg);
  py::object record_args = py::reinterpret_borrow<py::object>(args);
  // A one-element args whose element is a non-empty Mapping replaces args with that mapping:
  // ({'a': 1},) becomes {'a': 1}, while ({},) stays a tuple. A failed length call returns -1 with
  // an error set, and the else branch raises it.
  if (truthy(args) && PyObject_Length(args.ptr()) == 1) {
    py::object first = own(PyObject_GetItem(args.ptr(), py::int_(0).ptr()));
    // collections.abc.Mapping is looked up through logging's globals on every call rather than
    // cached.
    py::object mapping = getattr(getattr(item_of(globals, f.collections), f.abc), f.Mapping);
    int is_mapping = PyObject_IsInstance(first.ptr(), mapping.ptr());
    if (is_mapping < 0) throw py::error_already_set();
    if (is_mapping && truthy(first)) record_args = first;
  } else if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
  set(f.args, record_args);
  set(f.levelname, level_name(globals, h, level));
  set(f.levelno, level);
  set(f.pathname, pathname);
  auto [filename, module] = file_and_module(h, pathname);
  set(f.filename, filename);
  set(f.module, module);
  set(f.exc_info, exc_info);
  set(f.exc_text, Py_None);
  set(f.stack_info, sinfo);
  set(f.lineno, lineno);
  set(f.funcName, func);
  // _startTime is read before created is set.
  py::object start = item_of(globals, f._startTime);
  set(f.created, ct);
  // msecs is the fractional part times 1000, truncated by int() and turned back into a float by
  // adding 0.0. For example, ct 1.2345 gives a fraction of about 0.2345, scaled about 234.5, so
  // msecs is 234.0.
  py::object fraction = own(PyNumber_Subtract(ct.ptr(), own(PyNumber_Long(ct.ptr())).ptr()));
  py::object scaled = own(PyNumber_Multiply(fraction.ptr(), py::int_(1000).ptr()));
  set(f.msecs, own(PyNumber_Add(own(PyNumber_Long(scaled.ptr())).ptr(), py::float_(0.0).ptr())));
  // created is read back from the record, so a class that intercepts that attribute is respected;
  // the result is (created - _startTime) * 1000.
  py::object elapsed = own(PyNumber_Subtract(getattr(self, f.created).ptr(), start.ptr()));
  set(f.relativeCreated, own(PyNumber_Multiply(elapsed.ptr(), py::int_(1000).ptr())));
  // threading.get_ident() and the thread-name lookup run only when logThreads is truthy.
  if (truthy(item_of(globals, f.logThreads))) {
    py::object ident = call_method(f.get_ident, item_of(globals, f.threading));
    set(f.thread, ident);
    set(f.threadName, thread_name(globals, h, ident));
  } else {
    set(f.thread, Py_None);
    set(f.threadName, Py_None);
  }
  // processName starts as 'MainProcess'. Only a multiprocessing module already present in
  // sys.modules is asked for the name, and an Exception from current_process().name keeps the
  // default.
  if (!truthy(item_of(globals, f.logMultiprocessing))) {
    set(f.processName, Py_None);
  } else {
    set(f.processName, f.MainProcess);
    py::object modules = getattr(item_of(globals, f.sys), f.modules);
    py::object mp = pyhost::get(modules, f.multiprocessing);
    if (!mp.is_none()) {
      py::object process_name = unless_error(py::object(), [&] {
        return getattr(call_method(f.current_process, mp), f.name);
      });
      if (process_name) set(f.processName, process_name);
    }
  }
  py::object os_module = item_of(globals, f.os);
  // os.getpid may be missing; in that case, or when logProcesses is false, process is None.
  py::object getpid = pyhost::optional_attr(os_module, f.getpid);
  if (truthy(item_of(globals, f.logProcesses)) && getpid) {
    set(f.process, call(getpid));
  } else {
    set(f.process, Py_None);
  }
  return true;
}
#else
// On other interpreter versions this path always declines, so the initialiser sets every record.
bool set_standard_fields(const Call&, PyObject*, PyObject*) { return false; }
#endif

}  // namespace zerith::norvane
