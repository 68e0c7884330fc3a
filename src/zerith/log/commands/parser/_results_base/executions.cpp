// Device command executions in a section's log text: Pattern, LogExecute and
// LogSection's scan (child_execute, all_executions, get_execution).
//
// The scan walks every line of a section's slice, which may be hundreds of
// megabytes of task log. The line tests that decide nearly every line (strip,
// host, field count, "+++") run here on the UTF-8 text; the interpreter is
// called only for the few lines that open, close or name an execution.
#include "results_base.h"

#include <optional>

namespace zerith::results_base {

namespace {

const char kPatternCommand[] =
    R"(^\+\+\+ (?P<device>\S+).*\: (?P<execute_type>(executing|execute|configure)) command \'(?P<title>[\s\S]+?)\' \+\+\+$)";
const char kPatternConfigPing[] =
    R"(^\+\+\+ (?P<device>\S+).*?\: (?P<execute_type>(config|ping)) \+\+\+$)";
const char kPatternPingIp[] = R"(^Target IP address: (?P<ip>[\d\.]+)$)";

// Excerpts keep at most this many lines of an execution.
constexpr Py_ssize_t kExcerptLines = 10;

// Python's str.isspace() for the ASCII range, as str.strip() uses it.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

// One entry of the line list, stripped as str.strip() strips it.
struct Entry {
  py::object stripped;  // set only when the interpreter had to strip it
  std::string_view text;
};

Entry strip(PyObject* line) {
  Entry entry;
  if (PyUnicode_Check(line) && PyUnicode_IS_ASCII(line)) {
    const char* data = reinterpret_cast<const char*>(PyUnicode_DATA(line));
    Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(line);
    while (begin < end && ascii_space(data[begin])) ++begin;
    while (end > begin && ascii_space(data[end - 1])) --end;
    entry.text = std::string_view(data + begin, static_cast<size_t>(end - begin));
    return entry;
  }
  // Unicode whitespace and non-text entries: the interpreter's own strip.
  entry.stripped = py::reinterpret_borrow<py::object>(line).attr("strip")();
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(entry.stripped.ptr(), &size);
  if (!data) throw py::error_already_set();
  entry.text = std::string_view(data, static_cast<size_t>(size));
  return entry;
}

py::str text(std::string_view s) { return py::str(s.data(), s.size()); }

// The header-line test and the time of a line: the section's own methods
// when a subclass replaced them, else the same tests done here.
class LineTests {
 public:
  LineTests(const Globals& g, const py::object& self) : self_(self) {
    py::object base = g["LogSection"];
    py::object cls = py::type::of(self);
    native_prefix_ = cls.attr("_has_line_prefix").is(base.attr("_has_line_prefix"));
    native_time_ = cls.attr("_get_time").is(base.attr("_get_time"));
    py::object host = self.attr("host");
    // A record without an execution host has no header lines at all.
    no_host_ = host.is_none();
    if (native_prefix_ && !no_host_) {
      if (!PyUnicode_Check(host.ptr())) throw py::type_error("the section's host must be text");
      host_ = host.cast<std::string>();
    }
  }

  bool header(const Entry& e) const {
    if (no_host_) return false;
    if (native_prefix_) return has_line_prefix(e.text, host_);
    return py::bool_(self_.attr("_has_line_prefix")(line(e)));
  }

  py::object time(const Entry& e) const {
    if (!native_time_) return self_.attr("_get_time")(line(e));
    std::string_view out;
    return line_time(e.text, out) ? py::object(text(out)) : py::object(py::none());
  }

  py::object line(const Entry& e) const { return e.stripped ? e.stripped : text(e.text); }

 private:
  py::object self_;
  std::string host_;
  bool native_prefix_ = true, native_time_ = true, no_host_ = false;
};

// The message text of a header line: after the first "]: " that closes its
// tags, else from its third character.
std::string_view message_of(std::string_view t) {
  size_t pos = t.find("]: ");
  if (pos != std::string_view::npos) return t.substr(pos + 3);
  return t.size() > 2 ? t.substr(2) : std::string_view();
}

py::object excerpt(const py::list& lines, Py_ssize_t start, Py_ssize_t end) {
  py::str empty("");
  if (end - start <= kExcerptLines) {
    py::object slice = lines[py::slice(start, end, 1)];
    return empty.attr("join")(slice).attr("rstrip")();
  }
  py::object slice = lines[py::slice(start, start + kExcerptLines, 1)];
  return empty.attr("join")(slice) + py::str("(truncate)");
}

// The scan of Part 3.105 over a ready line list.
py::dict scan_lines(const Globals& g, const py::object& self, const py::list& lines) {
  py::dict executions;
  LineTests tests(g, self);
  py::object pattern = g["Pattern"];
  py::object match_command = pattern.attr("pattern_command").attr("match");
  py::object match_config_ping = pattern.attr("pattern_config_ping").attr("match");
  py::object match_ping_ip = pattern.attr("pattern_ping_ip").attr("match");
  py::object archive = self.attr("archive");
  py::object logfile = self.attr("logfile");
  py::object parent_id = self.attr("get")("section_id");
  py::object log_start = self.attr("log_start"), log_size = self.attr("log_size");
  py::object uuid3 = g["uuid"].attr("uuid3"), namespace_x500 = g["uuid"].attr("NAMESPACE_X500");
  py::object log_execute = g["LogExecute"];
  std::string id_prefix = py::str(logfile);

  py::object open;  // the execution being read, if any
  Py_ssize_t open_start = 0;
  bool open_untitled_ping = false;

  Py_ssize_t count = PyList_GET_SIZE(lines.ptr());
  for (Py_ssize_t i = 0; i < count; ++i) {
    Entry t = strip(PyList_GET_ITEM(lines.ptr(), i));
    std::optional<bool> header;  // computed at most once per line
    auto is_header = [&] {
      if (!header) header = tests.header(t);
      return *header;
    };
    if (open && is_header()) {
      open.attr("end_line") = py::int_(i);
      open.attr("stop_time") = tests.time(t);
      if (!py::hasattr(open, "title")) open.attr("logs") = excerpt(lines, open_start, i);
      executions[open.attr("execute_id")] = open;
      open = py::object();
    }
    if (open && open_untitled_ping) {
      py::object found = match_ping_ip(tests.line(t));
      if (!found.is_none() && !py::hasattr(open, "title")) {
        open.attr("title") = found.attr("group")("ip");
        open_untitled_ping = false;
      }
      continue;
    }
    if (t.text.find("+++") == std::string_view::npos || !is_header()) continue;
    py::str message = text(message_of(t.text));
    py::object found = match_config_ping(message);
    if (found.is_none()) found = match_command(message);
    if (found.is_none()) continue;
    py::str name(id_prefix + std::to_string(i));
    py::dict kwargs;
    kwargs["start_line"] = py::int_(i);
    kwargs["start_time"] = tests.time(t);
    kwargs["logfile"] = logfile;
    kwargs["parent_id"] = parent_id;
    kwargs["execute_id"] = py::str(uuid3(namespace_x500, name));
    kwargs["section_log_start"] = log_start;
    kwargs["section_log_size"] = log_size;
    for (auto item : found.attr("groupdict")().attr("items")()) {
      auto pair = py::reinterpret_borrow<py::tuple>(item);
      kwargs[pair[0]] = pair[1];
    }
    open = log_execute(archive, **kwargs);
    open_start = i;
    open_untitled_ping = py::getattr(open, "execute_type", py::none()).equal(py::str("ping")) &&
                         !py::hasattr(open, "title");
  }
  // An execution that no header line closed is left out.
  return executions;
}

pyhost::Coro read_slice(py::object file, py::object start, py::object size) {
  py::object seeking = file.attr("seek")(start);
  co_await pyhost::await(std::move(seeking));
  py::object reading = file.attr("readlines")(size);
  py::object lines = co_await pyhost::await(std::move(reading));
  co_return lines;
}

// The lines of a Robot run's section: every line of every message text as
// one entry ending in a newline.
py::list robot_lines(const py::object& page) {
  py::list lines;
  py::str newline("\n");
  for (auto item : page[py::str("file_content")]) {
    py::object message = py::reinterpret_borrow<py::object>(item)[py::int_(-1)];
    // A message without text stands as one empty line.
    if (message.is_none()) message = py::str("");
    for (auto piece : message.attr("split")(newline)) lines.append(py::reinterpret_borrow<py::object>(piece) + newline);
  }
  return lines;
}

pyhost::Coro child_execute(Globals g, py::object self) {
  py::object archive = self.attr("archive");
  py::object extracting = archive.attr("extract_archive")();
  co_await pyhost::await(std::move(extracting));
  py::object meta = archive.attr("results").attr("results").attr("get")("meta", py::dict());
  py::list lines;
  if (meta.attr("get")("result_format").equal(py::str("robot"))) {
    py::object reading = self.attr("get_robot_log_content")(0, -1);
    py::object page = co_await pyhost::await(std::move(reading));
    lines = robot_lines(page);
  } else {
    py::object logfile = self.attr("logfile");
    // An empty logfile fails at the open below with the file-not-found error.
    if (py::bool_(logfile)) checked_log_path(archive, logfile);
    py::object opening = g["aiofiles"].attr("open")(logfile, "r", py::arg("newline") = "\n");
    py::object start = self.attr("log_start"), size = self.attr("log_size");
    py::object reading = pyhost::to_python(pyhost::async_with(
        std::move(opening), [start, size](py::object file) { return read_slice(file, start, size); }));
    py::object read = co_await pyhost::await(std::move(reading));
    lines = py::list(read);
  }
  co_return scan_lines(g, self, lines);
}

pyhost::Coro all_executions(py::object self) {
  py::object scanning = self.attr("child_execute");
  py::object executions = co_await pyhost::await(std::move(scanning));
  py::list out;
  for (auto execution : executions.attr("values")()) out.append(execution.attr("to_json")());
  co_return out;
}

pyhost::Coro get_execution(py::object self, py::object execution_uuid) {
  py::object scanning = self.attr("child_execute");
  py::object executions = co_await pyhost::await(std::move(scanning));
  py::object found = executions.attr("get")(execution_uuid);
  co_return found;
}

pyhost::Coro read_execution_logs(py::object self) {
  py::object archive = self.attr("archive");
  py::object start = self.attr("start_line");
  py::object end = self.attr("end_line");
  py::object limit = end - start;
  py::object reading = archive.attr("read_lines")(
      self.attr("logfile"), py::arg("offset") = start, py::arg("limit") = limit,
      py::arg("log_start") = self.attr("section_log_start"),
      py::arg("log_size") = self.attr("section_log_size"));
  py::object lines = co_await pyhost::await(std::move(reading));
  co_return lines;
}

}  // namespace

void define_pattern(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "Pattern", py::make_tuple(py::module_::import("builtins").attr("object")));
  py::object compile = g["re"].attr("compile");
  cls.attr("pattern_command", compile(kPatternCommand));
  cls.attr("pattern_config_ping", compile(kPatternConfigPing));
  cls.attr("pattern_ping_ip", compile(kPatternPingIp));
  cls.finish();
}

void define_section_executions(ClassBuilder& cls, const Globals& g) {
  py::cpp_function getter([g](py::object self) {
    return pyhost::to_python(child_execute(g, std::move(self)), "child_execute",
                             "LogSection.child_execute");
  });
  cls.attr("child_execute", py::module_::import("builtins").attr("property")(getter));
  pyhost::def_coroutine(cls, "all_executions", &all_executions, py::arg("self"));
  pyhost::def_coroutine(cls, "get_execution", &get_execution, py::arg("self"),
                        py::arg("execution_uuid"));
}

void define_execute(py::module_& m, const Globals&) {
  ClassBuilder cls(m, "LogExecute", py::make_tuple(py::module_::import("builtins").attr("object")));
  def_init(cls, [](py::object self, py::object archive, py::kwargs kwargs) {
    self.attr("archive") = archive;
    for (auto item : kwargs) py::setattr(self, item.first, item.second);
    self.attr("_format_type")();
  }, py::arg("archive"));
  cls.def("_format_type", [](py::object self) {
    py::dict normal;
    normal["executing"] = "execute";
    normal["configure"] = "config";
    if (!py::hasattr(self, "execute_type")) return;
    py::object kind = self.attr("execute_type");
    if (normal.contains(kind)) self.attr("execute_type") = normal[kind];
  });
  cls.def("to_json", [](py::object self) {
    py::dict out;
    for (const char* key : {"execute_id", "title", "execute_type", "device", "start_time", "logs"}) {
      if (py::hasattr(self, key)) out[key] = self.attr(key);
    }
    return out;
  });
  pyhost::def_coroutine(cls, "read_logs", &read_execution_logs, py::arg("self"));
  cls.finish();
}

}  // namespace zerith::results_base
