// Where unpacked archives live: one directory per viewer process in the
// temporary directory, named after its owner ("zerith.logviewer.<pid>.<start
// time>"), each archive in a private directory of its own inside it. A
// process that is killed cannot remove its copies; the name tells the next
// viewer whose they were, and that viewer removes them once their owner is
// gone. The start time (in clock ticks since boot, /proc/<pid>/stat) tells
// the owner from a later process that was given the same pid. The owner
// also holds a lock on its directory as long as it lives: a process that
// /proc does not show (another pid namespace sharing the directory) still
// keeps its copies.
//
// Every copy is made, emptied, moved aside and removed through the
// descriptor of the directory it was made in, held since that directory
// was checked, and only while its name still holds the directory that was
// made (device and inode): where others may rename entries of the temporary
// directory (no sticky bit), a name may lead elsewhere at any moment.
#include "archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zerith::archive {
namespace {

// The archive index's TEMP_DIR_PREFIX (archive_catalog): the catalog
// imports this module, so the text is kept here too.
constexpr const char kPrefix[] = "zerith.logviewer.";

// What /proc says of a process: its state letter and its start time.
struct ProcessStat {
  char state = '?';
  unsigned long long start = 0;
};

// Reads /proc/<pid>/stat ("self" for this process). Empty when the process
// is not there; `unknown` is set when it could not be told (another error,
// a line that does not read).
std::optional<ProcessStat> process_stat(const std::string& pid, bool& unknown) {
  unknown = false;
  std::string path = "/proc/" + pid + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ESRCH) unknown = true;
    return std::nullopt;
  }
  char buffer[1024];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  int error = errno;
  ::close(fd);
  if (n <= 0) {
    // A process that ended between the open and the read reads as empty.
    if (n < 0 && error != ESRCH) unknown = true;
    return std::nullopt;
  }
  std::string line(buffer, static_cast<size_t>(n));
  // The command name (field 2) may hold anything, ')' too: the fields go on
  // after the last one. Field 3 is the state, field 22 the start time.
  size_t close = line.rfind(')');
  if (close == std::string::npos) {
    unknown = true;
    return std::nullopt;
  }
  std::istringstream fields(line.substr(close + 1));
  ProcessStat stat;
  std::string skipped;
  fields >> stat.state;
  for (int field = 4; field < 22; ++field) fields >> skipped;
  fields >> stat.start;
  if (!fields) {
    unknown = true;
    return std::nullopt;
  }
  return stat;
}

// A decimal number as the name writes it: digits only, no leading zero
// (but "0" itself), within 19 digits.
bool decimal(const std::string& text, unsigned long long& value) {
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return true;
}

// The owner's pid and start time of a name made by owner_name(), or false
// for any other name.
bool owner_of(const std::string& name, unsigned long long& pid, unsigned long long& start) {
  if (name.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return false;
  std::string rest = name.substr(sizeof kPrefix - 1);
  size_t dot = rest.find('.');
  if (dot == std::string::npos) return false;
  return decimal(rest.substr(0, dot), pid) && pid > 0 && decimal(rest.substr(dot + 1), start);
}

// True unless the owner is surely gone: no process of that pid, one that
// started at another time (the pid was given again), or one that has ended
// and waits to be reaped.
bool owner_alive(unsigned long long pid, unsigned long long start) {
  bool unknown = false;
  std::optional<ProcessStat> stat = process_stat(std::to_string(pid), unknown);
  if (unknown) return true;
  if (!stat) return false;
  if (stat->state == 'Z' || stat->state == 'X') return false;
  return stat->start == start;
}

// A listing of the directory open as `fd`, on a description of its own (a
// listing moves the position it reads from); null when it cannot be opened.
DIR* list_at(int fd) {
  int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return nullptr;
  DIR* listing = ::fdopendir(own);
  if (!listing) ::close(own);
  return listing;
}

// The subdirectories of the directory open as `fd`, whose other entries
// (files, links, anything not a directory) are removed on the way; false
// when it cannot be listed or something stayed.
bool remove_files_in(int fd, std::vector<std::string>& subdirs) {
  DIR* listing = list_at(fd);
  if (!listing) return false;
  std::vector<std::string> names;
  std::vector<bool> is_dir;
  while (struct dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      dir = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    names.push_back(std::move(name));
    is_dir.push_back(dir);
  }
  ::closedir(listing);
  bool ok = true;
  for (size_t i = 0; i < names.size(); ++i) {
    if (is_dir[i]) {
      subdirs.push_back(std::move(names[i]));
    } else if (::unlinkat(fd, names[i].c_str(), 0) != 0 && errno != ENOENT) {
      if (errno == EISDIR) {
        subdirs.push_back(std::move(names[i]));
      } else {
        ok = false;
      }
    }
  }
  return ok;
}

}  // namespace

bool empty_dir_at(int top) {
  // Depth first, one descriptor open at a time (a tree may be deeper than
  // the process may hold descriptors); the way back up goes through ".."
  // and must meet the directory that was left, else the walk stops.
  struct Level {
    dev_t dev;
    ino_t ino;
    std::string name;  // in the level above
    std::vector<std::string> subdirs;
  };
  int current = ::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) return false;
  struct stat st;
  if (::fstat(current, &st) != 0) {
    ::close(current);
    return false;
  }
  std::vector<Level> levels{{st.st_dev, st.st_ino, "", {}}};
  bool ok = remove_files_in(current, levels.back().subdirs);
  for (;;) {
    Level& level = levels.back();
    if (!level.subdirs.empty()) {
      std::string name = std::move(level.subdirs.back());
      level.subdirs.pop_back();
      int child = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0 || ::fstat(child, &st) != 0) {
        if (child >= 0) ::close(child);
        ok = false;
        continue;
      }
      ::close(current);
      current = child;
      levels.push_back({st.st_dev, st.st_ino, std::move(name), {}});
      if (!remove_files_in(current, levels.back().subdirs)) ok = false;
      continue;
    }
    if (levels.size() == 1) break;
    int parent = ::openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const Level& above = levels[levels.size() - 2];
    if (parent < 0 || ::fstat(parent, &st) != 0 || st.st_dev != above.dev || st.st_ino != above.ino) {
      if (parent >= 0) ::close(parent);
      ::close(current);
      return false;
    }
    ::close(current);
    current = parent;
    if (::unlinkat(current, level.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
    levels.pop_back();
  }
  ::close(current);
  return ok;
}

bool remove_checked(int parent, const std::string& name, int fd) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || !S_ISDIR(held.st_mode)) return false;
  bool emptied = empty_dir_at(fd);
  // What a swap put under the name is not this directory: it stays.
  if (!emptied || ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return false;
  }
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

namespace {

// A directory of ours as we make them: a directory (not a link to one),
// owned by this user, which no one else may enter.
bool ours(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Removes the directories of viewers that are gone from `tmp`; the names
// of those removed. Only a name of exactly our form that is a directory of
// ours is looked at; its owner's lock is taken first, so that one that lives
// where /proc cannot see it, and another viewer removing it now, are left
// alone.
std::vector<std::string> remove_stale(const std::string& tmp) {
  std::vector<std::string> removed;
  DIR* listing = ::opendir(tmp.c_str());
  if (!listing) return removed;
  int tmp_fd = ::dirfd(listing);
  while (struct dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    unsigned long long pid = 0, start = 0;
    if (!owner_of(name, pid, start)) continue;
    struct stat st;
    if (::fstatat(tmp_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !ours(st)) continue;
    if (owner_alive(pid, start)) continue;
    int fd = ::openat(tmp_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened;
    bool same = ::fstat(fd, &opened) == 0 && ours(opened) && opened.st_dev == st.st_dev &&
                opened.st_ino == st.st_ino;
    if (same && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Removed through the descriptor that was checked, never by its
      // path: another user may rename entries of a temporary directory
      // without the sticky bit, and swap one of ours for another directory
      // between the check and the removal. Links inside are removed as
      // links; only its owner and we could have put anything there.
      if (remove_checked(tmp_fd, name, fd)) removed.push_back(name);
    }
    ::close(fd);
  }
  ::closedir(listing);
  return removed;
}

// A directory held open by what was made in it; closed with its last user.
struct HeldDir {
  int fd;
  explicit HeldDir(int opened) : fd(opened) {}
  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;
  ~HeldDir() { ::close(fd); }
};
using Held = std::shared_ptr<HeldDir>;

// Whether the directory open as `fd` holds nothing.
bool empty_at(int fd) {
  DIR* listing = list_at(fd);
  if (!listing) return false;
  bool empty = true;
  while (struct dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(listing);
  return empty;
}

// Makes the directory `name` in the directory open as `parent` and checks
// that the name leads to what was made: a directory of ours, still empty
// (another swapped in between the two steps is not, or is not empty); its
// descriptor, or -1 with errno set (EEXIST: the name is taken).
int make_checked(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0) return -1;
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && ours(st) && empty_at(fd)) return fd;
  if (fd >= 0) ::close(fd);
  errno = EEXIST;
  return -1;
}

// This process's directory in one temporary directory, made on first use;
// made again in a child of fork, which must not use (or remove) its
// parent's. Its descriptor, held from the check on, keeps the owner's lock
// on it and is the directory its copies are made in.
struct ProcessDir {
  pid_t pid = 0;
  std::string tmp;
  std::string path;  // empty: none could be made
  Held held;
};
// One per temporary directory this process unpacked in (a host may change
// tempfile.tempdir).
std::mutex process_dirs_mutex;
std::vector<ProcessDir> process_dirs;

// Makes (or, when a process of an earlier boot left one of the same name,
// takes over) this process's directory in `tmp`; empty when it cannot be
// told whose it is (no /proc) or the name is taken by something not ours.
ProcessDir make_process_dir(const std::string& tmp) {
  ProcessDir made;
  made.pid = ::getpid();
  made.tmp = tmp;
  bool unknown = false;
  std::optional<ProcessStat> self = process_stat("self", unknown);
  if (!self) return made;
  std::string name = kPrefix + std::to_string(made.pid) + "." + std::to_string(self->start);
  int parent = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return made;
  int fd = make_checked(parent, name);
  if (fd < 0 && errno == EEXIST) {
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !ours(st))) {
      ::close(fd);
      fd = -1;
    }
  }
  ::close(parent);
  if (fd < 0) return made;
  ::flock(fd, LOCK_SH | LOCK_NB);
  made.path = tmp + "/" + name;
  made.held = std::make_shared<HeldDir>(fd);
  return made;
}

// The process directory of `tmp` (process_dirs_mutex held); `first` says it
// was made now.
const ProcessDir& process_dir(const std::string& tmp, bool& first) {
  first = false;
  pid_t pid = ::getpid();
  if (!process_dirs.empty() && process_dirs.front().pid != pid) {
    // A child of fork: the locks it inherited are its parent's, and stay
    // with the parent; so do the directories.
    process_dirs.clear();
  }
  for (auto& dir : process_dirs) {
    if (dir.tmp != tmp) continue;
    // Made again when something removed it (a cleaner of old files).
    struct stat st;
    if (dir.path.empty() || ::lstat(dir.path.c_str(), &st) == 0 || errno != ENOENT) return dir;
    dir = make_process_dir(tmp);
    return dir;
  }
  process_dirs.push_back(make_process_dir(tmp));
  first = true;
  return process_dirs.back();
}

// The unpacked copies this process made, by path: the directory each was
// made in (held open), its name there, and what was made (device and
// inode). Guarded by process_dirs_mutex; a child of fork starts with none.
struct Unpacked {
  Held parent;
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
};
pid_t unpacked_pid = 0;
std::map<std::string, Unpacked> unpacked;

// The entry of a copy of this process (taken out of the account when
// `take`), or nothing.
std::optional<Unpacked> find_unpacked(const std::string& path, bool take) {
  std::lock_guard<std::mutex> hold(process_dirs_mutex);
  if (unpacked_pid != ::getpid()) {
    unpacked.clear();
    unpacked_pid = ::getpid();
  }
  auto found = unpacked.find(path);
  if (found == unpacked.end()) return std::nullopt;
  Unpacked entry = found->second;
  if (take) unpacked.erase(found);
  return entry;
}

void note_unpacked(const std::string& path, const Unpacked& entry) {
  std::lock_guard<std::mutex> hold(process_dirs_mutex);
  if (unpacked_pid != ::getpid()) {
    unpacked.clear();
    unpacked_pid = ::getpid();
  }
  unpacked[path] = entry;
}

// Opens the copy that `entry` made, by its name in the directory it was
// made in, a link never followed; -1 when the name holds anything else.
int open_unpacked(const Unpacked& entry) {
  int fd = ::openat(entry.parent->fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == entry.dev && st.st_ino == entry.ino) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Renames `from` to `to` in the directory open as `parent`, never over an
// entry that is there.
bool rename_new(int parent, const std::string& from, const std::string& to) {
  if (::renameat2(parent, from.c_str(), parent, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: the name was free when looked at.
  struct stat st;
  if (::fstatat(parent, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  return ::renameat(parent, from.c_str(), parent, to.c_str()) == 0;
}

// A name for a copy: random, as mkdtemp makes them.
std::string copy_name() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name = "zerith-archive-";
  for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
  return name;
}

[[noreturn]] void raise_os_error(int error, const std::string& path) {
  errno = error;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

}  // namespace

std::string make_unpack_dir(const std::string& tmp) {
  bool first = false;
  Held parent;
  std::string parent_path;
  {
    std::lock_guard<std::mutex> hold(process_dirs_mutex);
    const ProcessDir& dir = process_dir(tmp, first);
    parent = dir.held;
    parent_path = dir.path;
  }
  if (first) remove_stale_later(tmp);
  if (!parent) {
    // No directory of its own: copies go into the temporary directory.
    int fd = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) raise_os_error(errno, tmp);
    parent = std::make_shared<HeldDir>(fd);
    parent_path = tmp;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = copy_name();
    int fd = make_checked(parent->fd, name);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      raise_os_error(errno, parent_path + "/" + name);
    }
    struct stat st;
    int error = ::fstat(fd, &st) == 0 ? 0 : errno;
    ::close(fd);
    if (error != 0) raise_os_error(error, parent_path + "/" + name);
    std::string path = parent_path + "/" + name;
    note_unpacked(path, {parent, name, st.st_dev, st.st_ino});
    return path;
  }
  raise_os_error(EEXIST, parent_path + "/zerith-archive-XXXXXX");
}

void clear_dir(const std::string& dir) {
  py::gil_scoped_release unlocked;
  std::optional<Unpacked> entry = find_unpacked(dir, false);
  if (!entry) return;
  int fd = open_unpacked(*entry);
  if (fd < 0) return;
  empty_dir_at(fd);
  ::close(fd);
}

std::string set_aside(const std::string& dir) {
  static std::atomic<unsigned long long> dropped{0};
  std::optional<Unpacked> entry = find_unpacked(dir, false);
  if (!entry) return "";
  int fd = open_unpacked(*entry);
  if (fd < 0) return "";  // the name leads elsewhere: not ours to touch
  int parent = entry->parent->fd;
  Unpacked trash = *entry;
  trash.name += ".dropped." + std::to_string(++dropped);
  std::string trash_path = std::filesystem::path(dir).parent_path().string() + "/" + trash.name;
  if (rename_new(parent, entry->name, trash.name)) {
    struct stat st;
    if (::fstatat(parent, trash.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == entry->dev &&
        st.st_ino == entry->ino) {
      note_unpacked(trash_path, trash);
      // An empty directory in its place: paths into it stay valid, and a
      // read unpacks it again.
      int fresh = make_checked(parent, entry->name);
      if (fresh >= 0 && ::fstat(fresh, &st) == 0) {
        note_unpacked(dir, {entry->parent, entry->name, st.st_dev, st.st_ino});
        ::close(fresh);
        ::close(fd);
        return trash_path;
      }
      if (fresh >= 0) ::close(fresh);
      // None could be made: the copy comes back, emptied below.
      if (!rename_new(parent, trash.name, entry->name)) {
        find_unpacked(dir, true);
        ::close(fd);
        return trash_path;
      }
      find_unpacked(trash_path, true);
    } else {
      // Another entry was swapped in under the name before the move: it
      // goes back (it is not ours); ours is emptied where it is.
      rename_new(parent, trash.name, entry->name);
    }
  }
  empty_dir_at(fd);
  ::close(fd);
  return "";
}

bool remove_tree(const std::string& path) {
  std::optional<Unpacked> entry = find_unpacked(path, true);
  if (!entry) return false;
  int fd = open_unpacked(*entry);
  if (fd < 0) return false;
  bool removed = remove_checked(entry->parent->fd, entry->name, fd);
  ::close(fd);
  return removed;
}

void remove_process_temp_dirs() {
  std::lock_guard<std::mutex> hold(process_dirs_mutex);
  for (const auto& dir : process_dirs) {
    if (dir.pid != ::getpid()) continue;
    // Through the descriptor held since it was made, as the stale ones are.
    if (!dir.path.empty() && dir.held) {
      int parent = ::open(dir.tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (parent >= 0) {
        remove_checked(parent, std::filesystem::path(dir.path).filename().string(), dir.held->fd);
        ::close(parent);
      }
    }
  }
  // A later unpack in this process makes them again.
  process_dirs.clear();
  unpacked.clear();
}

void remove_stale_later(const std::string& tmp) {
  // Off the event loop: a dead viewer may have left gigabytes. The thread
  // touches no Python object.
  std::thread([tmp]() { remove_stale(tmp); }).detach();
}

void define_tempdirs(py::module_& m, const pyhost::Globals& g) {
  pyhost::def_function(
      m, "remove_stale_dirs",
      [g](py::object directory) {
        std::string tmp = path_text(directory.is_none() ? g["tempfile"].attr("gettempdir")() : directory);
        std::vector<std::string> removed;
        {
          py::gil_scoped_release unlocked;
          removed = remove_stale(tmp);
        }
        py::list names;
        for (const auto& name : removed) names.append(name);
        return names;
      },
      py::arg("directory") = py::none(),
      "Removes the unpacked archives that viewers which are gone left in `directory` (the "
      "temporary directory by default); the names of the directories removed. A viewer does this "
      "by itself when it first unpacks an archive.");
  // Runs after the cache has closed every archive (handlers run last first).
  py::cpp_function at_exit([]() { remove_process_temp_dirs(); });
  py::module_::import("atexit").attr("register")(at_exit);
}

}  // namespace zerith::archive
