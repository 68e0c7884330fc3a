// File identities in a run directory (identity.h).
#include "identity.h"
#include "pyhost/lines.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

namespace zerith::archive {
namespace {

// How long, and how many, files without a name are kept open after their
// last tail ended, by default: enough for a page to come back from a lost
// connection, not so long that deleted logs hold their disk space for long.
constexpr double kKeepSeconds = 300;
constexpr long long kKeepMost = 16;

std::string identity_of(int dirfd, const char* path, int flags, FileTimes* times, bool* regular = nullptr) {
  struct statx sx;
  if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return {};
  if (regular) *regular = S_ISREG(sx.stx_mode);
  std::string id = std::to_string(static_cast<unsigned long long>(makedev(sx.stx_dev_major, sx.stx_dev_minor))) +
                   ":" + std::to_string(static_cast<unsigned long long>(sx.stx_ino));
  bool born = (sx.stx_mask & STATX_BTIME) != 0;
  if (born) {
    id += ":" + std::to_string(static_cast<long long>(sx.stx_btime.tv_sec)) + "." +
          std::to_string(static_cast<unsigned>(sx.stx_btime.tv_nsec));
  }
  if (times) {
    times->born_known = born;
    times->born = {sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
    times->changed_known = (sx.stx_mask & STATX_MTIME) != 0;
    times->changed = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  }
  return id;
}

using Clock = std::chrono::steady_clock;

// The files the viewer holds open: those tails read now (known while
// someone holds them), and those kept after their last tail let go, each
// until its time. A thread of their own, started with the first kept file,
// sleeps until the next time is up and closes what is due: disk space of a
// deleted log is given back on time also when no client comes.
class HeldFiles {
 public:
  void add(const std::shared_ptr<HeldFile>& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    prune();
    live_.push_back(file);
  }

  void keep(std::shared_ptr<HeldFile> file) {
    std::lock_guard<std::mutex> lock(mutex_);
    prune();
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(keep_seconds_));
    kept_.emplace_back(std::move(file), until);
    while (static_cast<long long>(kept_.size()) > keep_most_) kept_.pop_front();
    if (!reaper_started_) {
      reaper_started_ = true;
      std::thread([this] { reap(); }).detach();
    }
    wake_.notify_one();
  }

  int reopen(const std::string& id, const std::string& scope) {
    std::lock_guard<std::mutex> lock(mutex_);
    prune();
    for (const auto& weak : live_) {
      if (auto file = weak.lock(); file && file->fd >= 0 && file->id == id && file->scope == scope) {
        return duplicate(file->fd);
      }
    }
    for (const auto& [file, until] : kept_) {
      if (file->id == id && file->scope == scope) return duplicate(file->fd);
    }
    return -1;
  }

  std::pair<double, long long> settings(double seconds, long long most) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::pair<double, long long> before{keep_seconds_, keep_most_};
    if (seconds >= 0) keep_seconds_ = seconds;
    if (most >= 0) keep_most_ = most;
    while (static_cast<long long>(kept_.size()) > keep_most_) kept_.pop_front();
    return before;
  }

 private:
  static int duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

  void prune() {
    live_.erase(std::remove_if(live_.begin(), live_.end(), [](const auto& weak) { return weak.expired(); }),
                live_.end());
    // Kept in the order they were let go; a shorter time set meanwhile may
    // make a later one due first.
    auto t = Clock::now();
    kept_.erase(std::remove_if(kept_.begin(), kept_.end(), [t](const auto& kept) { return kept.second <= t; }),
                kept_.end());
  }

  [[noreturn]] void reap() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      prune();
      if (kept_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto next = std::min_element(kept_.begin(), kept_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; })->second;
      wake_.wait_until(lock, next);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool reaper_started_ = false;
  double keep_seconds_ = kKeepSeconds;
  long long keep_most_ = kKeepMost;
  std::vector<std::weak_ptr<HeldFile>> live_;
  std::deque<std::pair<std::shared_ptr<HeldFile>, Clock::time_point>> kept_;
};

// Never destroyed: tails may let go of their files while the process
// exits, after the module's statics are gone, and the reaper thread uses it
// until the process ends.
HeldFiles& held() {
  static HeldFiles* files = new HeldFiles();
  return *files;
}

bool named_as_rotation(const std::string& name, const std::string& base) {
  return name.size() > base.size() + 1 && name.compare(0, base.size(), base) == 0 &&
         std::strchr(".-_", name[base.size()]) != nullptr;
}

}  // namespace

std::string identity(const pyhost::Beneath& root, const std::string& path, FileTimes* times) {
  pyhost::Reached at = root.look(path);
  if (!at) return {};
  std::string id = S_ISREG(at.st.st_mode) ? identity(at.fd, times) : std::string();
  ::close(at.fd);
  return id;
}

std::string identity(int fd, FileTimes* times) { return identity_of(fd, "", AT_EMPTY_PATH, times); }

bool born_of(const std::string& id, FileTime& born) {
  size_t second = id.find(':', id.find(':') + 1);
  if (second == std::string::npos) return false;
  const char* text = id.c_str() + second + 1;
  char* end = nullptr;
  long long sec = std::strtoll(text, &end, 10);
  if (end == text || *end != '.') return false;
  const char* frac = end + 1;
  long long nsec = std::strtoll(frac, &end, 10);
  if (end == frac || *end != '\0') return false;
  born = {sec, nsec};
  return true;
}

HeldFile::~HeldFile() {
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<HeldFile> hold(int fd, const std::string& scope) {
  auto file = std::make_shared<HeldFile>(fd, identity(fd), scope);
  held().add(file);
  return file;
}

void let_go(std::shared_ptr<HeldFile>& file) {
  if (!file) return;
  struct stat st;
  if (file->fd >= 0 && ::fstat(file->fd, &st) == 0 && st.st_nlink == 0) held().keep(std::move(file));
  file.reset();
}

std::pair<double, long long> keep_deleted(double seconds, long long most) {
  return held().settings(seconds, most);
}

namespace {

// The directory a name lies in, as the name gives it ("" for the directory
// itself).
std::string parent_of(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// The entries of the directory that `path` lies in, opened beneath the run
// directory and read once: each entry is looked at and opened through the
// directory's descriptor (fd()), none through a link.
class Listing {
 public:
  Listing(const pyhost::Beneath& root, const std::string& path) {
    pyhost::Reached dir = root.open_dir(parent_of(path));
    if (!dir) return;
    fd_ = dir.fd;
    int listed = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    listing_ = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!listing_ && listed >= 0) ::close(listed);
  }
  ~Listing() {
    if (listing_) ::closedir(listing_);
    if (fd_ >= 0) ::close(fd_);
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  bool ok() const { return listing_ != nullptr; }
  int fd() const { return fd_; }
  // The next entry, "." and ".." left out; none at the end.
  struct dirent* next() {
    while (struct dirent* entry = ::readdir(listing_)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return entry;
    }
    return nullptr;
  }

 private:
  int fd_ = -1;
  DIR* listing_ = nullptr;
};

// The file at `path` opened, when it is the file `id` at the moment it is
// open (its name may lead elsewhere a moment before or after); else -1.
// Nothing but a regular file is opened (see Beneath::open_file).
int open_if_identity(const pyhost::Beneath& root, const std::string& path, const std::string& id) {
  pyhost::Reached file = root.open_file(path);
  if (!file) return -1;
  if (identity(file.fd) == id) return file.fd;
  ::close(file.fd);
  return -1;
}

// The inode number an identity names ("DEV:INO..."), false when it names
// none (an identity this viewer never gave).
bool inode_of(const std::string& id, ino_t& inode) {
  size_t colon = id.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  const char* text = id.c_str() + colon + 1;
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long number = std::strtoull(text, &end, 10);
  if (errno != 0 || (*end != ':' && *end != '\0')) return false;
  inode = static_cast<ino_t>(number);
  return true;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The file `id` under another name in the directory of `path` (a rotated
// file keeps its identity under its new name; a link beside it is none of
// its names), opened; else -1. Only an entry of the id's inode is looked at
// closer. `changed`: whether the directory changed while it was read (an
// entry renamed meanwhile may have been passed over).
int open_beside(const pyhost::Beneath& root, const std::string& path, const std::string& id, ino_t inode,
                bool& changed) {
  changed = false;
  Listing listing(root, path);
  struct stat before, after;
  if (!listing.ok() || ::fstat(listing.fd(), &before) != 0) return -1;
  int fd = -1;
  while (struct dirent* entry = listing.next()) {
    if (entry->d_ino != inode) continue;
    fd = pyhost::open_entry(listing.fd(), entry->d_name);
    if (fd >= 0 && identity(fd) == id) break;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  changed = ::fstat(listing.fd(), &after) != 0 || !same_time(before.st_mtim, after.st_mtim) ||
            !same_time(before.st_ctim, after.st_ctim);
  return fd;
}

}  // namespace

int open_by_identity(const pyhost::Beneath& root, const std::string& path, const std::string& id,
                     const std::string& scope) {
  ino_t inode = 0;
  if (inode_of(id, inode)) {
    // A log may be renamed while it is looked for (logrotate's rename, then
    // the new file at the name): the name and the directory are looked at
    // again while the directory changes under the look, so that a file
    // passing from one name to another between two looks is still found.
    for (int look = 0; look < 3; ++look) {
      if (int fd = open_if_identity(root, path, id); fd >= 0) return fd;
      bool changed = false;
      int fd = open_beside(root, path, id, inode, changed);
      if (fd >= 0) return fd;
      if (!changed) {
        // Read whole while nothing moved in it; one more look at the name
        // for a file that came to it meanwhile.
        if (int at = open_if_identity(root, path, id); at >= 0) return at;
        break;
      }
    }
  }
  // No name leads to it any more: it may still be open here, for the same
  // directory (never a file another view opened).
  return held().reopen(id, scope);
}

int open_named_or_held(const pyhost::Beneath& root, const std::string& path, const std::string& id,
                       const std::string& scope) {
  if (int fd = open_if_identity(root, path, id); fd >= 0) return fd;
  return held().reopen(id, scope);
}

namespace {

// How a file is compressed, by its first bytes.
enum class Packing { none, gzip, other };

Packing packing(int fd) {
  unsigned char head[6] = {0};
  ssize_t got;
  do {
    got = ::pread(fd, head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 4) return Packing::none;
  static const unsigned char gzip[] = {0x1f, 0x8b}, bzip2[] = {'B', 'Z', 'h'},
                             xz[] = {0xfd, '7', 'z', 'X', 'Z', 0x00}, zstd[] = {0x28, 0xb5, 0x2f, 0xfd};
  auto starts = [&](const unsigned char* magic, size_t size) {
    return static_cast<size_t>(got) >= size && std::memcmp(head, magic, size) == 0;
  };
  if (starts(gzip, sizeof gzip)) return Packing::gzip;
  if (starts(bzip2, sizeof bzip2) || starts(xz, sizeof xz) || starts(zstd, sizeof zstd)) return Packing::other;
  return Packing::none;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// A rotation's place among the others, from the part of its name after
// the followed name and its separator.
struct Place {
  bool numbered = false;
  unsigned long number = 0;
  std::string rest;  // not numbered: the part itself
};

Place place_of(const std::string& name, const std::string& base) {
  std::string rest = name.substr(base.size() + 1);
  for (const char* packed : {".gz", ".bz2", ".xz", ".zst"}) {
    size_t size = std::strlen(packed);
    if (rest.size() > size && rest.compare(rest.size() - size, size, packed) == 0) {
      rest.resize(rest.size() - size);
      break;
    }
  }
  Place place;
  // A date has six digits or more; logrotate's, Python's and savelog's
  // numbers are small.
  if (!rest.empty() && rest.size() <= 5 && std::all_of(rest.begin(), rest.end(), digit)) {
    place.numbered = true;
    place.number = std::stoul(rest);
  } else {
    place.rest = std::move(rest);
  }
  return place;
}

// Texts with their runs of digits compared by value: <0, 0 or >0.
int natural_compare(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t i_end = i, j_end = j;
      while (i_end < a.size() && digit(a[i_end])) ++i_end;
      while (j_end < b.size() && digit(b[j_end])) ++j_end;
      size_t i_lead = i, j_lead = j;  // leading zeros say nothing of the value
      while (i_lead + 1 < i_end && a[i_lead] == '0') ++i_lead;
      while (j_lead + 1 < j_end && b[j_lead] == '0') ++j_lead;
      if (i_end - i_lead != j_end - j_lead) return i_end - i_lead < j_end - j_lead ? -1 : 1;
      if (int c = a.compare(i_lead, i_end - i_lead, b, j_lead, j_end - j_lead); c != 0) return c;
      i = i_end;
      j = j_end;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  return (a.size() - i) == (b.size() - j) ? 0 : (a.size() - i) < (b.size() - j) ? -1 : 1;
}

// Two rotations' places: <0 where `a` is the older, 0 where they are one
// place (a file and its compressed copy), >0 where it is the newer. Names
// of both kinds in one directory: the numbered ones are taken for newer.
int rotation_compare(const Place& a, const Place& b) {
  if (a.numbered != b.numbered) return a.numbered ? 1 : -1;
  if (a.numbered) return a.number == b.number ? 0 : a.number > b.number ? -1 : 1;
  return natural_compare(a.rest, b.rest);
}

// What a gzip file holds, inflated in order, member after member (gzip
// files may be members one after another: each goes on where the one
// before ended).
class Inflated {
 public:
  explicit Inflated(int fd) : fd_(fd), in_(1 << 16) {
    ok_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
  }
  ~Inflated() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflated(const Inflated&) = delete;
  Inflated& operator=(const Inflated&) = delete;

  // Up to `room` bytes (1 to 64 KiB) into `out`: how many, 0 at the end of
  // the last member, -1 where it cannot be told (cut short, as while it is
  // still being written; a broken stream).
  long long read(unsigned char* out, long long room) {
    if (!ok_) return -1;
    while (!ended_) {
      if (stream_.avail_in == 0 && more_input() <= 0) return -1;
      stream_.next_out = out;
      stream_.avail_out = static_cast<uInt>(room);
      int rc = inflate(&stream_, Z_NO_FLUSH);
      long long made = room - static_cast<long long>(stream_.avail_out);
      if (rc == Z_STREAM_END) {
        if (stream_.avail_in == 0 && more_input() <= 0) {
          ended_ = true;
        } else if (inflateReset(&stream_) != Z_OK) {
          return -1;
        }
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && stream_.avail_in == 0)) {
        return -1;
      }
      if (made > 0) return made;
    }
    return 0;
  }

 private:
  ssize_t more_input() {
    ssize_t got;
    do {
      got = ::pread(fd_, in_.data(), in_.size(), static_cast<off_t>(read_));
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
      read_ += got;
      stream_.next_in = in_.data();
      stream_.avail_in = static_cast<uInt>(got);
    }
    return got;
  }

  int fd_;
  z_stream stream_{};
  std::vector<unsigned char> in_;
  long long read_ = 0;
  bool ok_ = false;
  bool ended_ = false;
};

// Whether a gzip file holds, uncompressed, what a followed file held.
enum class Copy { same, other, unknown };

// The gzip file `gz` against tokens of a followed file's bytes before
// offsets (offset, token): inflated up to the furthest offset, no more.
// `same` when a token is that of its bytes; `other` when none is (its
// stream ends before an offset, or other bytes lie before it); `unknown`
// when it cannot be told (a file still being written, a broken stream).
// With `after`, once a token is found the same: how many bytes follow
// those, at most one (-1 where that cannot be told).
Copy gzip_holds(int gz, std::vector<std::pair<long long, std::string>> tokens,
                long long* after = nullptr) {
  if (tokens.empty()) return Copy::unknown;
  std::sort(tokens.begin(), tokens.end());
  Inflated stream(gz);
  std::vector<unsigned char> out(1 << 16);
  std::string window;  // the last bytes inflated, for the token
  long long inflated = 0;
  bool other = false;
  for (const auto& [offset, token] : tokens) {
    while (inflated < offset) {
      long long room = std::min<long long>(static_cast<long long>(out.size()), offset - inflated);
      long long made = stream.read(out.data(), room);
      if (made == 0) return Copy::other;  // it ends before the offsets still to come
      if (made < 0) return other ? Copy::other : Copy::unknown;
      inflated += made;
      const char* bytes = reinterpret_cast<const char*>(out.data());
      if (made >= pyhost::kDigestSpan) {
        window.assign(bytes + made - pyhost::kDigestSpan, pyhost::kDigestSpan);
      } else {
        window.append(bytes, static_cast<size_t>(made));
        if (window.size() > static_cast<size_t>(pyhost::kDigestSpan)) {
          window.erase(0, window.size() - pyhost::kDigestSpan);
        }
      }
    }
    if (pyhost::digest_of(window, inflated) == token) {
      if (after) *after = stream.read(out.data(), 1);
      return Copy::same;
    }
    other = true;
  }
  return Copy::other;
}

// What is known of a followed file's bytes as tokens for a gzip file that
// may be its copy: the client's, and, while the file is open here, one at
// the length the gzip file gives for what it holds (its last four bytes,
// that length modulo 2^32), where the file has that many bytes: a copy
// holds the file's bytes up to when it was made, whatever the job wrote
// into the file after.
std::vector<std::pair<long long, std::string>> tokens_for(int gz, const KnownBytes& known) {
  std::vector<std::pair<long long, std::string>> tokens;
  if (known.at > 0 && !known.digest.empty()) tokens.emplace_back(known.at, known.digest);
  struct stat packed, file;
  unsigned char tail[4];
  if (known.fd >= 0 && ::fstat(gz, &packed) == 0 && packed.st_size >= 18 && ::fstat(known.fd, &file) == 0 &&
      ::pread(gz, tail, sizeof tail, packed.st_size - 4) == 4) {
    long long size = static_cast<long long>(tail[0]) | static_cast<long long>(tail[1]) << 8 |
                     static_cast<long long>(tail[2]) << 16 | static_cast<long long>(tail[3]) << 24;
    if (size > 0 && size <= file.st_size) {
      std::string token = pyhost::digest_before(known.fd, size);
      if (!token.empty()) tokens.emplace_back(size, std::move(token));
    }
  }
  return tokens;
}

// The time a gzip file's header gives for its original's last change, in
// seconds; 0 where it gives none (`gzip -n`, a stream read from a pipe).
long long gzip_stamp(int fd) {
  unsigned char head[8];
  ssize_t got;
  do {
    got = ::pread(fd, head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof head) || head[0] != 0x1f || head[1] != 0x8b) return 0;
  return static_cast<long long>(head[4]) | static_cast<long long>(head[5]) << 8 |
         static_cast<long long>(head[6]) << 16 | static_cast<long long>(head[7]) << 24;
}

// When a rotation's lines were last written, as far as its times tell,
// against the followed file `before`: before that was born (so it is
// none of the files after it), after that last changed (one of them), or
// neither.
enum class Written { earlier, later, untold };

// Any time of a file is no earlier than its lines. Its own last change is
// its lines' where it is a plain file, or a copy that was given its
// original's time (the gzip and bzip2 programs keep it: it is then older
// than the copy's birth); a gzip header's stamp is its original's too, to
// the second. A copy made with a fresh time tells only when it was made,
// and equal times tell nothing.
Written written_when(int fd, const FileTimes& times, const FileTimes& before) {
  long long stamp = fd >= 0 ? gzip_stamp(fd) : 0;
  if (before.born_known) {
    if (times.changed_known && times.changed < before.born) return Written::earlier;
    if (stamp > 0 && stamp < before.born.first) return Written::earlier;
  }
  if (before.changed_known) {
    bool plain = fd >= 0 && packing(fd) == Packing::none;
    bool kept = plain || (times.born_known && times.changed < times.born);
    if (times.changed_known && kept && times.changed > before.changed) return Written::later;
    if (stamp > before.changed.first) return Written::later;
  }
  return Written::untold;
}

// One rotation, open, as copy_end tells of it.
CopyEnd copy_tells(int fd, const FileTimes& before, const KnownBytes& known) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || packing(fd) != Packing::gzip) {
    return CopyEnd::untold;
  }
  FileTimes times;
  identity(fd, &times);
  // A copy is born after its original.
  if (before.born_known && times.born_known && !(times.born > before.born)) return CopyEnd::untold;
  long long after = -1;
  if (gzip_holds(fd, {{known.at, known.digest}}, &after) != Copy::same || after < 0) {
    return CopyEnd::untold;
  }
  return after == 0 ? CopyEnd::ends : CopyEnd::goes_on;
}

}  // namespace

std::vector<Rotated> files_between(const pyhost::Beneath& root, const std::string& path, const std::string& before_id,
                                   const FileTimes& before, const std::string& now_id,
                                   const KnownBytes& known) {
  std::filesystem::path followed(path);
  std::string dir = followed.parent_path().string();
  std::string base = followed.filename().string();
  struct Found {
    Rotated file;
    std::string name;  // in the directory
    Place place;
    FileTimes times;
    Packing packed = Packing::other;  // one that cannot be opened cannot be read
    Written written = Written::untold;
  };
  std::vector<Found> found;
  Listing listing(root, path);
  if (!listing.ok()) return {};
  while (struct dirent* entry = listing.next()) {
    std::string name = entry->d_name;
    if (!named_as_rotation(name, base)) continue;
    FileTimes times;
    bool regular = false;
    std::string id = identity_of(listing.fd(), name.c_str(), AT_SYMLINK_NOFOLLOW, &times, &regular);
    if (id.empty() || !regular || id == now_id || !times.changed_known) continue;
    std::string candidate = dir.empty() ? name : dir + "/" + name;
    found.push_back({{candidate, id}, name, place_of(name, base), times});
  }
  // Oldest first; of one place, the plain file before its compressed copy
  // (being compressed, both are there for a while).
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    int order = rotation_compare(a.place, b.place);
    return order != 0 ? order < 0 : a.file.path < b.file.path;
  });
  auto from = [&found](size_t first) {
    std::vector<Rotated> out;
    for (size_t i = first; i < found.size(); ++i) out.push_back(found[i].file);
    return out;
  };
  // The file itself, still named as a rotation: what is newer came after
  // it. (Only a file held open here is taken by its identity: where no
  // birth time is kept, another file may have the inode of one gone.)
  if (known.fd >= 0) {
    for (size_t i = 0; i < found.size(); ++i) {
      if (found[i].file.id != before_id) continue;
      size_t first = i + 1;
      while (first < found.size() && rotation_compare(found[first].place, found[i].place) == 0) ++first;
      return from(first);
    }
  }
  // Gone from the names (deleted, or compressed: a copy is a new file):
  // the files written after it, where its times tell that.
  bool timed = before.changed_known || before.born_known;
  std::erase_if(found, [&](const Found& f) {
    if (f.file.id == before_id) return true;
    if (!timed) return false;
    bool later_born = f.times.born_known && before.born_known && f.times.born > before.born;
    return before.changed_known ? !(f.times.changed > before.changed &&
                                    (!f.times.born_known || !before.born_known || later_born))
                                : !later_born;
  });
  // Its compressed copy, if it is among them: looked for from the newest,
  // it lies before every file in between.
  for (Found& f : found) {
    int fd = pyhost::open_entry(listing.fd(), f.name.c_str());
    f.written = written_when(fd, f.times, before);
    if (fd < 0) continue;
    f.packed = packing(fd);
    ::close(fd);
  }
  // Lines written before it was born are none of those after it: the file
  // before it, compressed once it had come (logrotate's `compress` without
  // delaycompress), is a file born after it, its times kept.
  std::erase_if(found, [](const Found& f) { return f.written == Written::earlier; });
  size_t readable = found.size();  // the oldest file that can be read
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i].packed == Packing::none) {
      readable = i;
      break;
    }
  }
  size_t newest_unknown = found.size();
  for (size_t i = found.size(); i-- > 0;) {
    if (found[i].packed == Packing::none) continue;
    Copy copy = Copy::unknown;
    if (found[i].packed == Packing::gzip) {
      int fd = pyhost::open_entry(listing.fd(), found[i].name.c_str());
      if (fd >= 0) {
        copy = gzip_holds(fd, tokens_for(fd, known));
        ::close(fd);
      }
    }
    if (copy == Copy::same) return from(i + 1);
    if (copy == Copy::unknown && i < readable && newest_unknown == found.size()) newest_unknown = i;
  }
  if (!timed) return {};
  // Their place then rests on times: one whose times are a copy's own may
  // have had the name before it.
  for (Found& f : found) f.file.guessed = f.written != Written::later;
  // None told for sure: a compressed file older than every readable one
  // is taken for its copy, the newest of them (older rotations' copies
  // may be there too, made after it was).
  if (newest_unknown < found.size()) return from(newest_unknown + 1);
  return from(0);
}

CopyEnd copy_end(const pyhost::Beneath& root, const std::string& path, const FileTimes& before,
                 const KnownBytes& known) {
  if (known.at <= 0 || known.digest.empty()) return CopyEnd::untold;
  std::string base = std::filesystem::path(path).filename().string();
  Listing listing(root, path);
  if (!listing.ok()) return CopyEnd::untold;
  CopyEnd told = CopyEnd::untold;
  while (struct dirent* entry = listing.next()) {
    std::string name = entry->d_name;
    if (!named_as_rotation(name, base)) continue;
    int fd = pyhost::open_entry(listing.fd(), name.c_str());
    if (fd < 0) continue;
    told = copy_tells(fd, before, known);
    ::close(fd);
    if (told != CopyEnd::untold) break;
  }
  return told;
}

bool compressed(int fd) { return packing(fd) != Packing::none; }

}  // namespace zerith::archive
