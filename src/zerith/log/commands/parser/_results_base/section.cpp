// LogSection: the view of one section record, its line helpers and the reads
// of its log slice through the archive.
#include "results_base.h"

#include "../reader_errors.h"

#include <cerrno>

namespace zerith::results_base {

namespace {

using pyhost::borrow;
using pyhost::getattr;
using pyhost::interned;
using pyhost::own;
using pyhost::put;
using pyhost::setattr;
using pyhost::truthy;

// Python's str.split(": ") piece count is the separator count plus one.
size_t separators(std::string_view line) {
  size_t count = 0;
  for (size_t pos = line.find(": "); pos != std::string_view::npos; pos = line.find(": ", pos + 2))
    ++count;
  return count;
}

// A log_file that pathlib would join to a directory unchanged: relative, no
// empty or "." components, no trailing slash.
bool joins_verbatim(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  if (name == "." || name.starts_with("./") || name.ends_with("/.")) return false;
  return name.find("//") == std::string_view::npos && name.find("/./") == std::string_view::npos;
}

}  // namespace

struct NativeSection {
  py::object cls, init;  // set once the class exists
  py::object pure_posix_path = py::module_::import("pathlib").attr("PurePosixPath");
  // Directories whose str() is pathlib's own, for a whole index build.
  py::object posix_path = py::module_::import("pathlib").attr("PosixPath");
  py::tuple no_args;
  py::int_ zero = py::int_(0), minus_one = py::int_(-1);
  py::str empty = interned(""), class_name = interned("LogSection"),
          init_name = interned("__init__"), data = interned("data"), archive = interned("archive"),
          log_start = interned("log_start"), log_size = interned("log_size"),
          log_file = interned("log_file"), logfile = interned("logfile"), host = interned("host"),
          id = interned("id"), get = interned("get"), dir = interned("dir"),
          url = interned("ADVERTISED_URL"),
          url_key = interned("light_logviewer_url");
};

NativeSectionPtr make_native_section() { return std::make_shared<NativeSection>(); }

// What an index build learnt about joining log paths: the last archive
// directory (an exact pathlib path, whose text never changes) with its text
// and a slash when names join to it verbatim, and the last name joined.
struct SectionViews::Joins {
  py::object dir, prefix, name, path;
};

namespace {

// str(dir) + "/" when plain names join to `dir` verbatim (an absolute posix
// directory other than the root, of pathlib's own classes: a subclass may
// join or print its own way), else None.
py::object verbatim_prefix(const NativeSection& k, const py::object& dir) {
  if (!Py_IS_TYPE(dir.ptr(), reinterpret_cast<PyTypeObject*>(k.posix_path.ptr())) &&
      !Py_IS_TYPE(dir.ptr(), reinterpret_cast<PyTypeObject*>(k.pure_posix_path.ptr()))) {
    return py::none();
  }
  py::object base = own(PyObject_Str(dir.ptr()));
  if (!PyUnicode_Check(base.ptr()) || PyUnicode_GET_LENGTH(base.ptr()) < 2 ||
      PyUnicode_READ_CHAR(base.ptr(), 0) != '/') {
    return py::none();
  }
  return own(PyUnicode_FromFormat("%U/", base.ptr()));
}

bool same_text(PyObject* a, PyObject* b) { return a == b || PyUnicode_Compare(a, b) == 0; }

// str(archive.dir / log_file). A reader builds one view per record, so the
// common case (an absolute posix directory and a plain relative name) is
// joined here; anything else goes through pathlib as written. `joins`, when
// given, carries what the record before learnt.
py::object log_path(const NativeSection& k, SectionViews::Joins* joins, const py::object& dir,
                    const py::object& log_file) {
  auto through_pathlib = [&] {
    // The operator, not dir.__truediv__: a name pathlib cannot join gets the
    // reflected operator's say, then TypeError, never "NotImplemented".
    return own(PyObject_Str(own(PyNumber_TrueDivide(dir.ptr(), log_file.ptr())).ptr()));
  };
  if (!PyUnicode_CheckExact(log_file.ptr())) return through_pathlib();
  bool known_dir = joins && joins->dir.is(dir);
  if (known_dir && joins->name && same_text(joins->name.ptr(), log_file.ptr())) return joins->path;
  py::object prefix = known_dir ? joins->prefix : verbatim_prefix(k, dir);
  auto* exact_posix = reinterpret_cast<PyTypeObject*>(k.posix_path.ptr());
  if (joins && !known_dir && Py_IS_TYPE(dir.ptr(), exact_posix)) {
    *joins = {dir, prefix, py::object(), py::object()};
    known_dir = true;
  }
  if (prefix.is_none()) return through_pathlib();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(log_file.ptr(), &size);
  if (!utf8) {
    // Text that has no UTF-8 form (lone surrogates): pathlib joins it.
    PyErr_Clear();
    return through_pathlib();
  }
  if (!joins_verbatim(std::string_view(utf8, static_cast<size_t>(size)))) return through_pathlib();
  py::object path = own(PyUnicode_Concat(prefix.ptr(), log_file.ptr()));
  if (known_dir) {
    joins->name = log_file;
    joins->path = path;
  }
  return path;
}

// LogSection.__init__'s body, for a call of the class and for the index.
void init(const NativeSection& k, SectionViews::Joins* joins, const Globals& g, PyObject* self,
          const py::object& archive, const py::object& section, const py::object& host,
          const py::object& result_id) {
  // The record itself, not a copy: what the view writes lands in the document.
  setattr(self, k.data.ptr(), section);
  setattr(self, k.archive.ptr(), archive);
  // The view's get() reads the record; for a plain dict record that is dict.get.
  bool plain = PyDict_CheckExact(section.ptr()) &&
               Py_TYPE(self) == reinterpret_cast<PyTypeObject*>(k.cls.ptr());
  auto get = [&](const py::str& key, const py::object& fallback) -> py::object {
    if (plain) return pyhost::get(section, key, fallback);
    return pyhost::call_method(k.get.ptr(), self, key, fallback);
  };
  setattr(self, k.log_start.ptr(), own(PyNumber_Long(get(k.log_start, k.zero).ptr())));
  setattr(self, k.log_size.ptr(), own(PyNumber_Long(get(k.log_size, k.minus_one).ptr())));
  py::object log_file = get(k.log_file, py::none());
  py::object logfile = k.empty;
  if (truthy(log_file)) logfile = log_path(k, joins, getattr(archive, k.dir.ptr()), log_file);
  setattr(self, k.logfile.ptr(), logfile);
  setattr(self, k.host.ptr(), host);
  py::object url = pyhost::global(g.dict().ptr(), k.url.ptr());
  if (truthy(url) && truthy(result_id)) {
    py::object link = py::str("{}results/{}/run-results/section/{}")
                          .format(url, result_id, get(k.id, k.empty));
    put(self, k.url_key, link);
  }
}

py::bool_ has_line_prefix_py(py::object self, py::object line) {
  int found = PySequence_Contains(line.ptr(), py::object(self.attr("host")).ptr());
  if (found < 0) throw py::error_already_set();
  if (!found) return py::bool_(false);
  return py::bool_(py::len(line.attr("split")(": ")) >= 5);
}

py::object get_time_py(py::object /*self*/, py::object line) {
  try {
    py::object third = line.attr("split")(": ")[py::int_(2)];
    return third.attr("split")("T")[py::int_(1)];
  } catch (py::error_already_set&) {
    return py::none();
  }
}

// The results document a view's record was read from, as its reader names it
// in its own refusals, or None when the view cannot tell (a reader of another
// format, or an archive whose reader is gone). The job report is the file
// the reader reads: results.json when the archive holds one.
py::object document_of(const py::object& archive) {
  py::object format;
  pyhost::ignoring_errors([&] {
    py::object results = archive.attr("results").attr("results");
    format = results.attr("get")("meta", py::dict()).attr("get")("result_format");
  });
  if (!format || !PyUnicode_Check(format.ptr())) return py::none();
  std::string name = py::str(format);
  if (name == "varda") return py::str("ResultsDetails.xml");
  if (name == "mopline") return py::str("CleanResultsDetails.yaml");
  if (name != "yaml") return py::none();
  py::object document = py::str("results.yaml");
  pyhost::ignoring_errors([&] {
    py::object json = pyhost::own(PyNumber_TrueDivide(py::object(archive.attr("dir")).ptr(),
                                                      py::str("results.json").ptr()));
    if (pyhost::truthy(json.attr("exists")())) document = py::str("results.json");
  });
  return document;
}

// "<document>: <what>", the document the view's record was read from; what
// alone where it cannot be told.
py::str said_of_document(const py::object& view, const py::str& what) {
  py::object document = document_of(view.attr("archive"));
  return document.is_none() ? what : reader_errors::reason("{}: {}", document, what);
}

// "the section 'connect'", by the record's name, else its id.
py::str section_label(const py::object& view) {
  py::str label("the section");
  pyhost::ignoring_errors([&] {
    py::object name = view.attr("get")("section_name");
    py::object id = view.attr("get")("id");
    if (!name.is_none()) {
      label = reader_errors::reason("the section {!r}", name);
    } else if (!id.is_none()) {
      label = reader_errors::reason("the section of id {!r}", id);
    }
  });
  return label;
}

[[noreturn]] void no_logfile(const py::object& self) {
  py::object id = self[py::str("id")];  // KeyError for a record without id
  PyErr_SetObject(PyExc_Exception, py::str("Section {} doesn't have a logfile.").format(id).ptr());
  throw py::error_already_set();
}

pyhost::Coro read_logs(py::object self, py::object offset, py::object limit) {
  py::object results = self.attr("archive").attr("results").attr("results");
  py::object meta = results.attr("get")("meta", py::dict());
  if (meta.attr("get")("result_format").equal(py::str("robot"))) {
    py::object reading =
        self.attr("get_robot_log_content")(py::arg("offset") = offset, py::arg("limit") = limit);
    py::object page = co_await pyhost::await(std::move(reading));
    co_return page;
  }
  py::object logfile = self.attr("logfile");
  if (!py::bool_(logfile)) no_logfile(self);
  py::object archive = self.attr("archive");
  check_log_path(self, archive, logfile);
  check_slice(self);
  py::object page;
  try {
    py::object reading =
        archive.attr("read_bytes")(logfile, self.attr("log_start"), self.attr("log_size"),
                                   py::arg("offset") = offset, py::arg("limit") = limit);
    page = co_await pyhost::await(std::move(reading));
  } catch (py::error_already_set& e) {
    refuse_missing_log(self, e, logfile);
  }
  co_return page;
}

// `max_bytes`, when given, bounds the page's text (the archive's read_lines
// cuts a longer line).
pyhost::Coro read_log_lines(py::object self, py::object offset, py::object limit, py::object max_bytes) {
  py::object logfile = self.attr("logfile");
  if (!py::bool_(logfile)) no_logfile(self);
  py::object archive = self.attr("archive");
  check_log_path(self, archive, logfile);
  check_slice(self);
  py::dict bound;
  if (!max_bytes.is_none()) bound["max_bytes"] = max_bytes;
  py::object page;
  try {
    py::object reading = archive.attr("read_lines")(
        logfile, py::arg("log_start") = self.attr("log_start"), py::arg("limit") = limit,
        py::arg("offset") = offset, py::arg("log_size") = self.attr("log_size"), **bound);
    page = co_await pyhost::await(std::move(reading));
  } catch (py::error_already_set& e) {
    refuse_missing_log(self, e, logfile);
  }
  co_return page;
}

}  // namespace

bool has_line_prefix(std::string_view line, std::string_view host) {
  return line.find(host) != std::string_view::npos && separators(line) >= 4;
}

bool line_time(std::string_view line, std::string_view& out) {
  size_t first = line.find(": ");
  if (first == std::string_view::npos) return false;
  size_t second = line.find(": ", first + 2);
  if (second == std::string_view::npos) return false;
  size_t begin = second + 2;
  size_t end = line.find(": ", begin);
  std::string_view third = line.substr(begin, end == std::string_view::npos ? end : end - begin);
  size_t t = third.find('T');
  if (t == std::string_view::npos) return false;
  std::string_view rest = third.substr(t + 1);
  out = rest.substr(0, rest.find('T'));
  return true;
}

std::string checked_log_path(const py::object& archive, const py::object& logfile) {
  std::string dir = py::str(archive.attr("dir"));
  std::string path = py::str(logfile);
  if (!pyhost::path_inside(dir, path)) {
    throw py::value_error("refusing to read log file '" + path +
                          "': it lies outside the archive directory '" + dir + "'");
  }
  return path;
}

[[noreturn]] void refuse_read(const py::object& view, PyObject* type, const py::str& what) {
  PyErr_SetObject(type, said_of_document(view, what).ptr());
  throw py::error_already_set();
}

void check_log_path(const py::object& view, const py::object& archive, const py::object& logfile) {
  try {
    checked_log_path(archive, logfile);
  } catch (py::value_error&) {
    refuse_read(view, PyExc_ValueError,
                reader_errors::reason("{} has a log file outside the archive directory: {!r}",
                                      section_label(view), view.attr("get")("log_file")));
  }
}

void check_slice(const py::object& view) {
  auto refuse = [&](const char* how, const char* key, const py::object& value) {
    refuse_read(view, PyExc_ValueError,
                reader_errors::reason("{} has {} {!r}: {}", section_label(view), how, key,
                                      reader_errors::quoted(value)));
  };
  // The view's own integers; a value a host put there is the archive's to judge.
  py::object start = view.attr("log_start"), size = view.attr("log_size");
  if (PyLong_Check(start.ptr())) {
    int overflow = 0;
    long long at = PyLong_AsLongLongAndOverflow(start.ptr(), &overflow);
    if (at == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) refuse("an out-of-range", "begin", start);
    if (overflow < 0 || at < 0) refuse("a negative", "begin", start);
  }
  if (PyLong_Check(size.ptr())) {
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) refuse("an out-of-range", "size", size);
  }
}

void check_host(const py::object& view) {
  py::object host = view.attr("host");
  if (host.is_none() || PyUnicode_Check(host.ptr())) return;
  refuse_read(view, PyExc_TypeError,
              reader_errors::reason("the host of the run is {}, not a string: {}",
                                    reader_errors::kind_of(host), reader_errors::quoted(host)));
}

[[noreturn]] void refuse_missing_log(const py::object& view, py::error_already_set& e,
                                     const py::object& logfile) {
  if (!e.matches(PyExc_FileNotFoundError)) throw;
  py::object filename = pyhost::optional_attr(e.value(), "filename");
  if (!filename || !filename.equal(logfile)) throw;
  py::str text = said_of_document(
      view, reader_errors::reason("{} has a log file that the archive does not hold: {!r}",
                                  section_label(view), view.attr("get")("log_file")));
  // The text alone is what the error says; its errno stays that of a
  // missing file.
  py::object error = pyhost::own(PyObject_CallOneArg(PyExc_FileNotFoundError, text.ptr()));
  error.attr("errno") = ENOENT;
  PyErr_SetObject(PyExc_FileNotFoundError, error.ptr());
  throw py::error_already_set();
}

void define_section(py::module_& m, const Globals& g, const NativeExecutePtr& native,
                    const NativeSectionPtr& section) {
  ClassBuilder cls(m, "LogSection", py::make_tuple(g["collections"].attr("UserDict")));
  cls.def("__init__", [g, section](py::object self, py::object archive, py::object record,
                                   py::object host, py::object result_id) {
        init(*section, nullptr, g, self.ptr(), archive, record, host, result_id);
      },
      py::arg("archive"), py::arg("section"), py::arg("host"), py::arg("result_id") = "");
  cls.def("_has_line_prefix", &has_line_prefix_py, py::arg("line"));
  cls.def("_get_time", &get_time_py, py::arg("line"));
  define_section_robot(cls, g);
  define_section_executions(cls, g, native);
  pyhost::def_coroutine(cls, "read_logs", &read_logs, py::arg("self"), py::arg("offset") = 0,
                        py::arg("limit") = 0);
  pyhost::def_coroutine(cls, "read_log_lines", &read_log_lines, py::arg("self"),
                        py::arg("offset") = py::none(), py::arg("limit") = py::none(), py::kw_only(),
                        py::arg("max_bytes") = py::none());
  // Views are dict-like but hashed by identity, as id(self) gives it.
  cls.def("__hash__", [](py::object self) {
    return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(self.ptr()));
  });
  section->cls = cls.finish();
  section->init = section->cls.attr("__dict__")[py::str("__init__")];
  native->has_line_prefix = section->cls.attr("_has_line_prefix");
  native->get_time = section->cls.attr("_get_time");
}

SectionViews::SectionViews(const Globals& g, NativeSectionPtr native)
    : g_(g), native_(std::move(native)), joins_(std::make_unique<Joins>()) {}

SectionViews::~SectionViews() = default;

py::object SectionViews::make(const py::object& archive, const py::object& section,
                              const py::object& host, const py::object& result_id) {
  const NativeSection& k = *native_;
  py::object held = pyhost::global(g_.dict().ptr(), k.class_name.ptr());
  PyObject* cls = held.ptr();
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  // The module's own class, its __init__, allocation and metaclass call all
  // as built: calling it would allocate through object.__new__ and run the
  // body below. Anything a host replaced is called as it stands.
  // Read through the class as Python reads it (the function binds to itself
  // there): the interpreter's own lookup is not public API.
  bool own_class = cls == k.cls.ptr() && getattr(held, k.init_name.ptr()).is(k.init) &&
             type->tp_new == PyBaseObject_Type.tp_new &&
             Py_TYPE(cls)->tp_call == PyType_Type.tp_call;
  if (!own_class) return held(archive, section, host, result_id);
  py::object self = own(type->tp_new(type, k.no_args.ptr(), nullptr));
  init(k, joins_.get(), g_, self.ptr(), archive, section, host, result_id);
  return self;
}

}  // namespace zerith::results_base
