// The job report's fast YAML load. PyYAML's safe loader composes a node tree
// and then runs its constructor in Python, one call per node; a large report
// spends nearly all its load there. This load reads libyaml's events and
// builds the same objects in one pass: the YAML 1.1 scalars as the safe
// loader resolves plain text (null, booleans, ints in every base, floats,
// time stamps), lists, dicts, anchors and aliases sharing one object.
// Whatever it does not build the same way gives up the whole document, and
// the caller hands it to the safe loader instead. So does a merge key ("<<"):
// PyYAML's releases do not merge alike (6.0.5 changed which entries a merge
// brings and in what order), and a document must load as the installed safe
// loader loads it.
#include "fast_load.h"

#include <Python.h>
#include <datetime.h>
#include <yaml.h>

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zerith::yaml_load {
namespace {

namespace py = pybind11;
using py::object;

// The document leaves the fast path.
struct GiveUp {};

// Containers nest no deeper than this here; a deeper document goes to the
// safe loader, whose own parser has a nesting limit, so no depth of input
// grows a stack without bound.
constexpr std::size_t kMaxDepth = 500;

object steal_or_give_up(PyObject* made) {
  if (!made) {
    PyErr_Clear();
    throw GiveUp{};
  }
  return py::reinterpret_steal<object>(made);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_or_underscore(char c) { return is_digit(c) || c == '_'; }

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

// (":" [0-5]?[0-9])+ from `i`; gives where it stops, or npos.
std::size_t sexagesimal_groups(std::string_view s, std::size_t i) {
  std::size_t groups = 0;
  while (i < s.size() && s[i] == ':') {
    std::size_t run = 0;
    while (i + 1 + run < s.size() && is_digit(s[i + 1 + run])) ++run;
    if (run == 0 || run > 2 || (run == 2 && s[i + 1] > '5')) return std::string_view::npos;
    i += 1 + run;
    ++groups;
  }
  return groups ? i : std::string_view::npos;
}

std::size_t skip_sign(std::string_view s) {
  return !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
}

bool is_yaml_bool(std::string_view s) {
  return one_of(s, {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false",
                    "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"});
}

bool is_yaml_null(std::string_view s) { return one_of(s, {"", "~", "null", "Null", "NULL"}); }

// [digits_]* ([eE][-+] digit+)? from `i` to the end.
bool fraction_to_end(std::string_view s, std::size_t i) {
  std::size_t n = s.size();
  while (i < n && is_digit_or_underscore(s[i])) ++i;
  if (i == n) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  if (++i >= n || (s[i] != '-' && s[i] != '+')) return false;
  std::size_t digits = ++i;
  while (i < n && is_digit(s[i])) ++i;
  return i == n && i > digits;
}

bool is_yaml_float(std::string_view s) {
  std::size_t n = s.size();
  if (n >= 2 && s[0] == '.') {
    std::string_view tail = s.substr(1);
    if (one_of(tail, {"inf", "Inf", "INF", "nan", "NaN", "NAN"})) return true;
    // "." digit [digits_]* exponent?
    return is_digit(s[1]) && fraction_to_end(s, 2);
  }
  std::size_t i = skip_sign(s);
  if (i < n && s[i] == '.') return one_of(s.substr(i + 1), {"inf", "Inf", "INF"});
  if (i >= n || !is_digit(s[i])) return false;
  while (i < n && is_digit_or_underscore(s[i])) ++i;
  if (i < n && s[i] == ':') {
    i = sexagesimal_groups(s, i);
    if (i == std::string_view::npos || i >= n || s[i] != '.') return false;
    ++i;
    while (i < n && is_digit_or_underscore(s[i])) ++i;
    return i == n;
  }
  return i < n && s[i] == '.' && fraction_to_end(s, i + 1);
}

bool is_yaml_int(std::string_view s) {
  std::string_view r = s.substr(skip_sign(s));
  std::size_t m = r.size();
  if (m == 0) return false;
  auto all = [&](std::size_t from, auto allowed) {
    if (from >= m) return false;
    for (std::size_t i = from; i < m; ++i) {
      if (!allowed(r[i])) return false;
    }
    return true;
  };
  if (r[0] == '0') {
    if (m == 1) return true;
    if (r[1] == 'b') return all(2, [](char c) { return c == '0' || c == '1' || c == '_'; });
    if (r[1] == 'x') {
      return all(2, [](char c) {
        return is_digit(c) || c == '_' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      });
    }
    return all(1, [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
  }
  if (r[0] < '1' || r[0] > '9') return false;
  std::size_t i = 1;
  while (i < m && is_digit_or_underscore(r[i])) ++i;
  if (i == m) return true;
  return r[i] == ':' && sexagesimal_groups(r, i) == m;
}

// A time stamp's parts as the safe loader reads them.
struct Stamp {
  int year = 0, month = 0, day = 0;
  bool has_time = false;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  char tz = 0;  // 0: none, 'Z', '+' or '-'
  int tz_hour = 0, tz_minute = 0;
};

// Reads 1..max digits at `i` as a number.
bool read_digits(std::string_view s, std::size_t& i, std::size_t min, std::size_t max, int& out) {
  std::size_t run = 0;
  while (i + run < s.size() && is_digit(s[i + run])) ++run;
  if (run < min || run > max) return false;
  out = 0;
  for (std::size_t k = 0; k < run; ++k) out = out * 10 + (s[i + k] - '0');
  i += run;
  return true;
}

bool is_yaml_timestamp(std::string_view s, Stamp& t) {
  std::size_t n = s.size(), i = 0;
  if (!read_digits(s, i, 4, 4, t.year) || i >= n || s[i++] != '-') return false;
  if (n == 10) {
    return read_digits(s, i, 2, 2, t.month) && s[i++] == '-' && read_digits(s, i, 2, 2, t.day) &&
           i == n;
  }
  if (!read_digits(s, i, 1, 2, t.month) || i >= n || s[i++] != '-') return false;
  if (!read_digits(s, i, 1, 2, t.day) || i >= n) return false;
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  } else {
    return false;
  }
  if (!read_digits(s, i, 1, 2, t.hour) || i >= n || s[i++] != ':') return false;
  if (!read_digits(s, i, 2, 2, t.minute) || i >= n || s[i++] != ':') return false;
  if (!read_digits(s, i, 2, 2, t.second)) return false;
  t.has_time = true;
  if (i < n && s[i] == '.') {
    ++i;
    std::size_t digits = 0;
    while (i < n && is_digit(s[i])) {
      if (digits < 6) t.microsecond = t.microsecond * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    for (; digits < 6; ++digits) t.microsecond *= 10;
  }
  if (i == n) return true;
  while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i >= n) return false;
  if (s[i] == 'Z') {
    t.tz = 'Z';
    return i + 1 == n;
  }
  if (s[i] != '-' && s[i] != '+') return false;
  t.tz = s[i++];
  if (!read_digits(s, i, 1, 2, t.tz_hour)) return false;
  if (i < n) {
    if (s[i++] != ':' || !read_digits(s, i, 2, 2, t.tz_minute)) return false;
  }
  return i == n;
}

object make_timestamp(const Stamp& t) {
  if (!t.has_time) return steal_or_give_up(PyDate_FromDate(t.year, t.month, t.day));
  object zone = py::none();
  if (t.tz == 'Z') {
    zone = py::reinterpret_borrow<object>(PyDateTime_TimeZone_UTC);
  } else if (t.tz) {
    int seconds = t.tz_hour * 3600 + t.tz_minute * 60;
    object delta = steal_or_give_up(PyDelta_FromDSU(0, t.tz == '-' ? -seconds : seconds, 0));
    zone = steal_or_give_up(PyTimeZone_FromOffset(delta.ptr()));
  }
  return steal_or_give_up(PyDateTimeAPI->DateTime_FromDateAndTime(
      t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond, zone.ptr(),
      PyDateTimeAPI->DateTimeType));
}

// The text without underscores (and, for floats, in lower case), the sign
// taken off.
std::string digits_of(std::string_view s, bool lower, bool& negative) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '_') continue;
    out += lower && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  negative = !out.empty() && out[0] == '-';
  if (!out.empty() && (out[0] == '-' || out[0] == '+')) out.erase(0, 1);
  return out;
}

object negated_if(bool negative, object value) {
  return negative ? steal_or_give_up(PyNumber_Negative(value.ptr())) : value;
}

object text_to_float(const std::string& text) {
  object as_str = steal_or_give_up(PyUnicode_FromStringAndSize(text.data(), text.size()));
  return steal_or_give_up(PyFloat_FromString(as_str.ptr()));
}

object text_to_int(const std::string& text, int base) {
  char* end = nullptr;
  object value = steal_or_give_up(PyLong_FromString(text.c_str(), &end, base));
  if (end != text.c_str() + text.size()) throw GiveUp{};
  return value;
}

// a:b:c in base 60, summed from the last part as the safe loader sums it,
// with its own number types (ints exact; floats in float arithmetic).
object sexagesimal(const std::string& text, bool floating) {
  std::vector<object> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = text.find(':', start);
    std::string part = text.substr(start, colon == std::string::npos ? colon : colon - start);
    parts.push_back(floating ? text_to_float(part) : text_to_int(part, 10));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  object value = floating ? steal_or_give_up(PyFloat_FromDouble(0.0))
                          : steal_or_give_up(PyLong_FromLong(0));
  object base = steal_or_give_up(PyLong_FromLong(1));
  object sixty = steal_or_give_up(PyLong_FromLong(60));
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    object term = steal_or_give_up(PyNumber_Multiply(it->ptr(), base.ptr()));
    value = steal_or_give_up(PyNumber_Add(value.ptr(), term.ptr()));
    base = steal_or_give_up(PyNumber_Multiply(base.ptr(), sixty.ptr()));
  }
  return value;
}

object make_int(std::string_view s) {
  bool negative = false;
  std::string text = digits_of(s, false, negative);
  if (text.empty()) throw GiveUp{};
  if (text == "0") return steal_or_give_up(PyLong_FromLong(0));
  if (text.rfind("0b", 0) == 0) return negated_if(negative, text_to_int(text.substr(2), 2));
  if (text.rfind("0x", 0) == 0) return negated_if(negative, text_to_int(text.substr(2), 16));
  if (text[0] == '0') return negated_if(negative, text_to_int(text, 8));
  if (text.find(':') != std::string::npos) return negated_if(negative, sexagesimal(text, false));
  return negated_if(negative, text_to_int(text, 10));
}

object make_float(std::string_view s, py::handle nan) {
  bool negative = false;
  std::string text = digits_of(s, true, negative);
  if (text.empty()) throw GiveUp{};
  if (text == ".inf") return steal_or_give_up(PyFloat_FromDouble(negative ? -HUGE_VAL : HUGE_VAL));
  if (text == ".nan") return py::reinterpret_borrow<object>(nan);
  if (text.find(':') != std::string::npos) return negated_if(negative, sexagesimal(text, true));
  return negated_if(negative, text_to_float(text));
}

object make_str(std::string_view s) {
  return steal_or_give_up(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()),
                                               "strict"));
}

// A plain scalar without a tag, resolved as the safe loader resolves it
// (resolvers tried by the text's first character, in their order).
object resolve_plain(std::string_view s, py::handle nan) {
  if (s.empty()) return py::none();
  // The resolvers' patterns end in "$", which also matches before a final
  // line break; plain text never ends in one, but stay on the safe side.
  if (s.back() == '\n') throw GiveUp{};
  char first = s[0];
  switch (first) {
    case 'y': case 'Y': case 't': case 'T': case 'f': case 'F': case 'o': case 'O':
      if (is_yaml_bool(s)) return py::bool_(s[0] == 'y' || s[0] == 'Y' || s[0] == 't' ||
                                            s[0] == 'T' || s == "on" || s == "On" || s == "ON");
      break;
    case 'n': case 'N':
      if (is_yaml_bool(s)) return py::bool_(false);
      if (is_yaml_null(s)) return py::none();
      break;
    case '~':
      if (s.size() == 1) return py::none();
      break;
    case '.':
      if (is_yaml_float(s)) return make_float(s, nan);
      break;
    case '-': case '+':
      if (is_yaml_float(s)) return make_float(s, nan);
      if (is_yaml_int(s)) return make_int(s);
      break;
    case '<':
      if (s == "<<") throw GiveUp{};  // a merge key (see above)
      break;
    case '=':
      // The "value" key: the safe loader turns it into text as a key and
      // refuses it elsewhere.
      if (s.size() == 1) throw GiveUp{};
      break;
    default:
      if (is_digit(first)) {
        if (is_yaml_float(s)) return make_float(s, nan);
        if (is_yaml_int(s)) return make_int(s);
        Stamp stamp;
        if (is_yaml_timestamp(s, stamp)) return make_timestamp(stamp);
      }
      break;
  }
  return make_str(s);
}

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kSeqTag = "tag:yaml.org,2002:seq";
constexpr std::string_view kMapTag = "tag:yaml.org,2002:map";

// Whether a collection's tag asks for the plain list or dict.
bool plain_collection(const yaml_char_t* tag, std::string_view own_tag) {
  if (!tag) return true;
  std::string_view text(reinterpret_cast<const char*>(tag));
  return text == "!" || text == own_tag;
}

struct Frame {
  object container;
  bool mapping = false;
  object key;  // the mapping's key waiting for its value
};

class Builder {
 public:
  explicit Builder(py::handle nan) : nan_(nan) {}

  object run(const char* data, std::size_t size) {
    Parser parser(data, size);
    bool done = false;
    while (!done) {
      Event event(parser);
      const yaml_event_t& e = event.e;
      switch (e.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_END_EVENT:
        case YAML_NO_EVENT:
          break;
        case YAML_STREAM_END_EVENT:
          done = true;
          break;
        case YAML_DOCUMENT_START_EVENT:
          if (++documents_ > 1 || e.data.document_start.version_directive ||
              e.data.document_start.tag_directives.start !=
                  e.data.document_start.tag_directives.end) {
            throw GiveUp{};
          }
          break;
        case YAML_ALIAS_EVENT: {
          auto found = anchors_.find(text_of(e.data.alias.anchor));
          if (found == anchors_.end()) throw GiveUp{};
          add(found->second);
          break;
        }
        case YAML_SCALAR_EVENT:
          scalar(e);
          break;
        case YAML_SEQUENCE_START_EVENT:
          if (!plain_collection(e.data.sequence_start.tag, kSeqTag)) throw GiveUp{};
          open(steal_or_give_up(PyList_New(0)), false, e.data.sequence_start.anchor);
          break;
        case YAML_MAPPING_START_EVENT:
          if (!plain_collection(e.data.mapping_start.tag, kMapTag)) throw GiveUp{};
          open(steal_or_give_up(PyDict_New()), true, e.data.mapping_start.anchor);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          close();
          break;
      }
    }
    return root_ ? root_ : py::none();
  }

 private:
  struct Parser {
    Parser(const char* data, std::size_t size) {
      if (!yaml_parser_initialize(&p)) throw GiveUp{};
      yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(data), size);
    }
    ~Parser() { yaml_parser_delete(&p); }
    yaml_parser_t p;
  };
  struct Event {
    explicit Event(Parser& parser) {
      if (!yaml_parser_parse(&parser.p, &e)) throw GiveUp{};
    }
    ~Event() { yaml_event_delete(&e); }
    yaml_event_t e;
  };

  static std::string text_of(const yaml_char_t* text) {
    return std::string(reinterpret_cast<const char*>(text));
  }

  void remember(const yaml_char_t* anchor, const object& value) {
    if (!anchor) return;
    if (!anchors_.emplace(text_of(anchor), value).second) throw GiveUp{};
  }

  void scalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
    object value;
    std::string_view tag = s.tag ? reinterpret_cast<const char*>(s.tag) : "";
    if (!s.tag || tag == "!") {
      value = s.plain_implicit ? resolve_plain(text, nan_) : make_str(text);
    } else if (tag == kStrTag) {
      value = make_str(text);
    } else {
      throw GiveUp{};
    }
    remember(s.anchor, value);
    add(value);
  }

  void open(object container, bool mapping, const yaml_char_t* anchor) {
    if (stack_.size() >= kMaxDepth) throw GiveUp{};
    // A list or dict as a mapping key: the safe loader refuses it.
    if (!stack_.empty() && stack_.back().mapping && !stack_.back().key) throw GiveUp{};
    remember(anchor, container);
    Frame frame;
    frame.container = std::move(container);
    frame.mapping = mapping;
    stack_.push_back(std::move(frame));
  }

  void close() {
    object container = std::move(stack_.back().container);
    stack_.pop_back();
    add(container);
  }

  static void set_item(const object& dict, const object& key, const object& value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) {
      PyErr_Clear();
      throw GiveUp{};
    }
  }

  void add(const object& value) {
    if (stack_.empty()) {
      root_ = value;
      return;
    }
    Frame& top = stack_.back();
    if (!top.mapping) {
      if (PyList_Append(top.container.ptr(), value.ptr()) < 0) {
        PyErr_Clear();
        throw GiveUp{};
      }
      return;
    }
    if (!top.key) {
      if (PyList_Check(value.ptr()) || PyDict_Check(value.ptr())) throw GiveUp{};
      top.key = value;
      return;
    }
    set_item(top.container, top.key, value);
    top.key = object();
  }

  py::handle nan_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, object> anchors_;
  object root_;
  int documents_ = 0;
};

}  // namespace

object load(const char* data, std::size_t size, py::handle nan) {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
  }
  try {
    return Builder(nan).run(data, size);
  } catch (const GiveUp&) {
    return object();
  }
}

object load_bytes(const object& yaml, const object& data) {
  object nan = yaml.attr("constructor").attr("SafeConstructor").attr("nan_value");
  return load(PyBytes_AS_STRING(data.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())),
              nan);
}

}  // namespace zerith::yaml_load
