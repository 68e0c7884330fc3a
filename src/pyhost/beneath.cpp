// pyhost beneath: names resolved inside a directory, one component at a
// time from its descriptor (beneath.h).
#include "pyhost/beneath.h"

#include <pybind11/pybind11.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace pyhost {
namespace {

// As the kernel bounds the links one lookup follows.
constexpr int kMostLinks = 40;
// A file looked at and then opened may have been swapped in between; it is
// looked for again this many times before the name counts as having none.
constexpr int kAttempts = 8;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A path's components, "" and "." left out.
std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) {
      std::string part = path.substr(at, end - at);
      if (part != ".") parts.push_back(std::move(part));
    }
    at = end + 1;
  }
  return parts;
}

// An absolute path less `prefix`'s components, when it starts with them.
std::optional<std::string> less_prefix(const std::deque<std::string>& path, const std::deque<std::string>& prefix) {
  if (path.size() < prefix.size()) return std::nullopt;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return std::nullopt;
  }
  std::string rest;
  for (size_t i = prefix.size(); i < path.size(); ++i) {
    if (!rest.empty()) rest.push_back('/');
    rest += path[i];
  }
  return rest;
}

// The target of the link open (O_PATH) as `fd`.
bool link_target(int fd, std::string& target) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t got = ::readlinkat(fd, "", buffer.data(), buffer.size());
    if (got < 0) return false;
    if (static_cast<size_t>(got) < buffer.size()) {
      target.assign(buffer.data(), static_cast<size_t>(got));
      return true;
    }
    if (buffer.size() >= (1u << 20)) {
      errno = ENAMETOOLONG;
      return false;
    }
    buffer.resize(buffer.size() * 2);
  }
}

Reached failed(int error) {
  Reached reached;
  reached.error = error;
  return reached;
}

Reached leads_out() {
  Reached reached;
  reached.outside = true;
  return reached;
}

Reached found(int fd, const struct stat& st) {
  Reached reached;
  reached.fd = fd;
  reached.st = st;
  return reached;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What `fd` is, as fstat tells it, and where it is a directory, its level
// (its birth time too, where the file system keeps one: an inode number
// alone may be a removed directory's, given again to another).
bool stat_of(int fd, struct stat& st, Beneath::Level* level = nullptr) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  st = {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_blksize = sx.stx_blksize;
  st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
  st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  if (level) {
    *level = {st.st_dev, st.st_ino, (sx.stx_mask & STATX_BTIME) != 0, sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  }
  return true;
}

}  // namespace

Beneath::Beneath(const std::string& dir) {
  fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (fd_ >= 0 && !stat_of(fd_, st, &root_)) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  std::error_code ec;
  given_ = components(std::filesystem::absolute(dir, ec).lexically_normal().string());
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    real_ = components(real);
    std::free(real);
  } else {
    real_ = given_;
  }
}

Beneath::~Beneath() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> Beneath::relative(const std::string& path) const {
  if (path.empty() || path[0] != '/') return path;
  std::deque<std::string> parts = components(path);
  for (const auto* spelling : {&given_, &real_}) {
    if (auto rest = less_prefix(parts, *spelling)) return rest;
  }
  return std::nullopt;
}

Reached Beneath::open_file(const std::string& path) const { return reach(path, Want::file); }
Reached Beneath::open_dir(const std::string& path) const { return reach(path, Want::dir); }
Reached Beneath::look(const std::string& path) const { return reach(path, Want::look); }

Beneath::Seen Beneath::glance(const std::string& path, int held, struct stat* held_st) const {
  Level was;
  struct stat st;
  if (held >= 0 && !stat_of(held, st, &was)) return Seen::other;
  if (held_st && held >= 0) *held_st = st;
  if (fd_ < 0 || path.find('\0') != std::string::npos || path.size() >= PATH_MAX) return Seen::other;
  std::optional<std::string> inside = relative(path);
  if (!inside || inside->empty()) return Seen::other;
  struct statx sx;
  if (::statx(fd_, inside->c_str(), AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? Seen::none : Seen::other;
  }
  if (!S_ISREG(sx.stx_mode)) return Seen::none;
  Level now{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, (sx.stx_mask & STATX_BTIME) != 0,
            sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  return held >= 0 && now.same(was) ? Seen::held : Seen::other;
}

Reached Beneath::reach(const std::string& path, Want want) const {
  if (fd_ < 0) return failed(error_);
  // No name of the file system holds one: the system calls would stop there.
  if (path.find('\0') != std::string::npos) return failed(EINVAL);
  if (path.size() >= PATH_MAX) return failed(ENAMETOOLONG);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool again = false;
    Reached reached = reach_once(path, want, again);
    if (!again) return reached;
  }
  return failed(EAGAIN);
}

Reached Beneath::reach_once(const std::string& path, Want want, bool& again) const {
  std::optional<std::string> inside = relative(path);
  if (!inside) return leads_out();
  std::deque<std::string> todo = components(*inside);
  // The directories passed through, the directory itself first, by what
  // they are (not held open: a walk holds a few descriptors at any depth).
  // ".." goes back along them, never above it, and only to the directory
  // passed through there: one moved meanwhile is looked for again.
  std::vector<Level> through{root_};
  Fd here;  // the directory the walk is in; none: the directory itself
  auto at = [&]() { return here.get() >= 0 ? here.get() : fd_; };
  Fd last;  // what the last component led to (O_PATH); none: the directory the walk is in
  std::string last_name;
  struct stat last_st {};
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    last.reset();
    if (part == "..") {
      if (through.size() == 1) return leads_out();
      through.pop_back();
      if (through.size() == 1) {
        here.reset();
        continue;
      }
      Fd up(::openat(at(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      Level level;
      if (up.get() < 0 || !stat_of(up.get(), st, &level)) return failed(errno);
      if (!level.same(through.back())) {
        again = true;
        return failed(EAGAIN);
      }
      here = std::move(up);
      continue;
    }
    Fd next(::openat(at(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    Level level;
    if (next.get() < 0 || !stat_of(next.get(), st, &level)) return failed(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMostLinks) return failed(ELOOP);
      std::string target;
      if (!link_target(next.get(), target)) return failed(errno);
      if (target.empty()) return failed(ENOENT);
      std::deque<std::string> parts;
      if (target[0] == '/') {
        std::optional<std::string> within = relative(target);
        if (!within) return leads_out();
        through.resize(1);
        here.reset();
        parts = components(*within);
      } else {
        parts = components(target);
      }
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    if (!todo.empty()) {
      if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
      through.push_back(level);
      here = std::move(next);
      continue;
    }
    last = std::move(next);
    last_name = std::move(part);
    last_st = st;
  }

  if (last.get() < 0) {
    // It ends at a directory passed through: the directory itself, or one
    // that ".." came back to.
    if (want == Want::file && through.size() > 1) return failed(EISDIR);
    if (want != Want::dir && through.size() == 1) return leads_out();
    struct stat st;
    if (::fstat(at(), &st) != 0) return failed(errno);
    if (want == Want::look) {
      int fd = here.get() >= 0 ? here.release() : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return failed(errno);
      return found(fd, st);
    }
    int dirfd = ::openat(at(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return failed(errno);
    return found(dirfd, st);
  }
  switch (want) {
    case Want::look:
      return found(last.release(), last_st);
    case Want::dir: {
      if (!S_ISDIR(last_st.st_mode)) return failed(ENOTDIR);
      int dirfd = ::openat(last.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dirfd < 0) return failed(errno);
      return found(dirfd, last_st);
    }
    case Want::file:
      break;
  }
  if (S_ISDIR(last_st.st_mode)) return failed(EISDIR);
  if (!S_ISREG(last_st.st_mode)) {
    Reached reached;
    reached.not_regular = true;
    return reached;
  }
  // Opened by its name in the directory it was found in, never through a
  // link; then it must still be the file looked at: a name swapped
  // meanwhile (for a link, a FIFO, a directory, another file) is looked at
  // again.
  Fd file(::openat(at(), last_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) {
    if (errno == ELOOP || errno == ENXIO || errno == EISDIR) again = true;
    return failed(errno);
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode) || !same_file(st, last_st)) {
    again = true;
    return failed(EAGAIN);
  }
  return found(file.release(), st);
}

namespace {

// The directories held, by their paths as given. Every module links its own
// copy of this file: the modules that hold and walk share one table, made by
// the first of them and found by the others through a capsule in `sys`. No
// Python object is kept in it, so it may outlive the interpreter (it is never
// freed).
struct HeldTable {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<const Beneath>> dirs;
};
constexpr const char* kHeldAttr = "_zerith_held_directories";
constexpr const char* kHeldCapsule = "zerith.pyhost.held_directories";
HeldTable* shared_table = nullptr;

HeldTable& held_table() {
  static HeldTable own;  // until share_held_directories() is called
  return shared_table ? *shared_table : own;
}

}  // namespace

void share_held_directories() {
  if (shared_table) return;
  PyObject* capsule = PySys_GetObject(kHeldAttr);  // borrowed
  if (capsule) {
    shared_table = static_cast<HeldTable*>(PyCapsule_GetPointer(capsule, kHeldCapsule));
    if (shared_table) return;
    throw pybind11::error_already_set();
  }
  auto* table = new HeldTable();
  PyObject* made = PyCapsule_New(table, kHeldCapsule, nullptr);
  if (!made || PySys_SetObject(kHeldAttr, made) != 0) {
    Py_XDECREF(made);
    delete table;
    throw pybind11::error_already_set();
  }
  Py_DECREF(made);
  shared_table = table;
}

std::shared_ptr<const Beneath> hold(const std::string& dir) {
  HeldTable& held = held_table();
  std::lock_guard<std::mutex> locked(held.lock);
  auto& table = held.dirs;
  for (auto at = table.begin(); at != table.end();) {
    at = at->second.expired() ? table.erase(at) : std::next(at);
  }
  auto& slot = table[dir];
  if (auto held = slot.lock()) return held;
  auto opened = std::make_shared<const Beneath>(dir);
  // One that could not be opened is not kept: a later walk tries again.
  if (opened->ok()) {
    slot = opened;
  } else {
    table.erase(dir);
  }
  return opened;
}

std::shared_ptr<const Beneath> beneath(const std::string& dir) {
  {
    HeldTable& held = held_table();
    std::lock_guard<std::mutex> locked(held.lock);
    auto& table = held.dirs;
    auto found = table.find(dir);
    if (found != table.end()) {
      if (auto held = found->second.lock()) return held;
    }
  }
  return std::make_shared<const Beneath>(dir);
}

int open_entry(int dirfd, const char* name, struct stat* st) {
  struct stat seen;
  if (::fstatat(dirfd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) return -1;
  int fd = ::openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat now;
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || !same_file(now, seen)) {
    ::close(fd);
    return -1;
  }
  if (st) *st = now;
  return fd;
}

[[noreturn]] void raise_unreached(const std::string& path, const Reached& reached, const std::string& refusal) {
  if (reached.outside) {
    PyErr_SetString(PyExc_ValueError, refusal.c_str());
  } else if (reached.not_regular) {
    PyErr_SetString(PyExc_ValueError, ("refusing to read '" + path + "': it is not a regular file").c_str());
  } else {
    errno = reached.error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  }
  throw pybind11::error_already_set();
}

}  // namespace pyhost
