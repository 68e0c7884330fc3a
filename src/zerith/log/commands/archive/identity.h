// File identities in a run directory: what a followed file is, whatever its
// name ("DEV:INO", with its birth time where the file system keeps one);
// where a file of a given identity lies now; the files the viewer holds
// open, by identity; and the files that had a name between two others (a
// log rotated more than once while nobody followed it). Everything here
// runs without the interpreter lock.
#pragma once

#include "pyhost/beneath.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zerith::archive {

// A point in time as the file system gives it: seconds and nanoseconds.
using FileTime = std::pair<long long, long long>;

// What orders files that followed one another under a name: their birth,
// where the file system keeps it, else their last change of content.
struct FileTimes {
  bool born_known = false;
  FileTime born;
  bool changed_known = false;
  FileTime changed;
};

// The identity of the regular file `path` leads to beneath `root` (links
// that stay inside followed), or of an open file; empty when there is none
// (nothing there, a link that leads out, a FIFO, a directory). `times`,
// when given, gets its times.
std::string identity(const pyhost::Beneath& root, const std::string& path, FileTimes* times = nullptr);
std::string identity(int fd, FileTimes* times = nullptr);
// The birth time an identity names, when it names one.
bool born_of(const std::string& id, FileTime& born);

// An open file shared by the tails that read it; its descriptor is closed
// with the last of them (or once it is no longer kept, see let_go). `scope`
// is the directory it was opened for (a live view's run directory): only a
// tail of that directory finds it again by its identity.
struct HeldFile {
  int fd = -1;
  std::string id;
  std::string scope;
  HeldFile(int opened, std::string identity, std::string held_for)
      : fd(opened), id(std::move(identity)), scope(std::move(held_for)) {}
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
};

// Takes an open descriptor over, known by the viewer as held (for `scope`)
// until the last holder lets go.
std::shared_ptr<HeldFile> hold(int fd, const std::string& scope);
// A holder lets go. A file that has no name left (deleted, or replaced under
// its name) is kept open a while longer: a client that followed it and
// comes back finds what was written into it meanwhile, and while it is
// open no new file can take its inode and pass for it. A thread of its own
// closes each kept file when its time is up, whatever the tails do.
void let_go(std::shared_ptr<HeldFile>& file);

// How long, and how many, files without a name are kept after their last
// holder let go; gives the values before. A negative argument keeps its
// value. (A shorter time takes effect for the files kept from then on.)
std::pair<double, long long> keep_deleted(double seconds, long long most);

// A regular file of identity `id`: the one `path` leads to beneath `root`,
// one beside it in its directory (links not followed), or one the viewer
// holds open for `scope`. Its descriptor (the caller's to close), -1 when
// there is none. The directory is read once, again only where it changed
// while it was read (a log renamed meanwhile); only entries of the id's
// inode are looked at: an id that matches nothing costs one read of it.
int open_by_identity(const pyhost::Beneath& root, const std::string& path, const std::string& id,
                     const std::string& scope);
// The same where no directory need be read: the file `path` leads to, or
// one the viewer holds open for `scope`; -1 when it is neither (it may
// still lie beside the name: open_by_identity). What it costs is what an
// open by name does, whatever the id.
int open_named_or_held(const pyhost::Beneath& root, const std::string& path, const std::string& id,
                       const std::string& scope);

// A file that had the name of a followed file for a while.
struct Rotated {
  std::string path;
  std::string id;
  // Taken for one on times that may be a copy's own: nothing tells it had
  // the name after the followed file rather than before it.
  bool guessed = false;
};
// What is known of the bytes of the file `before` (below), so that a
// compressed copy of it can be told among the rotations: the file itself
// while it is open here, and a token of the bytes before an offset
// (pyhost::digest_before's: a client's, of what it was sent).
struct KnownBytes {
  int fd = -1;
  long long at = -1;
  std::string digest;
};
// The files that had `path`'s name after the file `before` and before the
// file `now` (both by identity), oldest first: regular files of its
// directory (opened beneath `root`, none reached through a link) named
// as a rotation of it (the name, then ".", "-" or "_" and more), in the
// order of their names whatever their times (a compressed copy is a new
// file): by the part after the name and its separator, a compression's
// extension (.gz, .bz2, .xz, .zst) left out; a number of up to five digits
// counts back (NAME.2 before NAME.1), anything else forward (dates:
// NAME-20241216 before NAME-20241217), runs of digits by their value.
// Where `before` is open here under such a name: those newer than it. Else
// those last changed after `before` was and, where births are known, born
// after it (of a `before` that is gone: born after it), less those whose
// lines were written before `before` was born (a copy's time kept from its
// original, or a gzip header's stamp, says so), less a compressed copy of
// `before` and the files older than that: a gzip file holding what `known`
// says `before` held; failing that (a compression not read here, or
// nothing known to compare), the newest compressed file older than every
// readable one. None where no time of `before` is known and no copy of it
// is found. Where no copy is told, a file is `guessed` unless its lines'
// own time says they were written after `before` last changed.
std::vector<Rotated> files_between(const pyhost::Beneath& root, const std::string& path, const std::string& before_id,
                                   const FileTimes& before, const std::string& now_id,
                                   const KnownBytes& known);

// What a compressed copy of a file gone from the names tells of what a
// client had of it (`known`: the token of its bytes before `known.at`): a
// gzip file named as a rotation of `path` and born after `before` that
// holds those bytes holds nothing after them (`ends`: the client had all of
// the file), or more (`goes_on`: lines it did not get, out of reach in the
// copy); `untold` where there is none (or it cannot be read to there).
enum class CopyEnd { untold, ends, goes_on };
CopyEnd copy_end(const pyhost::Beneath& root, const std::string& path, const FileTimes& before,
                 const KnownBytes& known);

// Whether an open file's first bytes are those of a compressed file (a
// rotated log compressed by its rotation): its lines cannot be shown.
bool compressed(int fd);

}  // namespace zerith::archive
