// Log slices: byte and line pages of a file, read without the interpreter
// lock on a worker thread of its own, for result archives and run directories alike.
#include "archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace zerith::archive {
namespace {

constexpr long long kUnlimited = std::numeric_limits<long long>::max();

// Closes a descriptor however its scope is left.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The end of the slice [start, start + size) in a file of `total` bytes,
// computed without overflow; a negative size runs to the end.
long long slice_end(long long total, long long start, long long size) {
  if (start >= total) return start;
  if (size < 0 || size >= total - start) return total;
  return start + size;
}

// Runs `read(fd, st)` on the regular file `path` opened beneath `dir`,
// without the interpreter lock; the open's failure is raised afterwards.
template <typename Read>
void read_regular(const std::string& dir, const std::string& path, const char* place, Read&& read) {
  pyhost::Reached file;
  {
    py::gil_scoped_release unlocked;
    file = pyhost::beneath(dir)->open_file(path);
    Descriptor closing{file.fd};
    if (file) read(file.fd, file.st);
  }
  if (!file) raise_open_error(path, file, dir, place);
}

// One page of bytes of a slice; the text is decoded as UTF-8, a character
// cut by a page bound showing as a replacement character.
py::dict bytes_page_now(const std::string& dir, const std::string& path, const char* place, const SliceRequest& r) {
  std::string data;
  long long length = 0, first = 0;
  read_regular(dir, path, place, [&](int fd, const struct stat& st) {
    long long start = std::max(r.start, 0LL);
    length = slice_end(st.st_size, start, r.size) - start;
    length = std::max(length, 0LL);
    first = std::min(std::max(r.offset, 0LL), length);
    long long count = r.limit > 0 ? std::min(r.limit, length - first) : length - first;
    data.resize(static_cast<size_t>(count));
    size_t done = 0;
    while (done < data.size()) {
      ssize_t got = ::pread(fd, data.data() + done, data.size() - done,
                            static_cast<off_t>(start + first + static_cast<long long>(done)));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    data.resize(done);
  });
  long long next = first + static_cast<long long>(data.size());
  py::dict page;
  page["file_content"] = utf8_text(data);
  page["offset"] = first;
  page["next_offset"] = next;
  page["count"] = length;
  page["more"] = next < length;
  return page;
}

// One page of lines of a slice: the lines that start inside it, numbered
// from the slice's start, `offset` of them passed over, then at most
// `limit`; `more` tells whether another line of the slice follows. With
// `max_bytes`, the page ends before the line that would take it past that
// many bytes, and a first line longer than that is cut at a character
// boundary (`truncated`, with the whole line's size in bytes). A first line
// of exactly that many bytes comes whole, without its line end: it is not
// cut, and the page holds it alone.
py::dict lines_page_now(const std::string& dir, const std::string& path, const char* place,
                        const SliceRequest& given) {
  SliceRequest r = given;
  std::vector<std::string> lines;
  bool more = false, truncated = false;
  long long cut_size = 0;
  read_regular(dir, path, place, [&](int fd, const struct stat& st) {
    long long start = std::max(r.start, 0LL);
    long long end = slice_end(st.st_size, start, r.size);
    if (r.before >= 0) {
      // The page that ends before line `before` starts where the lines
      // back from it stop fitting: the forward page from there then holds
      // exactly those lines, so one reading serves both directions.
      long long limit = r.limit > 0 ? std::min(r.limit, r.before) : r.before;
      long long from = r.before - limit;
      pyhost::LineReader sizing(fd, start, end, false);
      long long index = 0;
      while (index < from && sizing.next(nullptr, 0)) ++index;
      std::vector<long long> lengths;
      pyhost::LineReader::Line line;
      while (index < r.before && sizing.next(&line, 0)) {
        lengths.push_back(line.size + (line.newline ? 1 : 0));
        ++index;
      }
      long long room = r.max_bytes > 0 ? r.max_bytes : kUnlimited;
      long long first = index;
      for (auto length = lengths.rbegin(); length != lengths.rend(); ++length) {
        if (*length > room && first < index) break;
        room -= std::min(room, *length);
        --first;
      }
      r.offset = first;
      r.limit = index - first;
      if (r.limit == 0) {  // no line before it
        more = sizing.next(nullptr, 0);
        return;
      }
    }
    pyhost::LineReader reader(fd, start, end, false);
    long long skipped = 0;
    while (skipped < r.offset && reader.next(nullptr, 0)) ++skipped;
    long long limit = r.limit > 0 ? r.limit : kUnlimited;
    long long room = r.max_bytes > 0 ? r.max_bytes : kUnlimited;
    bool full = false, left = false;
    while (static_cast<long long>(lines.size()) < limit) {
      pyhost::LineReader::Line line;
      size_t keep = room >= kUnlimited ? std::string::npos : static_cast<size_t>(room);
      if (!reader.next(&line, keep)) break;
      long long length = line.size + (line.newline ? 1 : 0);
      if (line.newline && length <= room) line.text.push_back('\n');
      if (length > room) {
        if (!lines.empty()) {  // left for the next page
          left = true;
          break;
        }
        full = true;
        // Only the line end may be what does not fit: the text is whole.
        if (line.cut()) {
          truncated = true;
          cut_size = line.size;
        }
      }
      room -= static_cast<long long>(line.text.size());
      lines.push_back(std::move(line.text));
      if (full) break;
    }
    // Another line of the slice follows when one starts before its end
    // (and the file had not shrunk meanwhile).
    // A line left for the next page is one.
    more = left || ((full || static_cast<long long>(lines.size()) >= limit) && reader.next(nullptr, 0));
  });
  py::list content;
  for (const auto& line : lines) content.append(utf8_text(line));
  py::dict page;
  page["file_content"] = content;
  page["offset"] = r.offset;
  // Saturating: an offset at the top of the range with an empty page.
  page["next_offset"] = r.offset > kUnlimited - static_cast<long long>(lines.size())
                            ? kUnlimited
                            : r.offset + static_cast<long long>(lines.size());
  page["more"] = more;
  if (truncated) {
    page["truncated"] = true;
    page["cut_size"] = cut_size;
  }
  return page;
}


}  // namespace

py::object utf8_text(const std::string& bytes) {
  return pyhost::own(
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

long long index_arg(py::handle value, const char* name, long long fallback) {
  if (value.is_none()) return fallback;
  if (!PyIndex_Check(value.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s must be an integer or None, not %s", name,
                 Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object number = pyhost::own(PyNumber_Index(value.ptr()));
  int overflow = 0;
  long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) {
    PyErr_Format(PyExc_ValueError, "%s %S is out of range (it must fit in 64 bits)", name,
                 number.ptr());
    throw py::error_already_set();
  }
  return result;
}

SliceRequest slice_request(py::handle log_start, py::handle log_size, py::handle offset,
                           py::handle limit, bool lines) {
  SliceRequest r;
  r.start = index_arg(log_start, "log_start", 0);
  r.size = index_arg(log_size, "log_size", -1);
  r.offset = index_arg(offset, "offset", 0);
  r.limit = index_arg(limit, "limit", 0);
  // As a file's seek refuses it: a slice cannot start before the file does.
  if (r.start < 0) throw py::value_error("negative seek position " + std::to_string(r.start));
  if (lines) r.offset = std::max(r.offset, 0LL);
  return r;
}

std::string path_text(py::handle path) {
  py::object text = pyhost::own(PyOS_FSPath(path.ptr()));
  if (!PyUnicode_Check(text.ptr())) {
    PyErr_Format(PyExc_TypeError, "a path must be text, not %s", Py_TYPE(text.ptr())->tp_name);
    throw py::error_already_set();
  }
  return pyhost::utf8_of(text, "the path");
}

std::string checked_inside(const std::string& dir, const std::string& path, const char* place) {
  if (!pyhost::path_inside(dir, path)) {
    throw py::value_error("refusing to read '" + path + "': it lies outside the " + place + " '" +
                          dir + "'");
  }
  return path;
}

void raise_open_error(const std::string& path, const pyhost::Reached& reached, const std::string& dir,
                      const char* place) {
  pyhost::raise_unreached(path, reached,
                          "refusing to read '" + path + "': it lies outside the " + place + " '" + dir + "'");
}

pyhost::Coro read_page(std::string dir, std::string path, SliceRequest request, bool lines, const char* place) {
  pyhost::ExecutorScope pool = pyhost::thread_pool();
  py::cpp_function work([dir, path, request, lines, place]() {
    return lines ? lines_page_now(dir, path, place, request) : bytes_page_now(dir, path, place, request);
  });
  py::object page = co_await pool.run(work);
  co_return page;
}

}  // namespace zerith::archive
