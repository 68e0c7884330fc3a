// File identities in a run directory (identity.h).
#include "identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

std::string identity_of(int dirfd, const char* path, int flags, FileTimes* times) {
  struct statx sx;
  if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return {};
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

std::string identity(const std::string& path, FileTimes* times) {
  return identity_of(AT_FDCWD, path.c_str(), 0, times);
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

int open_by_identity(const std::string& path, const std::string& id, const std::string& scope) {
  std::string source = path;
  if (identity(source) != id) {
    // Beside it: a rotated file keeps its identity under its new name.
    source.clear();
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (dir.empty()) dir = ".";
    if (DIR* listing = ::opendir(dir.c_str())) {
      while (struct dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string candidate = dir + "/" + name;
        struct stat st;
        if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (identity_of(AT_FDCWD, candidate.c_str(), AT_SYMLINK_NOFOLLOW, nullptr) == id) {
          source = candidate;
          break;
        }
      }
      ::closedir(listing);
    }
  }
  if (!source.empty()) {
    int fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && identity(fd) == id) return fd;
    if (fd >= 0) ::close(fd);
  }
  // No name leads to it any more: it may still be open here, for the same
  // directory (never a file another view opened).
  return held().reopen(id, scope);
}

std::vector<Rotated> files_between(const std::string& path, const std::string& before_id,
                                   const FileTimes& before, const std::string& now_id) {
  std::filesystem::path followed(path);
  std::string dir = followed.parent_path().string();
  if (dir.empty()) dir = ".";
  std::string base = followed.filename().string();
  // A file written after the one before stopped being written (its last
  // change: a compressed copy keeps it), and born after it where births are
  // known; or, of a file that is gone, born after it.
  bool by_change = before.changed_known;
  if (!by_change && !before.born_known) return {};
  std::vector<std::pair<FileTime, Rotated>> found;
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return {};
  while (struct dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (!named_as_rotation(name, base)) continue;
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    FileTimes times;
    std::string id = identity_of(AT_FDCWD, candidate.c_str(), AT_SYMLINK_NOFOLLOW, &times);
    if (id.empty() || id == before_id || id == now_id || !times.changed_known) continue;
    bool later_born = times.born_known && before.born_known && times.born > before.born;
    bool between = by_change ? times.changed > before.changed &&
                                   (!times.born_known || !before.born_known || later_born)
                             : later_born;
    if (between) found.push_back({times.changed, {candidate, id}});
  }
  ::closedir(listing);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Rotated> out;
  for (auto& [when, file] : found) out.push_back(std::move(file));
  return out;
}

bool compressed(int fd) {
  unsigned char head[6] = {0};
  ssize_t got;
  do {
    got = ::pread(fd, head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 4) return false;
  static const unsigned char gzip[] = {0x1f, 0x8b}, bzip2[] = {'B', 'Z', 'h'},
                             xz[] = {0xfd, '7', 'z', 'X', 'Z', 0x00}, zstd[] = {0x28, 0xb5, 0x2f, 0xfd};
  auto starts = [&](const unsigned char* magic, size_t size) {
    return static_cast<size_t>(got) >= size && std::memcmp(head, magic, size) == 0;
  };
  return starts(gzip, sizeof gzip) || starts(bzip2, sizeof bzip2) || starts(xz, sizeof xz) ||
         starts(zstd, sizeof zstd);
}

}  // namespace zerith::archive
