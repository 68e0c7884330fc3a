// A JSON reader for the common job report: ASCII text, as json.loads reads it
// with its defaults (strict strings, NaN and Infinity accepted, the last of
// equal keys wins). Object keys repeat in every section of a report: a small
// cache hands back the same key object (its hash already known) instead of
// making and hashing a new one each time.
#include "zerith/log/commands/parser/_yaml_load/fast_json.h"

#include <cstring>
#include <string>
#include <vector>

namespace zerith::yaml_load {
namespace {

namespace py = pybind11;

constexpr int kMaxDepth = 500;

class Reader {
 public:
  Reader(const char* data, size_t size) : p_(data), end_(data + size) {}
  ~Reader() {
    for (auto& slot : keys_) Py_XDECREF(slot);
  }

  // The whole document, or null (no Python error set) when it is not read here.
  PyObject* document() {
    PyObject* value = this->value(0);
    if (!value) return nullptr;
    skip_space();
    if (p_ != end_) {
      Py_DECREF(value);
      return nullptr;
    }
    return value;
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(const char* word) {
    size_t n = std::strlen(word);
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  PyObject* value(int depth) {
    skip_space();
    if (p_ == end_ || depth > kMaxDepth) return nullptr;
    switch (*p_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string(false);
      case 'n': return literal("null") ? Py_NewRef(Py_None) : nullptr;
      case 't': return literal("true") ? Py_NewRef(Py_True) : nullptr;
      case 'f': return literal("false") ? Py_NewRef(Py_False) : nullptr;
      case 'N': return literal("NaN") ? PyFloat_FromDouble(Py_NAN) : nullptr;
      case 'I': return literal("Infinity") ? PyFloat_FromDouble(Py_HUGE_VAL) : nullptr;
      case '-':
        if (p_ + 1 < end_ && p_[1] == 'I') return literal("-Infinity") ? PyFloat_FromDouble(-Py_HUGE_VAL) : nullptr;
        return number();
      default:
        return (*p_ >= '0' && *p_ <= '9') ? number() : nullptr;
    }
  }

  PyObject* object(int depth) {
    ++p_;  // {
    py::object dict = py::reinterpret_steal<py::object>(PyDict_New());
    if (!dict) return clear();
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return dict.release().ptr();
    }
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return nullptr;
      py::object key = py::reinterpret_steal<py::object>(string(true));
      if (!key) return nullptr;
      skip_space();
      if (p_ == end_ || *p_ != ':') return nullptr;
      ++p_;
      py::object item = py::reinterpret_steal<py::object>(value(depth + 1));
      if (!item) return nullptr;
      if (PyDict_SetItem(dict.ptr(), key.ptr(), item.ptr()) < 0) return clear();
      Next next = after_item('}');
      if (next == Next::kBad) return nullptr;
      if (next == Next::kClosed) return dict.release().ptr();
    }
  }

  // What follows an item of an object or array: a comma, the closing
  // bracket (taken), or something that is no JSON.
  enum class Next { kMore, kClosed, kBad };
  Next after_item(char close) {
    skip_space();
    if (p_ == end_) return Next::kBad;
    char c = *p_++;
    if (c == ',') return Next::kMore;
    return c == close ? Next::kClosed : Next::kBad;
  }

  PyObject* array(int depth) {
    ++p_;  // [
    std::vector<py::object> items;
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      PyObject* empty = PyList_New(0);
      return empty ? empty : clear();
    }
    for (;;) {
      py::object item = py::reinterpret_steal<py::object>(value(depth + 1));
      if (!item) return nullptr;
      items.push_back(std::move(item));
      Next next = after_item(']');
      if (next == Next::kBad) return nullptr;
      if (next == Next::kClosed) break;
    }
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (!list) return clear();
    for (size_t i = 0; i < items.size(); ++i) {
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items[i].release().ptr());
    }
    return list;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  PyObject* string(bool key) {
    const char* start = ++p_;  // past the opening quote
    bool escaped = false;
    while (p_ < end_ && *p_ != '"') {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c < 0x20) return nullptr;  // strict: no control characters
      if (c == '\\') {
        escaped = true;
        if (++p_ == end_) return nullptr;
      }
      ++p_;
    }
    if (p_ == end_) return nullptr;
    const char* stop = p_++;
    size_t size = static_cast<size_t>(stop - start);
    if (!escaped) return key ? cached_key(start, size) : ascii(start, size);
    std::vector<Py_UCS4> out;
    out.reserve(size);
    for (const char* q = start; q < stop; ++q) {
      if (*q != '\\') {
        out.push_back(static_cast<unsigned char>(*q));
        continue;
      }
      switch (*++q) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (stop - q < 5) return nullptr;
          Py_UCS4 code = 0;
          for (int i = 1; i <= 4; ++i) {
            int digit = hex(q[i]);
            if (digit < 0) return nullptr;
            code = code << 4 | static_cast<Py_UCS4>(digit);
          }
          // Surrogates (paired or not) are json.loads's to put together.
          if (code >= 0xD800 && code <= 0xDFFF) return nullptr;
          out.push_back(code);
          q += 4;
          break;
        }
        default:
          return nullptr;
      }
    }
    PyObject* text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
    return text ? text : clear();
  }

  PyObject* ascii(const char* data, size_t size) {
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
    if (!text) return clear();
    std::memcpy(PyUnicode_DATA(text), data, size);
    return text;
  }

  PyObject* cached_key(const char* data, size_t size) {
    size_t slot = (size * 31 + (size ? static_cast<unsigned char>(data[0]) * 7 +
                                           static_cast<unsigned char>(data[size - 1]) : 0)) % kKeySlots;
    PyObject*& cached = keys_[slot];
    if (cached && static_cast<size_t>(PyUnicode_GET_LENGTH(cached)) == size &&
        std::memcmp(PyUnicode_DATA(cached), data, size) == 0) {
      return Py_NewRef(cached);
    }
    PyObject* text = ascii(data, size);
    if (!text) return nullptr;
    Py_XSETREF(cached, Py_NewRef(text));
    return text;
  }

  PyObject* number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return nullptr;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return nullptr;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return nullptr;
    }
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      if (p_ + 1 == end_ || p_[1] < '0' || p_[1] > '9') return nullptr;
      is_float = true;
      p_ += 1;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      const char* q = p_ + 1;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q == end_ || *q < '0' || *q > '9') return nullptr;
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
      is_float = true;
      p_ = q;
    }
    std::string digits(start, static_cast<size_t>(p_ - start));
    if (!is_float) {
      if (digits.size() <= 18) return PyLong_FromLongLong(std::stoll(digits));
      PyObject* big = PyLong_FromString(digits.c_str(), nullptr, 10);
      return big ? big : clear();
    }
    py::object text = py::reinterpret_steal<py::object>(ascii(digits.data(), digits.size()));
    if (!text) return nullptr;
    PyObject* real = PyFloat_FromString(text.ptr());
    return real ? real : clear();
  }

  // A failure of the interpreter's own (memory, a limit): json.loads meets
  // it again and raises it.
  static PyObject* clear() {
    PyErr_Clear();
    return nullptr;
  }

  static constexpr size_t kKeySlots = 256;
  const char* p_;
  const char* end_;
  PyObject* keys_[kKeySlots] = {};
};

}  // namespace

py::object load_json(py::handle text) {
  if (!PyUnicode_Check(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr())) return py::object();
  Reader reader(static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
  PyObject* document = reader.document();
  if (!document) {
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(document);
}

}  // namespace zerith::yaml_load
