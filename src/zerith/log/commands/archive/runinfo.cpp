// RunInfoFileHandler: the run-information directory of a running job as the
// live view serves it to browser clients: where a tail starts, the lines of
// a growing file as they are written, the directory's listing, and pages of
// log slices. Every name a client sends is held inside the directory.
#include "archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zerith::archive {
namespace {

using pyhost::ClassBuilder;
using pyhost::Globals;

constexpr const char* kSocketName = "reporter.sock";
// A tail that finds nothing new sleeps, first briefly, then longer up to a
// bound that keeps a line's delay well under a tenth of a second.
constexpr double kPollFirst = 0.005;
constexpr double kPollMost = 0.05;
constexpr const char* kTailState = "zerith.log.commands.archive.tail";

// The file a client names: a relative name is taken in the run directory;
// whatever it leads to must lie inside it.
std::string client_path(const py::object& self, py::handle name) {
  std::string dir = path_text(self.attr("runinfo_dir"));
  std::filesystem::path joined = std::filesystem::path(dir) / path_text(name);
  return checked_inside(dir, joined.string(), "run directory");
}

[[noreturn]] void stop_async_iteration() {
  PyErr_SetNone(PyExc_StopAsyncIteration);
  throw py::error_already_set();
}

// Reads a file from `pos` to its end in 1 MiB steps, calling on_break(after)
// with the offset just past each line break, until it returns false. Runs
// without the interpreter lock; gives the offset read up to.
template <typename OnBreak>
long long scan_line_breaks(int fd, long long pos, OnBreak on_break) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t got;
    do {
      got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(pos));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return pos;
    const char* data = buffer.data();
    const char* end = data + got;
    for (const char* at = data; (at = static_cast<const char*>(std::memchr(at, '\n', end - at)));
         ++at) {
      if (!on_break(pos + (at - data) + 1)) return pos + (at - data) + 1;
    }
    pos += got;
  }
}

// The bytes [from, to) of a file, as many as it still holds.
std::string read_at(int fd, long long from, long long to) {
  std::string data(static_cast<size_t>(std::max(to - from, 0LL)), '\0');
  size_t done = 0;
  while (done < data.size()) {
    ssize_t got = ::pread(fd, data.data() + done, data.size() - done,
                          static_cast<off_t>(from + static_cast<long long>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  data.resize(done);
  return data;
}

// One followed file: its open descriptor, the position read up to, and
// what was read past the last whole line.
struct TailState {
  enum class Read { grew, same, gone };

  int fd = -1;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  long long pos = 0;
  std::string pending;
  size_t head = 0;  // where the unread part of `pending` begins
  double delay = kPollFirst;
  bool ended = false;
  // A worker thread is passing over the file (skip_to_end): the descriptor
  // stays open until it is done, whoever ends the tail meanwhile.
  bool busy = false;

  ~TailState() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Whole lines, reading on while the file holds more, until `out` has
  // `limit` lines or about `max_bytes` bytes (a longer first line is still
  // taken whole). Runs without the interpreter lock; gives how the last
  // read went (grew when none was needed).
  Read take_lines(std::vector<std::string>& out, size_t limit, size_t max_bytes) {
    size_t bytes = 0;
    std::string line;
    for (;;) {
      while (out.size() < limit && (out.empty() || bytes < max_bytes) && take_line(line)) {
        bytes += line.size();
        out.push_back(std::move(line));
      }
      if (out.size() >= limit || (!out.empty() && bytes >= max_bytes)) return Read::grew;
      Read read = read_more();
      if (read != Read::grew) return read;
    }
  }

  // Passes over every whole line written so far, without keeping them:
  // what was read but not given, then the file up to its current end. What
  // follows the last line break stays for the next line. Runs without the
  // interpreter lock; gives the number of lines passed over.
  long long skip_to_end() {
    long long skipped = 0;
    size_t newline;
    while ((newline = pending.find('\n', head)) != std::string::npos) {
      head = newline + 1;
      ++skipped;
    }
    long long last_break = -1;
    long long end = scan_line_breaks(fd, pos, [&](long long after) {
      ++skipped;
      last_break = after;
      return true;
    });
    // What follows the last line break stays: less than a line.
    if (last_break >= 0) {
      pending = read_at(fd, last_break, end);
    } else {
      pending.erase(0, head);
      pending += read_at(fd, pos, end);
    }
    head = 0;
    pos = end;
    return skipped;
  }

  // The file went away: the tail ends. What it held after its last line
  // break is its last line, given as it stands; false when there is none.
  bool finish(std::string& rest) {
    ended = true;
    close();
    bool any = head < pending.size();
    if (any) rest.assign(pending, head);
    pending.clear();
    head = 0;
    return any;
  }

  bool take_line(std::string& line) {
    size_t newline = pending.find('\n', head);
    if (newline == std::string::npos) return false;
    line.assign(pending, head, newline + 1 - head);
    head = newline + 1;
    if (head == pending.size()) {
      pending.clear();
      head = 0;
    } else if (head > (1u << 16) && head * 2 > pending.size()) {
      pending.erase(0, head);
      head = 0;
    }
    return true;
  }

  // Reads on without the interpreter lock. The file is gone when its name
  // no longer leads to it (removed or replaced) or it shrank below what was
  // read; what it held until then has been read first.
  Read read_more() {
    char buffer[1 << 16];
    ssize_t got;
    do {
      got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(pos));
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
      pending.append(buffer, static_cast<size_t>(got));
      pos += got;
      return Read::grew;
    }
    if (got < 0) return Read::gone;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) return Read::gone;
    if (::fstat(fd, &st) != 0 || st.st_size < pos) return Read::gone;
    return Read::same;
  }
};

// The state of a tail, and the capsule that owns it (keep it while the
// state is used without the interpreter lock).
std::pair<py::object, TailState*> tail_state(const py::object& self) {
  py::object capsule = self.attr("_state");
  auto* state = static_cast<TailState*>(PyCapsule_GetPointer(capsule.ptr(), kTailState));
  if (!state) throw py::error_already_set();
  return {std::move(capsule), state};
}

void open_tail(py::object self, py::object path, py::object start_bytes) {
  auto state = std::make_unique<TailState>();
  state->path = path_text(path);
  state->pos = index_arg(start_bytes, "start_bytes", 0);
  if (state->pos < 0) throw py::value_error("negative start_bytes " + std::to_string(state->pos));
  struct stat st;
  int error = 0;
  bool not_regular = false;
  state->fd = open_regular(state->path, st, error, not_regular);
  if (state->fd < 0) raise_open_error(state->path, error, not_regular);
  state->dev = st.st_dev;
  state->ino = st.st_ino;
  PyObject* capsule = PyCapsule_New(state.get(), kTailState, [](PyObject* obj) {
    delete static_cast<TailState*>(PyCapsule_GetPointer(obj, kTailState));
  });
  if (!capsule) throw py::error_already_set();
  state.release();
  self.attr("_state") = pyhost::own(capsule);
  self.attr("path") = path;
}

pyhost::Coro next_line(Globals g, py::object self) {
  for (;;) {
    auto [capsule, state] = tail_state(self);
    if (state->ended) stop_async_iteration();
    if (state->busy) throw py::value_error("the tail is passing over its file: wait for it");
    std::string line;
    if (state->take_line(line)) co_return utf8_text(line);
    TailState::Read read;
    {
      py::gil_scoped_release unlocked;
      read = state->read_more();
    }
    if (read == TailState::Read::grew) {
      state->delay = kPollFirst;
      continue;
    }
    if (read == TailState::Read::gone) {
      if (state->finish(line)) co_return utf8_text(line);
      stop_async_iteration();
    }
    double delay = state->delay;
    state->delay = std::min(delay * 2, kPollMost);
    py::object sleeping = g["asyncio"].attr("sleep")(delay);
    co_await pyhost::await(std::move(sleeping));
  }
}

pyhost::Coro next_batch(Globals g, py::object self, size_t limit, size_t max_bytes) {
  limit = std::max<size_t>(limit, 1);
  for (;;) {
    auto [capsule, state] = tail_state(self);
    if (state->ended) co_return py::none();
    if (state->busy) throw py::value_error("the tail is passing over its file: wait for it");
    std::vector<std::string> lines;
    TailState::Read read;
    {
      py::gil_scoped_release unlocked;
      read = state->take_lines(lines, limit, max_bytes);
    }
    std::string rest;
    if (read == TailState::Read::gone && state->finish(rest)) lines.push_back(std::move(rest));
    if (!lines.empty()) {
      state->delay = kPollFirst;
      py::list out;
      for (const auto& line : lines) out.append(utf8_text(line));
      co_return out;
    }
    if (state->ended) co_return py::none();
    double delay = state->delay;
    state->delay = std::min(delay * 2, kPollMost);
    py::object sleeping = g["asyncio"].attr("sleep")(delay);
    co_await pyhost::await(std::move(sleeping));
  }
}

// Passing over what was written may mean reading much of a large file: a
// worker thread does it while the loop serves. The worker keeps the state
// alive, and a tail closed meanwhile is closed once the worker is done.
pyhost::Coro skip_tail(py::object self) {
  auto [capsule, state] = tail_state(self);
  if (state->ended) co_return py::int_(0);
  if (state->busy) throw py::value_error("the tail is already passing over its file");
  state->busy = true;
  pyhost::ExecutorScope pool = pyhost::thread_pool();
  py::cpp_function work([keep = capsule, state = state]() {
    long long skipped;
    {
      py::gil_scoped_release unlocked;
      skipped = state->skip_to_end();
    }
    state->busy = false;
    if (state->ended) state->close();
    return skipped;
  });
  py::object skipped = co_await pool.run(work);
  co_return skipped;
}

pyhost::Coro close_tail(py::object self) {
  auto [capsule, state] = tail_state(self);
  state->ended = true;
  if (!state->busy) state->close();
  co_return py::none();
}

void define_tail(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "_FileTail", py::make_tuple(pyhost::builtin("object")),
                   "The lines of a growing file from a byte offset on, each once and in "
                   "order, as an asynchronous iterator. A line is given once its line break "
                   "is written; while the file does not grow the iterator sleeps (5 ms, "
                   "doubling up to 50 ms). It ends when the file goes away: removed, "
                   "replaced under its name, or cut below what was read; a last line "
                   "without a line break is then given as it stands.");
  cls.def("__init__", [](py::object self, py::object path, py::object start_bytes) {
    open_tail(std::move(self), std::move(path), std::move(start_bytes));
  }, py::arg("path"), py::arg("start_bytes") = 0);
  cls.def("__aiter__", [](py::object self) { return self; });
  pyhost::def_coroutine(cls, "__anext__", [g](py::object self) { return next_line(g, std::move(self)); });
  pyhost::def_coroutine(cls, "aclose", [](py::object self) { return close_tail(std::move(self)); });
  pyhost::def_coroutine(
      cls, "next_batch",
      [g](py::object self, size_t limit, size_t max_bytes) {
        return next_batch(g, std::move(self), limit, max_bytes);
      },
      py::arg("self"), py::arg("limit") = 1000, py::arg("max_bytes") = 1 << 17);
  pyhost::def_coroutine(cls, "skip_to_end", [](py::object self) { return skip_tail(std::move(self)); });
  py::object tail = cls.finish();
  tail.attr("skip_to_end").attr("__doc__") = py::str(
      "Passes over every whole line written so far (reading on a worker thread), so that the "
      "next line given is the next one written; gives the number of lines passed over.");
  tail.attr("next_batch").attr("__doc__") = py::str(
      "The next whole lines, as a list: at least one (waiting as __anext__ does), at most "
      "`limit`, and no more once they hold `max_bytes` bytes; None once the file went away "
      "and its last line was given.");
}

// The listing of a directory, below it at any depth, links not followed:
// regular files and directories, by name.
struct Listed {
  std::string name;
  long long size;
  double mtime;
  bool is_dir;
};

std::vector<Listed> walk(const std::string& dir, std::error_code& ec) {
  namespace fs = std::filesystem;
  std::vector<Listed> listed;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !S_ISREG(st.st_mode)) continue;
    listed.push_back({it->path().lexically_relative(dir).generic_string(),
                      is_dir ? 0 : static_cast<long long>(st.st_size),
                      static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9, is_dir});
  }
  std::sort(listed.begin(), listed.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return listed;
}

py::list listing_now(const std::string& dir) {
  std::vector<Listed> listed;
  std::error_code ec;
  {
    py::gil_scoped_release unlocked;
    std::error_code walked;
    listed = walk(dir, walked);
    // Only a directory that cannot be opened at all fails the listing; a
    // part that vanishes while it is walked is left out.
    if (walked && listed.empty() && !std::filesystem::is_directory(dir, ec)) ec = walked;
  }
  if (ec) {
    errno = ec.value();
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, dir.c_str());
    throw py::error_already_set();
  }
  py::list out;
  for (const auto& entry : listed) {
    py::dict item;
    item["name"] = entry.name;
    item["size"] = entry.size;
    item["mtime"] = entry.mtime;
    item["is_dir"] = entry.is_dir;
    out.append(item);
  }
  return out;
}

pyhost::Coro listdir(py::object self) {
  std::string dir = path_text(self.attr("runinfo_dir"));
  pyhost::ExecutorScope pool = pyhost::thread_pool();
  py::cpp_function work([dir]() { return listing_now(dir); });
  py::object listing = co_await pool.run(work);
  co_return listing;
}

// Where a tail that starts at a given line begins: `from_line` whole lines
// after `start` (or after the last whole line when fewer were written), or,
// without it, the `last` whole lines before the end. Gives the byte offset
// and the number of its line counted from `start`. Lines are counted by
// their line breaks; a last line without one is not counted yet.
struct LineStart {
  long long pos = 0;
  long long line = 0;
};

LineStart find_line_start(int fd, long long start, long long from_line, long long last) {
  LineStart found{start, 0};
  if (from_line == 0) return found;
  std::deque<long long> recent;  // the offsets just past the latest line breaks
  scan_line_breaks(fd, start, [&](long long after) {
    ++found.line;
    if (from_line >= 0) {
      found.pos = after;
      return found.line < from_line;
    }
    recent.push_back(after);
    if (static_cast<long long>(recent.size()) > last + 1) recent.pop_front();
    return true;
  });
  if (from_line >= 0) return found;
  // `found.line` whole lines in all, `recent` the ends of the last `last` + 1
  // of them: the first line kept starts where the oldest of those ends.
  if (found.line <= last) return {start, 0};
  return {recent.front(), found.line - last};
}

pyhost::Coro get_tail_start(py::object self, py::object name, py::object start_bytes,
                            py::object tail, py::object from_line) {
  std::string path = client_path(self, name);
  long long start = index_arg(start_bytes, "start_bytes", 0);
  if (start < 0) throw py::value_error("negative start_bytes " + std::to_string(start));
  long long from = index_arg(from_line, "from_line", -1);
  long long last = index_arg(tail, "tail", -1);
  if (!from_line.is_none() && from < 0) throw py::value_error("negative from_line " + std::to_string(from));
  if (!tail.is_none() && last < 0) throw py::value_error("negative tail " + std::to_string(last));
  struct stat st;
  int error = 0;
  bool not_regular = false;
  int fd = open_regular(path, st, error, not_regular);
  if (fd < 0) raise_open_error(path, error, not_regular);
  py::dict answer;
  if (from < 0 && last < 0) {
    ::close(fd);
    answer["start_bytes"] = start;
    co_return answer;
  }
  // The whole file may be counted: on a worker thread, the loop serves meanwhile.
  auto found = std::make_shared<LineStart>();
  pyhost::ExecutorScope pool = pyhost::thread_pool();
  // The worker owns the descriptor: it may outlive a cancelled wait.
  py::cpp_function work([fd, start, from, last, found]() {
    py::gil_scoped_release unlocked;
    *found = find_line_start(fd, start, from, last);
    ::close(fd);
  });
  co_await pool.run(work);
  answer["start_bytes"] = found->pos;
  answer["first_line"] = found->line;
  co_return answer;
}

pyhost::Coro read_page(py::object self, py::object path, py::object log_start,
                       py::object log_size, py::object offset, py::object limit, bool lines) {
  std::string file = client_path(self, path);
  SliceRequest request = slice_request(log_start, log_size, offset, limit, lines);
  py::object reading = pyhost::to_python(archive::read_page(std::move(file), request, lines));
  py::object page = co_await pyhost::await(std::move(reading));
  co_return page;
}

}  // namespace

void define_runinfo(py::module_& m, const Globals& g) {
  define_tail(m, g);
  ClassBuilder cls(m, "RunInfoFileHandler", py::make_tuple(pyhost::builtin("object")),
                   "The run-information directory of a running job, as its live view "
                   "serves it. Names and paths from clients are taken inside the directory "
                   "and refused with ValueError when they lead out of it.");
  cls.def("__init__", [g](py::object self, py::object runinfo_dir) {
    py::object dir = g["pathlib"].attr("Path")(runinfo_dir);
    self.attr("runinfo_dir") = dir;
    self.attr("socketpath") = py::str(dir.attr("__truediv__")(kSocketName));
  }, py::arg("runinfo_dir"));
  pyhost::def_coroutine(
      cls, "get_tail_start",
      [](py::object self, py::object name, py::object start_bytes, py::object tail,
         py::object from_line) {
        return get_tail_start(std::move(self), std::move(name), std::move(start_bytes),
                              std::move(tail), std::move(from_line));
      },
      py::arg("self"), py::arg("name"), py::arg("start_bytes") = py::none(), py::kw_only(),
      py::arg("tail") = py::none(), py::arg("from_line") = py::none());
  cls.def("tailing_file", [g](py::object self, py::object name, py::object start_bytes) {
    std::string path = client_path(self, name);
    return g["_FileTail"](py::str(path), start_bytes);
  }, py::arg("name"), py::arg("start_bytes") = 0,
          py::doc("The lines of the named file from start_bytes on, as an asynchronous iterator "
                  "that follows the file as it grows and ends when it goes away (see _FileTail)."));
  pyhost::def_coroutine(cls, "listdir", [](py::object self) { return listdir(std::move(self)); });
  pyhost::def_coroutine(
      cls, "read_lines",
      [](py::object self, py::object path, py::object log_start, py::object log_size,
         py::object offset, py::object limit) {
        return read_page(std::move(self), std::move(path), std::move(log_start),
                         std::move(log_size), std::move(offset), std::move(limit), true);
      },
      py::arg("self"), py::arg("path"), py::arg("log_start") = 0, py::arg("log_size") = -1,
      py::arg("offset") = py::none(), py::arg("limit") = py::none());
  pyhost::def_coroutine(
      cls, "read_bytes",
      [](py::object self, py::object path, py::object log_start, py::object log_size,
         py::object offset, py::object limit) {
        return read_page(std::move(self), std::move(path), std::move(log_start),
                         std::move(log_size), std::move(offset), std::move(limit), false);
      },
      py::arg("self"), py::arg("path"), py::arg("log_start") = 0, py::arg("log_size") = -1,
      py::arg("offset") = 0, py::arg("limit") = 0);
  py::object handler = cls.finish();
  handler.attr("get_tail_start").attr("__doc__") = py::str(
      "Where a tail of the named file begins: {'start_bytes': start_bytes}, the file's start "
      "when it is None. The file must be a regular file of the run directory. With "
      "from_line=K the tail begins K whole lines after start_bytes (after the last whole "
      "line when fewer are written), with tail=N at the last N whole lines; the answer then "
      "also carries 'first_line', the number of that line counted from start_bytes.");
  handler.attr("listdir").attr("__doc__") = py::str(
      "The listing of the run directory, at every depth, symbolic links not followed: a list, "
      "sorted by name, of one mapping per regular file or directory with `name` (its path "
      "relative to the run directory, '/' between parts, as tailing_file and read_lines take "
      "it), `size` (bytes; 0 for a directory), `mtime` (seconds since the epoch) and `is_dir`.");
}

}  // namespace zerith::archive
