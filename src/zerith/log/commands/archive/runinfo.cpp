// RunInfoFileHandler: the run-information directory of a running job as the
// live view serves it to browser clients: where a tail starts, the lines of
// a growing file as they are written, the directory's listing, and pages of
// log slices. Every name a client sends is held inside the directory.
#include "archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

  ~TailState() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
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
      state->ended = true;
      state->close();
      // The last line, which no line break ended.
      if (state->head < state->pending.size()) {
        line.assign(state->pending, state->head);
        state->pending.clear();
        state->head = 0;
        co_return utf8_text(line);
      }
      stop_async_iteration();
    }
    double delay = state->delay;
    state->delay = std::min(delay * 2, kPollMost);
    py::object sleeping = g["asyncio"].attr("sleep")(delay);
    co_await pyhost::await(std::move(sleeping));
  }
}

pyhost::Coro close_tail(py::object self) {
  auto [capsule, state] = tail_state(self);
  state->ended = true;
  state->close();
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
  cls.finish();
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

pyhost::Coro get_tail_start(py::object self, py::object name, py::object start_bytes) {
  std::string path = client_path(self, name);
  long long start = index_arg(start_bytes, "start_bytes", 0);
  if (start < 0) throw py::value_error("negative start_bytes " + std::to_string(start));
  struct stat st;
  int error = 0;
  bool not_regular = false;
  int fd = open_regular(path, st, error, not_regular);
  if (fd < 0) raise_open_error(path, error, not_regular);
  ::close(fd);
  py::dict tail;
  tail["start_bytes"] = start;
  co_return tail;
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
      [](py::object self, py::object name, py::object start_bytes) {
        return get_tail_start(std::move(self), std::move(name), std::move(start_bytes));
      },
      py::arg("self"), py::arg("name"), py::arg("start_bytes") = py::none());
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
      "when it is None. The file must be a regular file of the run directory.");
  handler.attr("listdir").attr("__doc__") = py::str(
      "The listing of the run directory, at every depth, symbolic links not followed: a list, "
      "sorted by name, of one mapping per regular file or directory with `name` (its path "
      "relative to the run directory, '/' between parts, as tailing_file and read_lines take "
      "it), `size` (bytes; 0 for a directory), `mtime` (seconds since the epoch) and `is_dir`.");
}

}  // namespace zerith::archive
