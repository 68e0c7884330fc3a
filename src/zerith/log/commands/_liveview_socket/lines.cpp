// Lines as the live view sends them: cut to the bounds of a message, and
// read from finished stretches of files on a worker thread, a line never
// held longer than it is sent.
#include "liveview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace zerith::liveview {

namespace {

// What one character costs in JSON as json.dumps writes it by default
// (ensure_ascii): printable ASCII as itself, a few escapes of two, any
// other character as \uXXXX (two of them beyond the basic plane).
size_t json_cost(Py_UCS4 c) {
  if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') return 2;
  if (c >= 0x20 && c < 0x7f) return 1;
  return c >= 0x10000 ? 12 : 6;
}

size_t utf8_cost(Py_UCS4 c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

py::object decoded(std::string_view bytes) {
  return pyhost::own(
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

// A line read from a file: its first bytes as its reader kept them (to
// line_bytes, at a character boundary), "\n" after them when the line has
// one. Its text is what they decode to, a byte that is no character as the
// replacement character, and is cut further only where its JSON would pass
// `json_most`: the cut goes between the characters the decoder reads, so
// that the text shows exactly its first `shown` bytes. It is a cut line
// when those are fewer than the line's.
OutLine fit_file_line(py::handle line, long long json_most, long long whole) {
  char* data = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(line.ptr(), &data, &length) != 0) throw py::error_already_set();
  std::string_view bytes(data, static_cast<size_t>(length));
  bool newline = !bytes.empty() && bytes.back() == '\n';
  std::string_view content = newline ? bytes.substr(0, bytes.size() - 1) : bytes;
  size_t most_json = static_cast<size_t>(std::max(json_most, 16LL));
  size_t json = 2 + (newline ? 2 : 0);
  size_t shown = 0;
  while (shown < content.size()) {
    unsigned char c = static_cast<unsigned char>(content[shown]);
    pyhost::Utf8Char character{c, 1};
    if (c >= 0x80) character = pyhost::utf8_decode_at(content, shown);
    size_t cost = json_cost(character.code);
    if (json + cost > most_json) break;
    json += cost;
    shown += character.size;
  }
  OutLine out;
  out.json = json;
  out.raw = shown + (newline ? 1 : 0);
  out.shown = static_cast<long long>(shown);
  whole = std::max(whole, static_cast<long long>(content.size()));
  if (out.shown < whole) out.whole = whole;
  if (shown == content.size()) {
    out.text = decoded(bytes);
  } else {
    std::string kept(content.substr(0, shown));
    if (newline) kept.push_back('\n');
    out.text = decoded(kept);
  }
  return out;
}

}  // namespace

OutLine fit_line(py::handle text, long long line_bytes, long long json_most, long long known_whole,
                 long long file_size) {
  if (PyBytes_Check(text.ptr())) {
    return fit_file_line(text, json_most, std::max(known_whole, file_size));
  }
  // A text: cut by its own UTF-8, unless it was read from a file (its size
  // in the file known, its reader then kept it to `line_bytes` of the
  // file's bytes: what it decodes to may be longer, a byte that is no
  // character standing as a three-byte one, and is not cut again for it).
  py::object line = PyUnicode_Check(text.ptr()) ? py::reinterpret_borrow<py::object>(text)
                                                : py::object(py::str(text));
  PyObject* s = line.ptr();
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  bool newline = n > 0 && PyUnicode_READ(kind, data, n - 1) == '\n';
  Py_ssize_t content = newline ? n - 1 : n;
  size_t raw = 0, json = 2 + (newline ? 2 : 0);
  size_t most_raw = file_size >= 0 ? std::numeric_limits<size_t>::max()
                                   : static_cast<size_t>(std::max(line_bytes, 1LL));
  size_t most_json = static_cast<size_t>(std::max(json_most, 16LL));
  Py_ssize_t cut = -1;
  for (Py_ssize_t i = 0; i < content; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    size_t r = utf8_cost(c), j = json_cost(c);
    if (raw + r > most_raw || json + j > most_json) {
      cut = i;
      break;
    }
    raw += r;
    json += j;
  }
  OutLine out;
  out.json = json;
  out.raw = raw + (newline ? 1 : 0);
  out.whole = known_whole;
  if (cut >= 0 && out.whole < 0) {
    long long whole = file_size;
    if (whole < 0 && PyUnicode_IS_ASCII(s)) {
      whole = content;
    } else if (whole < 0) {
      whole = static_cast<long long>(raw);
      for (Py_ssize_t i = cut; i < content; ++i) whole += utf8_cost(PyUnicode_READ(kind, data, i));
    }
    out.whole = whole;
  }
  // What a text shows, in its UTF-8: of a decoded file's line no more than
  // can be told, less than the whole when it is cut.
  out.shown = static_cast<long long>(raw);
  if (out.whole >= 0) out.shown = std::min(out.shown, out.whole - 1);
  if (cut < 0) {
    out.text = line;
    return out;
  }
  py::object kept = pyhost::own(PyUnicode_Substring(s, 0, cut));
  out.text = newline ? py::object(kept + py::str("\n")) : kept;
  return out;
}

long long json_size(const Globals&, py::handle value) {
  py::object dumps = py::module_::import("json").attr("dumps");
  py::object text = dumps(value, py::arg("separators") = py::make_tuple(",", ":"),
                          py::arg("default") = pyhost::builtin("repr"));
  return static_cast<long long>(py::len(text));
}

// The reading itself, without the interpreter lock.
struct SliceCursor {
  std::string root;
  std::string path;
  std::string refusal;
  long long start;
  long long end;  // negative: the end of the file when it is opened
  bool growing;
  int fd = -1;
  bool opened = false;
  pyhost::Reached failure;  // why it could not be opened
  std::unique_ptr<pyhost::LineReader> reader;

  SliceCursor(std::string r, std::string p, std::string why, long long s, long long e, bool g, int given = -1)
      : root(std::move(r)), path(std::move(p)), refusal(std::move(why)), start(s), end(e), growing(g), fd(given) {}
  ~SliceCursor() {
    if (fd >= 0) ::close(fd);
  }

  // Opens the file beneath the root (a regular file only), unless it was
  // given open; false with `failure` set when it cannot be.
  bool open() {
    if (fd < 0) {
      failure = pyhost::beneath(root)->open_file(path);
      if (!failure) return false;
      fd = std::exchange(failure.fd, -1);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      failure = pyhost::Reached{.not_regular = true};
      ::close(fd);
      fd = -1;
      return false;
    }
    opened = true;
    if (growing) {
      end = -1;
    } else if (end < 0 || end > st.st_size) {
      end = st.st_size;
    }
    reader = std::make_unique<pyhost::LineReader>(fd, start, end, growing);
    return true;
  }

  long long pos() const { return reader ? reader->pos() : start; }

  long long skip(long long lines) {
    long long passed = 0;
    while (passed < lines && reader->next(nullptr, 0)) ++passed;
    return passed;
  }

  // Goes to the last `last` lines; gives the number of the first of them.
  long long last_lines(long long last) {
    std::deque<long long> starts;
    long long count = 0;
    for (;;) {
      long long here = reader->pos();
      if (!reader->next(nullptr, 0)) break;
      ++count;
      starts.push_back(here);
      if (static_cast<long long>(starts.size()) > last) starts.pop_front();
    }
    if (starts.empty()) return count;
    // Read again from the first of them: a fresh reader there.
    reader = std::make_unique<pyhost::LineReader>(fd, starts.front(), end, growing);
    return count - static_cast<long long>(starts.size());
  }

  bool take(std::vector<pyhost::LineReader::Line>& lines, long long count, long long bytes,
            long long line_bytes) {
    long long held = 0;
    size_t keep = static_cast<size_t>(std::max(line_bytes, 1LL));
    while (static_cast<long long>(lines.size()) < count && (lines.empty() || held < bytes)) {
      pyhost::LineReader::Line line;
      if (!reader->next(&line, keep)) return true;
      held += static_cast<long long>(line.text.size()) + 1;
      lines.push_back(std::move(line));
    }
    return end >= 0 && reader->pos() >= end;
  }
};

SliceLines::SliceLines(std::string root, std::string path, std::string refusal, long long start, long long end,
                       bool growing)
    : cursor_(std::make_shared<SliceCursor>(std::move(root), std::move(path), std::move(refusal), start, end,
                                            growing)),
      pool_(pyhost::thread_pool()) {}

SliceLines::SliceLines(int fd, std::string path, long long start, long long end, bool growing)
    : cursor_(std::make_shared<SliceCursor>(std::string(), std::move(path), std::string(), start, end, growing,
                                            fd)),
      pool_(pyhost::thread_pool()) {}

SliceLines::~SliceLines() = default;

py::object SliceLines::holds(long long pos, std::string digest) {
  auto cursor = cursor_;
  py::cpp_function work([cursor, pos, digest]() -> py::object {
    bool same;
    {
      py::gil_scoped_release unlocked;
      std::string now = cursor->fd >= 0 ? pyhost::digest_before(cursor->fd, pos) : std::string();
      same = !now.empty() && now == digest;
    }
    return py::bool_(same);
  });
  return pool_.run(work).awaitable;
}

py::object SliceLines::seek(long long from_line, long long last) {
  auto cursor = cursor_;
  py::cpp_function work([cursor, from_line, last]() -> py::object {
    bool open;
    long long line = 0;
    {
      py::gil_scoped_release unlocked;
      open = cursor->opened || cursor->open();
      if (open) line = from_line >= 0 ? cursor->skip(from_line) : cursor->last_lines(last);
    }
    if (!open) pyhost::raise_unreached(cursor->path, cursor->failure, cursor->refusal);
    return py::int_(line);
  });
  return pool_.run(work).awaitable;
}

py::object SliceLines::take(long long count, long long bytes, long long line_bytes) {
  auto cursor = cursor_;
  py::cpp_function work([cursor, count, bytes, line_bytes]() {
    std::vector<pyhost::LineReader::Line> taken;
    bool ended;
    {
      py::gil_scoped_release unlocked;
      ended = cursor->take(taken, std::max(count, 1LL), bytes, line_bytes);
    }
    py::list lines, whole, sizes;
    // The bytes as read: the line's text and whether it is cut are made of
    // them and its size as it goes out (fit_line).
    for (auto& line : taken) {
      whole.append(line.cut() ? line.size : -1);
      sizes.append(line.size);
      if (line.newline) line.text.push_back('\n');
      lines.append(py::bytes(line.text));
    }
    return py::make_tuple(lines, whole, ended, sizes);
  });
  return pool_.run(work).awaitable;
}

SliceTake SliceLines::taken(const py::object& result) {
  return SliceTake{result[py::int_(0)], result[py::int_(1)], pyhost::truthy(result[py::int_(2)]),
                   result[py::int_(3)]};
}

long long SliceLines::position() const { return cursor_->pos(); }

}  // namespace zerith::liveview
