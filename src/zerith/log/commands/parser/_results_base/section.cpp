// LogSection: the view of one section record, its line helpers and the reads
// of its log slice through the archive.
#include "results_base.h"

namespace zerith::results_base {

namespace {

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

// str(archive.dir / log_file). A reader builds one view per record, so the
// common case (an absolute posix directory and a plain relative name) is
// joined here; anything else goes through pathlib as written.
py::object log_path(const py::object& dir, const py::object& log_file, const py::object& posix_path) {
  if (PyUnicode_CheckExact(log_file.ptr()) && PyObject_IsInstance(dir.ptr(), posix_path.ptr()) == 1) {
    std::string base = py::str(dir);
    std::string_view name = PyUnicode_AsUTF8(log_file.ptr());
    if (base.size() > 1 && base.front() == '/' && joins_verbatim(name)) {
      return py::str(base.append("/").append(name));
    }
  }
  return py::str(dir.attr("__truediv__")(log_file));
}

void init(const Globals& g, const pyhost::ClassCell& cell, const py::object& posix_path,
          py::object self, py::object archive, py::object section, py::object host,
          py::object result_id) {
  // The record itself, not a copy: what the view writes lands in the document.
  self.attr("data") = section;
  self.attr("archive") = archive;
  // The view's get() reads the record; for a plain dict record that is dict.get.
  bool plain = PyDict_CheckExact(section.ptr()) &&
               Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(cell.get().ptr());
  auto get = [&](const char* key, py::object fallback) -> py::object {
    if (plain) {
      PyObject* value = PyDict_GetItemString(section.ptr(), key);
      return value ? py::reinterpret_borrow<py::object>(value) : fallback;
    }
    return self.attr("get")(key, fallback);
  };
  auto to_int = [](const py::object& value) {
    PyObject* number = PyNumber_Long(value.ptr());  // int(value)
    if (!number) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
  };
  self.attr("log_start") = to_int(get("log_start", py::int_(0)));
  self.attr("log_size") = to_int(get("log_size", py::int_(-1)));
  py::object log_file = get("log_file", py::none());
  self.attr("logfile") = py::bool_(log_file) ? log_path(archive.attr("dir"), log_file, posix_path)
                                             : py::object(py::str(""));
  self.attr("host") = host;
  py::object url = g["ADVERTISED_URL"];
  if (py::bool_(url) && py::bool_(result_id)) {
    self[py::str("light_logviewer_url")] =
        py::str("{}results/{}/run-results/section/{}").format(url, result_id, get("id", py::str("")));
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
  checked_log_path(archive, logfile);
  py::object reading =
      archive.attr("read_bytes")(logfile, self.attr("log_start"), self.attr("log_size"),
                                 py::arg("offset") = offset, py::arg("limit") = limit);
  py::object page = co_await pyhost::await(std::move(reading));
  co_return page;
}

pyhost::Coro read_log_lines(py::object self, py::object offset, py::object limit) {
  py::object logfile = self.attr("logfile");
  if (!py::bool_(logfile)) no_logfile(self);
  py::object archive = self.attr("archive");
  checked_log_path(archive, logfile);
  py::object reading = archive.attr("read_lines")(
      logfile, py::arg("log_start") = self.attr("log_start"), py::arg("limit") = limit,
      py::arg("offset") = offset, py::arg("log_size") = self.attr("log_size"));
  py::object page = co_await pyhost::await(std::move(reading));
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

void define_section(py::module_& m, const Globals& g, const NativeExecutePtr& native) {
  ClassBuilder cls(m, "LogSection", py::make_tuple(g["collections"].attr("UserDict")));
  const auto& cell = cls.cell();
  py::object posix_path = py::module_::import("pathlib").attr("PurePosixPath");
  cls.def("__init__", [g, cell, posix_path](py::object self, py::object archive, py::object section,
                            py::object host, py::object result_id) {
        init(g, cell, posix_path, self, archive, section, host, result_id);
      },
      py::arg("archive"), py::arg("section"), py::arg("host"), py::arg("result_id") = "");
  cls.def("_has_line_prefix", &has_line_prefix_py, py::arg("line"));
  cls.def("_get_time", &get_time_py, py::arg("line"));
  define_section_robot(cls, g);
  define_section_executions(cls, g, native);
  pyhost::def_coroutine(cls, "read_logs", &read_logs, py::arg("self"), py::arg("offset") = 0,
                        py::arg("limit") = 0);
  pyhost::def_coroutine(cls, "read_log_lines", &read_log_lines, py::arg("self"),
                        py::arg("offset") = py::none(), py::arg("limit") = py::none());
  cls.def("__hash__", [](py::object self) {
    return py::module_::import("builtins").attr("id")(self);
  });
  cls.finish();
}

}  // namespace zerith::results_base
