// pyhost beneath: files opened by names that untrusted input gives (a
// client's file name, a section's log, a link a job left in its run
// directory) that never lie outside the directory they belong to, whatever
// is renamed, linked or swapped there meanwhile.
//
// Each name is resolved one component at a time from the directory's own
// descriptor, no component opened through a link (O_NOFOLLOW): a link is
// read and followed by hand, and only where it leads stays inside. What is
// opened is judged by its descriptor, never by looking at a name again. A
// walk holds a few descriptors at any depth: the directories it passed
// through are known by what they are, and ".." goes on only to the one
// passed through there.
// Unlike openat2's RESOLVE_BENEATH, a link whose target is an absolute path
// inside the directory (as a job writes links to its own logs) is followed.
#pragma once

#include <sys/stat.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace pyhost {

// What a name beneath a directory led to.
struct Reached {
  int fd = -1;               // the descriptor asked for, the caller's to close
  int error = 0;             // when there is none, an errno value (ENOENT, ENOTDIR, EISDIR, ELOOP, EACCES, ...)
  bool outside = false;      // the name, or a link on its way, leads out of the directory (or to it)
  bool not_regular = false;  // a file was asked for and it is a FIFO, a device, a socket
  struct stat st {};         // what `fd` is
  explicit operator bool() const { return fd >= 0; }
};

// A directory that names stay beneath, held open as a descriptor.
class Beneath {
 public:
  // Opens `dir` (links in its own path followed: the directory is the
  // caller's choice, not the input's); see ok() and error().
  explicit Beneath(const std::string& dir);
  ~Beneath();
  Beneath(const Beneath&) = delete;
  Beneath& operator=(const Beneath&) = delete;

  bool ok() const { return fd_ >= 0; }
  int error() const { return error_; }

  // The name `path` gives inside the directory: a relative path as it is;
  // an absolute one less the directory's path (as given, or as its links
  // resolve); none for an absolute path elsewhere.
  std::optional<std::string> relative(const std::string& path) const;

  // Each of these gives the directory's own error where it could not be
  // opened, and ENAMETOOLONG for a path of PATH_MAX bytes or more (as the
  // system refuses it): a name's walk is bounded, whoever gives it.
  // A regular file, opened for reading (non-blocking, close-on-exec). A
  // directory there is EISDIR; the directory itself is `outside`.
  Reached open_file(const std::string& path) const;
  // A directory, opened for reading its entries and as the base of *at
  // calls; the directory itself among them.
  Reached open_dir(const std::string& path) const;
  // What `path` leads to, not opened for reading (an O_PATH descriptor, for
  // fstat and statx); the directory itself is `outside`.
  Reached look(const std::string& path) const;

  // What `path` leads to as the system resolves it from the directory's
  // descriptor, links followed wherever they lead and nothing opened: a
  // look that costs the same at any depth, to tell that a name still leads
  // where it did. `held` where it leads to the regular file open as `held`
  // (that file's metadata in `held_st`), `none` where it leads to no
  // regular file (nothing there, or a FIFO, a directory), `other` else, and
  // where it cannot be told: only a walk (look(), open_file()) tells what
  // an `other` name leads to, inside or not. With `held` -1, never `held`.
  enum class Seen { held, none, other };
  Seen glance(const std::string& path, int held, struct stat* held_st = nullptr) const;

  // A directory a walk passed through, by what it is.
  struct Level {
    dev_t dev = 0;
    ino_t ino = 0;
    bool born_known = false;
    long long born_sec = 0;
    unsigned born_nsec = 0;
    bool same(const Level& other) const {
      return dev == other.dev && ino == other.ino &&
             (!born_known || !other.born_known || (born_sec == other.born_sec && born_nsec == other.born_nsec));
    }
  };

 private:
  enum class Want { look, file, dir };
  Reached reach(const std::string& path, Want want) const;
  Reached reach_once(const std::string& path, Want want, bool& again) const;

  int fd_ = -1;
  int error_ = 0;
  Level root_;  // the directory itself
  // Its path's components as given (made absolute and normal) and as its
  // links resolve: the spellings an absolute path inside it begins with.
  std::deque<std::string> given_;
  std::deque<std::string> real_;
};

// A directory whose path a long-lived owner holds for its walks (a live
// view its run directory): hold(dir) opens it once, and for as long as what
// it gave lives, beneath(dir) gives that same directory, whatever is put at
// its path meanwhile (a job that renames its run directory and puts a link
// in its place steers no walk elsewhere). Any other directory is opened
// anew at each beneath(). Keyed by the path as given; either may be called
// without the interpreter lock.
std::shared_ptr<const Beneath> hold(const std::string& dir);
std::shared_ptr<const Beneath> beneath(const std::string& dir);
// Called by the init of each module that holds or walks such directories
// (with the interpreter lock): their copies of pyhost then share one table.
void share_held_directories();

// The entry `name` of the directory open as `dirfd`, opened for reading when
// it is a regular file there (not through a link; nothing else is opened),
// its metadata in `st` when given; else -1.
int open_entry(int dirfd, const char* name, struct stat* st = nullptr);

// Raises the Python error for a name that led to no file to read: one that
// leads out as ValueError(`refusal`), one that leads to no regular file as
// ValueError, else OSError of `reached.error` naming `path`.
[[noreturn]] void raise_unreached(const std::string& path, const Reached& reached, const std::string& refusal);

}  // namespace pyhost
