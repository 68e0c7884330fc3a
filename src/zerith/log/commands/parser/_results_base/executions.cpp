// Device command executions in a section's log text: Pattern, LogExecute and
// LogSection's scan (child_execute, all_executions, get_execution).
//
// The scan walks every line of a section's slice, which may be hundreds of
// megabytes of task log. The line tests that decide nearly every line (strip,
// host, field count, "+++") run here on the UTF-8 text; the interpreter is
// called only for the few lines that open, close or name an execution.
#include "results_base.h"

#include "pyhost/collector.h"

#include "name_uuid.h"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <memory>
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

// The length in bytes of the whitespace character (str.isspace(), which the
// expression engine's \s also follows) that starts at byte `i` of UTF-8 text,
// or 0 when the character there is no whitespace.
size_t space_at(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned char c = byte(i);
  if (c < 0x80) return ascii_space(c) ? 1 : 0;
  if (c == 0xc2) return byte(i + 1) == 0x85 || byte(i + 1) == 0xa0 ? 2 : 0;  // U+0085, U+00A0
  if (c == 0xe1) return byte(i + 1) == 0x9a && byte(i + 2) == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xe2) {
    unsigned char b = byte(i + 1), d = byte(i + 2);
    if (b == 0x80 && (d <= 0x8a || d == 0xa8 || d == 0xa9 || d == 0xaf)) return 3;  // U+2000-200A, 2028, 2029, 202F
    if (b == 0x81 && d == 0x9f) return 3;                                          // U+205F
    return 0;
  }
  if (c == 0xe3) return byte(i + 1) == 0x80 && byte(i + 2) == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

// The length in bytes of the UTF-8 character that starts at byte `i`.
size_t char_at(std::string_view s, size_t i) { return pyhost::utf8_char_size(s, i); }

// The length in bytes of the run of non-whitespace characters that starts
// the text (the expression engine's \S+ taken greedily).
size_t nonspace_run(std::string_view s) {
  size_t run = 0;
  while (run < s.size() && !space_at(s, run)) run += char_at(s, run);
  return run;
}

// Python's str.rstrip() on UTF-8 text (str.isspace() characters).
std::string_view rstrip(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t k = pyhost::utf8_char_start(s, end - 1);
    if (space_at(s, k) != end - k) break;
    end = k;
  }
  return s.substr(0, end);
}

// Python's str.strip() on UTF-8 text.
std::string_view strip(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  return rstrip(s.substr(begin));
}

py::str text(std::string_view s) { return py::str(s.data(), s.size()); }

// The header-line test and the time of a line: the section's own methods
// when a subclass or a host replaced them, else the same tests done here.
class LineTests {
 public:
  LineTests(const NativeExecute& native, const py::object& self) : self_(self) {
    py::object cls = py::type::of(self);
    native_prefix_ = py::object(cls.attr("_has_line_prefix")).is(native.has_line_prefix);
    native_time_ = py::object(cls.attr("_get_time")).is(native.get_time);
    py::object host = self.attr("host");
    // A record without an execution host has no header lines at all.
    no_host_ = host.is_none();
    if (native_prefix_ && !no_host_) {
      check_host(self);
      host_ = host.cast<std::string>();
    }
  }

  bool header(std::string_view e) const {
    if (no_host_) return false;
    if (native_prefix_) return has_line_prefix(e, host_);
    return py::bool_(self_.attr("_has_line_prefix")(line(e)));
  }

  py::object time(std::string_view e) const {
    if (!native_time_) return self_.attr("_get_time")(line(e));
    std::string_view out;
    return line_time(e, out) ? py::object(text(out)) : py::object(py::none());
  }

  py::object line(std::string_view e) const { return text(e); }

 private:
  py::object self_;
  std::string host_;
  bool native_prefix_ = true, native_time_ = true, no_host_ = false;
};

// The message text of a header line: after the first "]: " that closes its
// tags, else from its third character (not byte: the text is UTF-8).
std::string_view message_of(std::string_view t) {
  size_t pos = t.find("]: ");
  if (pos != std::string_view::npos) return t.substr(pos + 3);
  size_t start = 0;
  for (int skipped = 0; skipped < 2 && start < t.size(); ++skipped) start += pyhost::utf8_char_size(t, start);
  return t.substr(start);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// What opens an execution: the named groups of the pattern that matched,
// in the pattern's order.
struct Opening {
  std::string_view device, execute_type, title;
  bool has_title = false;
  py::object groups;  // the groupdict, when the expression engine matched
};

// pattern_config_ping, worked out on UTF-8 text: the text must end in
// ": config +++" or ": ping +++"; `device` is the run of non-blanks that
// begins the rest, which the lazy `.*?` leaves to the greedy `\S+`.
std::optional<Opening> match_config_ping(std::string_view m) {
  if (!starts_with(m, "+++ ")) return std::nullopt;
  std::string_view x = m.substr(4);
  for (std::string_view type : {std::string_view("config"), std::string_view("ping")}) {
    size_t tail = 2 + type.size() + 4;  // ": " type " +++"
    if (x.size() <= tail || !ends_with(x, " +++")) continue;
    std::string_view before = x.substr(x.size() - tail);
    if (before.substr(0, 2) != ": " || before.substr(2, type.size()) != type) continue;
    std::string_view body = x.substr(0, x.size() - tail);
    size_t run = nonspace_run(body);
    if (run == 0) return std::nullopt;
    Opening o;
    o.device = body.substr(0, run);
    o.execute_type = type;
    return o;
  }
  return std::nullopt;
}

// pattern_command, worked out on UTF-8 text: the greedy `.*` takes the last
// ": <type> command '" that leaves a title of at least one character before
// the closing "' +++"; `device` is the run of non-blanks after "+++ ", cut
// where that separator begins.
std::optional<Opening> match_command(std::string_view m) {
  if (!starts_with(m, "+++ ") || !ends_with(m, "' +++")) return std::nullopt;
  std::string_view x = m.substr(4);
  size_t run = nonspace_run(x);
  if (run == 0) return std::nullopt;
  size_t title_end = x.size() - 5;
  static constexpr std::string_view kTypes[] = {"executing", "execute", "configure"};
  static constexpr std::string_view kCommand = " command '";
  for (size_t p = x.rfind(": "); p != std::string_view::npos && p >= 1;
       p = p == 0 ? std::string_view::npos : x.rfind(": ", p - 1)) {
    std::string_view rest = x.substr(p + 2);
    for (std::string_view type : kTypes) {
      if (!starts_with(rest, type) || !starts_with(rest.substr(type.size()), kCommand)) continue;
      size_t title_start = p + 2 + type.size() + kCommand.size();
      if (title_start >= title_end) continue;
      Opening o;
      o.device = x.substr(0, std::min(run, p));
      o.execute_type = type;
      o.title = x.substr(title_start, title_end - title_start);
      o.has_title = true;
      return o;
    }
  }
  return std::nullopt;
}

// Makes the executions of one scan. The module's own LogExecute, uuid3 and
// patterns are used directly where they are still the module's own; a host
// that replaced one of them gets its replacement called.
class ExecutionMaker {
 public:
  ExecutionMaker(const Globals& g, const NativeExecute& native)
      : cls_(g["LogExecute"]), uuid_(g["uuid"]) {
    // The module's own class, not replaced nor changed since: its instances
    // are plain objects whose attributes live in their __dict__, built here
    // as its constructor would build them.
    direct_ = cls_.is(native.cls) && !py::bool_(cls_.attr("__dict__").attr("get")("__slots__", false));
    if (direct_) {
      py::object init = cls_.attr("__init__"), format_type = cls_.attr("_format_type");
      direct_ = init.is(native.init) && format_type.is(native.format_type);
    }
    py::object uuid3 = uuid_.attr("uuid3");
    py::object ns = uuid_.attr("NAMESPACE_X500");
    native_ids_ = uuid3.is(native.uuid3) &&
                  py::str(ns).equal(py::str("6ba7b814-9dad-11d1-80b4-00c04fd430c8"));
    if (!native_ids_) {
      uuid3_ = uuid3;
      namespace_ = ns;
    }
  }

  py::str execute_id(const std::string& name) const {
    if (native_ids_) return py::str(uuid3_x500(name));
    return py::str(uuid3_(namespace_, py::str(name)));
  }

  // An execution and, for the module's own class, its __dict__, which the
  // scan then reads and writes directly.
  struct Made {
    py::object obj, dict;
  };

  // LogExecute(archive, **fields, **groups): the fields first, then the
  // named groups of the match, in their order.
  Made make(const py::object& archive, const py::object (&fields)[7], const Opening& o) const {
    const py::str* names[] = {&keys_.start_line, &keys_.start_time, &keys_.logfile, &keys_.parent_id,
                              &keys_.execute_id, &keys_.section_log_start, &keys_.section_log_size};
    py::dict kwargs;
    py::object obj;
    PyObject* target;
    if (direct_) {
      // object.__new__(cls), without the call through the interpreter.
      obj = py::reinterpret_steal<py::object>(
          PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls_.ptr()), py::tuple().ptr(), nullptr));
      if (!obj) throw py::error_already_set();
      target = PyObject_GenericGetDict(obj.ptr(), nullptr);  // new reference
      if (!target) throw py::error_already_set();
      kwargs = py::reinterpret_steal<py::dict>(target);
      set(target, keys_.archive, archive);
    } else {
      target = kwargs.ptr();
    }
    for (int i = 0; i < 7; ++i) set(target, *names[i], fields[i]);
    if (o.groups) {
      if (PyDict_Update(target, o.groups.ptr()) < 0) throw py::error_already_set();
    } else {
      set(target, keys_.device, text(o.device));
      py::object kind = text(o.execute_type);
      if (direct_) {
        // What the constructor's closing _format_type does.
        if (o.execute_type == "executing") kind = keys_.execute;
        if (o.execute_type == "configure") kind = keys_.config;
      }
      set(target, keys_.execute_type, kind);
      if (o.has_title) set(target, keys_.title, text(o.title));
    }
    if (!direct_) return {cls_(archive, **kwargs), py::object()};
    if (o.groups) obj.attr("_format_type")();
    return {obj, kwargs};
  }

  // Attribute access on an execution: straight to the __dict__ of the
  // module's own class.
  static bool has(const Made& e, const py::str& name) {
    if (!e.dict) return py::hasattr(e.obj, name);
    int found = PyDict_Contains(e.dict.ptr(), name.ptr());
    if (found < 0) throw py::error_already_set();
    return found;
  }
  static py::object get(const Made& e, const py::str& name) {
    if (e.dict) {
      PyObject* found = PyDict_GetItemWithError(e.dict.ptr(), name.ptr());
      if (found) return py::reinterpret_borrow<py::object>(found);
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    return e.obj.attr(name);
  }
  static void put(const Made& e, const py::str& name, const py::object& value) {
    if (e.dict) return set(e.dict.ptr(), name, value);
    py::setattr(e.obj, name, value);
  }

  struct Keys {
    py::str archive{"archive"}, start_line{"start_line"}, start_time{"start_time"},
        logfile{"logfile"}, parent_id{"parent_id"}, execute_id{"execute_id"},
        section_log_start{"section_log_start"}, section_log_size{"section_log_size"},
        device{"device"}, execute_type{"execute_type"}, title{"title"}, end_line{"end_line"},
        stop_time{"stop_time"}, logs{"logs"}, execute{"execute"}, config{"config"}, ping{"ping"};
  };
  const Keys& keys() const { return keys_; }

 private:
  static void set(PyObject* dict, const py::str& key, const py::object& value) {
    if (PyDict_SetItem(dict, key.ptr(), value.ptr()) < 0) throw py::error_already_set();
  }

  Keys keys_;
  py::object cls_, uuid_, uuid3_, namespace_;
  bool direct_ = false, native_ids_ = false;
};

// The patterns of the scan. While they are the module's own, messages are
// matched here, in time linear in their length (the expression engine gives
// the same groups, but its backtracking over `.*` is quadratic on a long
// line); replaced patterns go to the engine.
struct Patterns {
  explicit Patterns(const Globals& g) {
    py::object pattern = g["Pattern"];
    py::object command = pattern.attr("pattern_command");
    py::object config_ping = pattern.attr("pattern_config_ping");
    py::object ping_ip = pattern.attr("pattern_ping_ip");
    match_command_ = command.attr("match");
    match_config_ping_ = config_ping.attr("match");
    match_ping_ip_ = ping_ip.attr("match");
    auto own = [](const py::object& p, const char* text) {
      return py::getattr(p, "pattern", py::none()).equal(py::str(text)) &&
             py::getattr(p, "flags", py::none()).equal(py::int_(32));  // re.UNICODE alone
    };
    standard_ = own(command, kPatternCommand) && own(config_ping, kPatternConfigPing);
    standard_ping_ip_ = own(ping_ip, kPatternPingIp);
  }

  std::optional<Opening> opening(std::string_view message) const {
    // `.` stops at a line end, which a line of the scan holds only when a
    // replaced line source gave one: that text is left to the engine.
    if (standard_ && message.find('\n') == std::string_view::npos) {
      if (auto o = match_config_ping(message)) return o;
      return match_command(message);
    }
    py::str text_message = text(message);
    py::object found = match_config_ping_(text_message);
    if (found.is_none()) found = match_command_(text_message);
    if (found.is_none()) return std::nullopt;
    Opening o;
    o.groups = found.attr("groupdict")();
    return o;
  }

  // The `ip` group of pattern_ping_ip on a stripped line, or None. The
  // module's own pattern is decided here while the text is ASCII (the
  // engine's \d takes every decimal digit of Unicode).
  py::object ping_ip(std::string_view t) const {
    static constexpr std::string_view kPrefix = "Target IP address: ";
    if (standard_ping_ip_) {
      if (!starts_with(t, kPrefix)) return py::none();
      std::string_view ip = t.substr(kPrefix.size());
      bool ascii = std::all_of(ip.begin(), ip.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (ascii && ip.find('\n') == std::string_view::npos) {
        bool digits = !ip.empty() && std::all_of(ip.begin(), ip.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
        return digits ? py::object(text(ip)) : py::object(py::none());
      }
    }
    py::object found = match_ping_ip_(text(t));
    return found.is_none() ? found : py::object(found.attr("group")("ip"));
  }

 private:
  py::object match_command_, match_config_ping_, match_ping_ip_;
  bool standard_ = false, standard_ping_ip_ = false;
};

// The scan, fed one entry of the line list at a time. It keeps no line list:
// only the open execution and, while that one may still need an excerpt,
// its first lines.
class Scanner {
 public:
  Scanner(const Globals& g, const NativeExecute& native, const py::object& self)
      : tests_(native, self), patterns_(g), maker_(g, native) {
    archive_ = self.attr("archive");
    logfile_ = self.attr("logfile");
    parent_id_ = self.attr("get")("section_id");
    log_start_ = self.attr("log_start");
    log_size_ = self.attr("log_size");
    id_prefix_ = py::str(logfile_);
  }

  // One entry, as UTF-8 text with its line end.
  void line(std::string_view entry) {
    const auto& k = maker_.keys();
    Py_ssize_t i = index_++;
    std::string_view t = strip(entry);
    std::optional<bool> header;  // computed at most once per line
    auto is_header = [&] {
      if (!header) header = tests_.header(t);
      return *header;
    };
    if (open_.obj && is_header()) close(i, tests_.time(t));
    if (open_.obj) {
      if (keeping_ && i - open_start_ < kExcerptLines) first_lines_.append(entry);
      if (open_untitled_ping_) {
        py::object ip = patterns_.ping_ip(t);
        if (!ip.is_none() && !ExecutionMaker::has(open_, k.title)) {
          ExecutionMaker::put(open_, k.title, ip);
          open_untitled_ping_ = keeping_ = false;
        }
        return;
      }
    }
    if (t.find("+++") == std::string_view::npos || !is_header()) return;
    auto opening = patterns_.opening(message_of(t));
    if (!opening) return;
    const py::object fields[7] = {py::int_(i), tests_.time(t), logfile_, parent_id_,
                                  maker_.execute_id(id_prefix_ + std::to_string(i)), log_start_,
                                  log_size_};
    open_ = maker_.make(archive_, fields, *opening);
    open_start_ = i;
    keeping_ = !ExecutionMaker::has(open_, k.title);
    open_untitled_ping_ = keeping_ && ExecutionMaker::has(open_, k.execute_type) &&
                          ExecutionMaker::get(open_, k.execute_type).equal(k.ping);
    first_lines_.assign(entry);
  }

  // The executions, once every entry is in. One that no header line closed
  // ran to the end of the slice (a job killed while a device answered, the
  // section's last command): it ends there, without a stop time, its lines
  // the rest of the slice.
  py::dict executions() {
    if (open_.obj) close(index_, py::none());
    return executions_;
  }

 private:
  void close(Py_ssize_t i, const py::object& stop_time) {
    const auto& k = maker_.keys();
    ExecutionMaker::put(open_, k.end_line, py::int_(i));
    ExecutionMaker::put(open_, k.stop_time, stop_time);
    if (!ExecutionMaker::has(open_, k.title)) {
      // The excerpt: up to ten entries as they stand; a longer execution is
      // marked as cut, a shorter one loses its trailing whitespace.
      if (i - open_start_ > kExcerptLines) {
        first_lines_ += "(truncate)";
        ExecutionMaker::put(open_, k.logs, text(first_lines_));
      } else {
        ExecutionMaker::put(open_, k.logs, text(rstrip(first_lines_)));
      }
    }
    if (PyDict_SetItem(executions_.ptr(), ExecutionMaker::get(open_, k.execute_id).ptr(), open_.obj.ptr()) < 0)
      throw py::error_already_set();
    open_ = {};
    first_lines_.clear();
  }

  LineTests tests_;
  Patterns patterns_;
  ExecutionMaker maker_;
  py::object archive_, logfile_, parent_id_, log_start_, log_size_;
  std::string id_prefix_;
  py::dict executions_;
  Py_ssize_t index_ = 0;
  ExecutionMaker::Made open_;  // the execution being read, if any
  Py_ssize_t open_start_ = 0;
  bool open_untitled_ping_ = false, keeping_ = false;
  std::string first_lines_;
};

// Splits a section's slice, arriving in pieces of any size, into the scan's
// entries: lines end only at "\n", which stays at their end. The text is
// decoded in the interpreter's default encoding, as text mode would, but a
// byte it cannot decode becomes U+FFFD, as the archive's page reads do,
// instead of failing the whole scan. UTF-8 text that decodes cleanly goes to
// the scan as it stands.
class SliceLines {
 public:
  explicit SliceLines(std::shared_ptr<Scanner> scanner) : scanner_(std::move(scanner)) {
    py::object encoding = py::module_::import("locale").attr("getpreferredencoding")(false);
    encoding_ = py::str(encoding);
    utf8_ = py::str(py::module_::import("codecs").attr("lookup")(encoding).attr("name")).equal(py::str("utf-8"));
  }

  // Feeds the bytes; returns how many were taken: all of them, or with
  // `to_newline` only those up to and including the first "\n".
  size_t feed(std::string_view data, bool to_newline) {
    size_t taken = 0;
    while (taken < data.size()) {
      const char* begin = data.data() + taken;
      size_t left = data.size() - taken;
      const char* newline = static_cast<const char*>(memchr(begin, '\n', left));
      if (!newline) {
        pending_.append(begin, left);
        taken = data.size();
        break;
      }
      size_t n = static_cast<size_t>(newline - begin) + 1;
      if (pending_.empty()) {
        entry(std::string_view(begin, n));
      } else {
        pending_.append(begin, n);
        entry(pending_);
        pending_.clear();
      }
      taken += n;
      if (to_newline) break;
    }
    return taken;
  }

  // The last line, when the slice does not end in a newline.
  void finish() {
    if (!pending_.empty()) entry(pending_);
    pending_.clear();
  }

 private:
  void entry(std::string_view raw) {
    if (utf8_ && pyhost::utf8_valid(raw)) {
      scanner_->line(raw);
      return;
    }
    py::object decoded = py::reinterpret_steal<py::object>(
        PyUnicode_Decode(raw.data(), static_cast<Py_ssize_t>(raw.size()), encoding_.c_str(), "replace"));
    if (!decoded) throw py::error_already_set();
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(decoded.ptr(), &size);
    if (!data) throw py::error_already_set();
    scanner_->line(std::string_view(data, static_cast<size_t>(size)));
  }

  std::shared_ptr<Scanner> scanner_;
  std::string encoding_;
  bool utf8_ = false;
  std::string pending_;  // the start of a line that the next piece ends
};

// The slice is read in pieces of this many bytes: the scan's memory stays
// the same whatever the size of the log.
constexpr long long kReadPiece = 1 << 20;

// Reads and scans the slice of a section (`view`) of a task log opened in binary mode:
// `size` bytes from `start` (to the end when `size` is negative; none when it
// is 0, as the section's own log pages read it), and the rest of the last
// line when the slice ends inside it. A line belongs to the slice when it
// starts inside it, whatever the characters it holds.
pyhost::Coro scan_slice(py::object view, py::object file, py::object start, py::object size,
                        std::shared_ptr<SliceLines> lines) {
  // The file is open: a slice no file has is refused where the seek would.
  check_slice(view);
  py::object seeking = file.attr("seek")(start);
  co_await pyhost::await(std::move(seeking));
  int overflow = 0;
  long long left = PyLong_AsLongLongAndOverflow(py::int_(size).ptr(), &overflow);
  if (left == -1 && PyErr_Occurred()) throw py::error_already_set();
  bool bounded = overflow == 0 && left >= 0;
  bool ended_in_newline = true, at_end = false;
  while (!bounded || left > 0) {
    py::object reading = file.attr("read")(bounded ? std::min(left, kReadPiece) : kReadPiece);
    py::object piece = co_await pyhost::await(std::move(reading));
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(piece.ptr(), &data, &n) < 0) throw py::error_already_set();
    if (n == 0) {
      at_end = true;
      break;
    }
    lines->feed(std::string_view(data, static_cast<size_t>(n)), false);
    ended_in_newline = data[n - 1] == '\n';
    if (bounded) left -= n;
  }
  // The slice ended inside a line: read on to its end.
  while (!at_end && !ended_in_newline) {
    py::object reading = file.attr("read")(kReadPiece);
    py::object piece = co_await pyhost::await(std::move(reading));
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(piece.ptr(), &data, &n) < 0) throw py::error_already_set();
    if (n == 0) break;
    ended_in_newline = lines->feed(std::string_view(data, static_cast<size_t>(n)), true) < static_cast<size_t>(n) ||
                       data[n - 1] == '\n';
  }
  lines->finish();
  co_return py::none();
}

// Scans a Robot run's section: every line of every message text is one
// entry ending in a newline.
void scan_robot_lines(const py::object& page, Scanner& scanner) {
  std::string entry;
  for (auto item : page[py::str("file_content")]) {
    py::object message = py::reinterpret_borrow<py::object>(item)[py::int_(-1)];
    // A message without text stands as one empty line.
    if (message.is_none()) message = py::str("");
    if (!PyUnicode_Check(message.ptr())) throw py::type_error("a Robot message must be text");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(message.ptr(), &size);
    if (!data) throw py::error_already_set();
    std::string_view rest(data, static_cast<size_t>(size));
    // The scan makes a few objects per execution, none of them cyclic: each
    // automatic collection would walk all the executions found so far again.
    pyhost::CollectorPause pause;
    while (true) {
      size_t newline = rest.find('\n');
      entry.assign(rest.substr(0, newline));
      entry += '\n';
      scanner.line(entry);
      if (newline == std::string_view::npos) break;
      rest.remove_prefix(newline + 1);
    }
  }
}

pyhost::Coro child_execute(Globals g, NativeExecutePtr native, py::object self) {
  py::object archive = self.attr("archive");
  py::object extracting = archive.attr("extract_archive")();
  co_await pyhost::await(std::move(extracting));
  py::object meta = archive.attr("results").attr("results").attr("get")("meta", py::dict());
  if (meta.attr("get")("result_format").equal(py::str("robot"))) {
    py::object reading = self.attr("get_robot_log_content")(0, -1);
    py::object page = co_await pyhost::await(std::move(reading));
    Scanner scanner(g, *native, self);
    scan_robot_lines(page, scanner);
    co_return scanner.executions();
  }
  py::object logfile = self.attr("logfile");
  // An empty logfile fails at the open below with the file-not-found error.
  if (py::bool_(logfile)) check_log_path(self, archive, logfile);
  // Held across the reads as well: after every piece, the collector would
  // walk the executions found so far again.
  pyhost::CollectorPause pause;
  auto scanner = std::make_shared<Scanner>(g, *native, self);
  auto lines = std::make_shared<SliceLines>(scanner);
  py::object start = self.attr("log_start"), size = self.attr("log_size");
  try {
    py::object opening = g["aiofiles"].attr("open")(logfile, "rb");
    py::object reading = pyhost::to_python(pyhost::async_with(
        std::move(opening), [self, start, size, lines](py::object file) {
          return scan_slice(self, file, start, size, lines);
        }));
    co_await pyhost::await(std::move(reading));
  } catch (py::error_already_set& e) {
    if (!py::bool_(logfile)) throw;
    refuse_missing_log(self, e, logfile);
  }
  co_return scanner->executions();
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
  ClassBuilder cls(m, "Pattern", py::make_tuple(pyhost::builtin("object")));
  py::object compile = g["re"].attr("compile");
  cls.attr("pattern_command", compile(kPatternCommand));
  cls.attr("pattern_config_ping", compile(kPatternConfigPing));
  cls.attr("pattern_ping_ip", compile(kPatternPingIp));
  cls.finish();
}

void define_section_executions(ClassBuilder& cls, const Globals& g, const NativeExecutePtr& native) {
  py::cpp_function getter([g, native](py::object self) {
    return pyhost::to_python(child_execute(g, native, std::move(self)), "child_execute",
                             "LogSection.child_execute");
  });
  cls.attr("child_execute", pyhost::builtin("property")(getter));
  pyhost::def_coroutine(cls, "all_executions", &all_executions, py::arg("self"));
  pyhost::def_coroutine(cls, "get_execution", &get_execution, py::arg("self"),
                        py::arg("execution_uuid"));
}

void define_execute(py::module_& m, const Globals& g, const NativeExecutePtr& native) {
  native->uuid3 = g["uuid"].attr("uuid3");
  ClassBuilder cls(m, "LogExecute", py::make_tuple(pyhost::builtin("object")));
  cls.def("__init__", [](py::object self, py::object archive, py::kwargs kwargs) {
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
  native->cls = cls.finish();
  native->init = native->cls.attr("__init__");
  native->format_type = native->cls.attr("_format_type");
}

}  // namespace zerith::results_base
