// Unpacking a result archive: every member must land inside the target
// directory and the whole must stay under the size bound; whatever goes
// wrong, the archive is refused with one error type (BadArchive) and the
// target is left empty.
//
// A page of the archive index unpacks several archives while the event loop
// builds the readers of others, all needing the interpreter lock. The common
// archive (stored or deflated members, no encryption, no zip64) is therefore
// read and written here without the lock; anything else, and anything that
// goes wrong on the way, is left to zipfile, whose errors (and their texts)
// are the archive's account of what is wrong with it. Before either reads
// the listing, the members are counted here in the central directory itself,
// up to the bound: an end record may declare any count.
#include "archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace zerith::archive {
namespace {

constexpr long long kNoBound = std::numeric_limits<long long>::max();
constexpr Py_ssize_t kChunk = 1 << 20;

// A name that would leave the target: absolute (also as a Windows drive
// path), or climbing with "..". A colon elsewhere ("a:b") is harmless.
bool hostile_name(const std::string& name, const std::string& target) {
  bool drive = name.size() > 1 && std::isalpha(static_cast<unsigned char>(name[0])) &&
               name[1] == ':' && (name.size() == 2 || name[2] == '/' || name[2] == '\\');
  bool absolute = !name.empty() && (name[0] == '/' || name[0] == '\\' || drive);
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (end - start == 2 && name.compare(start, 2, "..") == 0) return true;
    start = end + 1;
  }
  if (absolute) return true;
  // "./" and the like name the target itself: legal (zipfile reads it), and
  // a directory entry for it has nothing to make.
  if (name.find_first_not_of("./") == std::string::npos) return false;
  return !pyhost::path_inside(target, target + "/" + name);
}

// The bound on what one archive may unpack to, read from the module's
// settings now: the smaller of UNPACK_RATIO times the archive's size and
// UNPACK_LIMIT; a setting of None sets no bound of its own.
long long unpack_bound(const pyhost::Globals& g, long long archive_size) {
  long long ratio = index_arg(g.get("UNPACK_RATIO", py::none()), "UNPACK_RATIO", kNoBound);
  long long limit = index_arg(g.get("UNPACK_LIMIT", py::none()), "UNPACK_LIMIT", kNoBound);
  long long by_ratio;
  if (ratio == kNoBound || __builtin_mul_overflow(ratio, archive_size, &by_ratio)) by_ratio = kNoBound;
  return std::min(by_ratio, limit);
}

// The checks of every member before anything is written: its name stays
// inside the target and the declared sizes stay under the bound.
void check_member(const pyhost::Globals& g, const std::string& archive, const std::string& target,
                  const std::string& name, long long member_size, long long& declared, long long bound);

[[noreturn]] void refuse(const pyhost::Globals& g, const std::string& message) {
  PyErr_SetObject(g["BadArchive"].ptr(), py::str(message).ptr());
  throw py::error_already_set();
}

// The bound on the number of members, read from the module's setting now
// (None: no bound): each member is a file to write, and later to remove.
long long member_bound(const pyhost::Globals& g) {
  return index_arg(g.get("UNPACK_MEMBERS", py::none()), "UNPACK_MEMBERS", kNoBound);
}

// Refuses an archive of more than `bound` members: `found` is what was
// counted of it (when the count stopped at bound + 1, "at least" that);
// `declared` what its end records say, when they say anything.
[[noreturn]] void too_many(const pyhost::Globals& g, const std::string& archive, unsigned long long found,
                           bool at_least, long long bound, const std::string& declared) {
  refuse(g, "refusing to unpack '" + archive + "': it holds more than " + std::to_string(bound) +
                " members, the limit (UNPACK_MEMBERS): " + (at_least ? "at least " : "") +
                std::to_string(found) + " entries found in its central directory" +
                (declared.empty() ? "" : " (" + declared + ")"));
}

// Refuses a listing of more than `bound` members.
void check_members(const pyhost::Globals& g, const std::string& archive, unsigned long long count,
                   long long bound) {
  if (count <= static_cast<unsigned long long>(std::max(bound, 0LL))) return;
  too_many(g, archive, count, false, bound, "");
}

// A member whose name is empty (also once cut at a NUL, as zipfile cuts
// it) names no file: the zip is damaged.
[[noreturn]] void empty_name(const pyhost::Globals& g, const std::string& archive) {
  refuse(g, "refusing to unpack '" + archive + "': it holds a member with an empty name");
}

[[noreturn]] void too_large(const pyhost::Globals& g, const std::string& archive, long long bound) {
  refuse(g, "refusing to unpack '" + archive + "': it unpacks to more than " +
                std::to_string(bound) +
                " bytes (the bound is UNPACK_RATIO times its size, at most UNPACK_LIMIT)");
}

// Copies one member, counting what it really holds against the bound.
void write_member(const pyhost::Globals& g, const py::object& zf, const py::object& info, const std::string& path,
                  long long& total, long long bound, const std::string& archive) {
  py::object source = zf.attr("open")(info);
  py::object sink = pyhost::builtin("open")(path, "wb");
  auto close_both = [&] {
    pyhost::ignoring_errors([&] { sink.attr("close")(); });
    pyhost::ignoring_errors([&] { source.attr("close")(); });
  };
  try {
    for (;;) {
      py::bytes chunk = source.attr("read")(kChunk);
      Py_ssize_t size = PyBytes_GET_SIZE(chunk.ptr());
      if (size == 0) break;
      total += size;
      if (total > bound) too_large(g, archive, bound);
      sink.attr("write")(chunk);
    }
  } catch (...) {
    close_both();
    throw;
  }
  sink.attr("close")();
  source.attr("close")();
}

void check_member(const pyhost::Globals& g, const std::string& archive, const std::string& target,
                  const std::string& name, long long member_size, long long& declared, long long bound) {
  if (name.empty()) empty_name(g, archive);
  if (hostile_name(name, target)) {
    refuse(g, "refusing to unpack '" + archive + "': member '" + name + "' would land outside '" +
                  target + "'");
  }
  if (member_size < 0 || __builtin_add_overflow(declared, member_size, &declared) ||
      declared > bound) {
    too_large(g, archive, bound);
  }
}

// ---------------------------------------------------------------------------
// The native reader of the common archive.

struct Member {
  std::string raw_name;  // as stored in the central directory
  std::string name;      // as zipfile names it (decoded, cut at a NUL)
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t packed = 0;
  uint64_t size = 0;
  uint64_t header = 0;  // the local header's offset in the file
};

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Reads exactly `size` bytes at `offset`; false on an error or a short file.
bool read_at(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

bool write_all(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// The end of central directory record (its 22 bytes and its offset), found
// after a comment of at most 64 KiB; false when there is none.
constexpr size_t kEnd = 22;
bool find_end(int fd, uint64_t file_size, unsigned char (&end)[kEnd], uint64_t& end_at) {
  if (file_size < kEnd) return false;
  size_t tail = static_cast<size_t>(std::min<uint64_t>(file_size, kEnd + 0xFFFF));
  std::vector<unsigned char> buffer(tail);
  if (!read_at(fd, buffer.data(), tail, file_size - tail)) return false;
  for (size_t at = tail - kEnd + 1; at-- > 0;) {
    if (le32(&buffer[at]) == 0x06054b50) {
      std::memcpy(end, &buffer[at], kEnd);
      end_at = file_size - tail + at;
      return true;
    }
  }
  return false;
}

// What the end records declare of the number of members, for a refusal's
// reason: nothing holds an archive to it (zipfile lists what its central
// directory holds, whatever the count says).
std::string declared_count(int fd, const unsigned char (&end)[kEnd], uint64_t end_at) {
  unsigned char locator[20], record[56];
  if (end_at >= 20 && read_at(fd, locator, sizeof locator, end_at - 20) && le32(locator) == 0x07064b50 &&
      end_at >= 20 + sizeof record && read_at(fd, record, sizeof record, end_at - 20 - sizeof record) &&
      le32(record) == 0x06064b50) {
    return "its zip64 end record declares " + std::to_string(le64(record + 32));
  }
  return "its end record declares " + std::to_string(le16(end + 10));
}

// Reads a file a window at a time, so that walking a central directory of
// any size holds one window.
class Window {
 public:
  Window(int fd, uint64_t file_size) : fd_(fd), file_size_(file_size), buffer_(kSize) {}
  // The `size` bytes at `offset` (size <= kSize / 2), or null when the file
  // ends before them or cannot be read.
  const unsigned char* at(uint64_t offset, size_t size) {
    if (offset > file_size_ || size > file_size_ - offset) return nullptr;
    if (offset < start_ || offset + size > start_ + held_) {
      start_ = offset;
      held_ = static_cast<size_t>(std::min<uint64_t>(kSize, file_size_ - offset));
      if (!read_at(fd_, buffer_.data(), held_, start_)) {
        held_ = 0;
        return nullptr;
      }
    }
    return &buffer_[offset - start_];
  }

 private:
  static constexpr size_t kSize = 1 << 20;
  int fd_;
  uint64_t file_size_;
  std::vector<unsigned char> buffer_;
  uint64_t start_ = 0;
  size_t held_ = 0;
};

// Counts the entries of a central directory of `size` bytes at `start`, as
// zipfile walks one (while the bytes walked are fewer than the size the
// end record gives, each entry read whole from what the file holds there),
// stopping at `stop` entries.
uint64_t count_entries(Window& window, uint64_t start, uint64_t size, uint64_t file_size, uint64_t stop) {
  uint64_t count = 0, walked = 0;
  uint64_t end = start + std::min(size, file_size - std::min(start, file_size));
  while (walked < size && count < stop) {
    uint64_t at = start + walked;
    if (at > end || end - at < 46) break;  // zipfile: "Truncated central directory"
    const unsigned char* entry = window.at(at, 46);
    if (!entry || le32(entry) != 0x02014b50) break;  // "Bad magic number ..."
    ++count;
    walked += 46 + static_cast<uint64_t>(le16(entry + 28)) + le16(entry + 30) + le16(entry + 32);
  }
  return count;
}

// The number of members of the archive open as `fd`, counted in its
// central directory up to `stop` (the bound plus one), never listed: a zip
// may declare any count (0xFFFF and no zip64 record, or a zip64 record that
// says 1) while its directory holds a million entries, which zipfile would
// list before anything could count them. Each place where a reader may look
// for the directory is walked (zipfile takes a zip64 record just before its
// locator, others where the locator points, the plain end record when there
// is no zip64 one), and the largest count is the archive's. Nothing when
// there is no end record (no reader takes such a file). Runs without the
// interpreter lock.
std::optional<uint64_t> count_members(int fd, uint64_t file_size, uint64_t stop, std::string& declared) {
  unsigned char end[kEnd];
  uint64_t end_at = 0;
  if (!find_end(fd, file_size, end, end_at)) return std::nullopt;
  declared = declared_count(fd, end, end_at);
  std::vector<std::pair<uint64_t, uint64_t>> places;  // (start, size)
  auto add = [&places](uint64_t start, uint64_t size) {
    std::pair<uint64_t, uint64_t> place{start, size};
    if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
  };
  // zipfile finds the directory just before the end record, whatever
  // offset it gives (data in front of the archive moves every offset).
  uint64_t size = le32(end + 12), offset = le32(end + 16);
  if (size <= end_at) add(end_at - size, size);
  add(offset, size);
  unsigned char locator[20], record[56];
  if (end_at >= 20 && read_at(fd, locator, sizeof locator, end_at - 20) && le32(locator) == 0x07064b50) {
    uint64_t before = end_at - 20;
    if (before >= sizeof record && read_at(fd, record, sizeof record, before - sizeof record) &&
        le32(record) == 0x06064b50) {
      uint64_t size64 = le64(record + 40);
      if (size64 <= before - sizeof record) add(before - sizeof record - size64, size64);
    }
    uint64_t record_at = le64(locator + 8);
    if (record_at < file_size && read_at(fd, record, sizeof record, record_at) && le32(record) == 0x06064b50) {
      uint64_t size64 = le64(record + 40), offset64 = le64(record + 48);
      add(offset64, size64);
      if (size64 <= record_at) add(record_at - size64, size64);
    }
  }
  Window window(fd, file_size);
  uint64_t most = 0;
  for (const auto& [start, walked] : places) {
    most = std::max(most, count_entries(window, start, walked, file_size, stop));
    if (most >= stop) break;
  }
  return most;
}

// The members as the central directory lists them, or nothing when the
// archive is not one this reader takes (then zipfile reads it). Runs without
// the interpreter lock.
std::optional<std::vector<Member>> read_directory(int fd, uint64_t file_size) {
  unsigned char end[kEnd];
  uint64_t end_at = 0;
  if (!find_end(fd, file_size, end, end_at)) return std::nullopt;
  uint16_t disk = le16(end + 4), directory_disk = le16(end + 6);
  uint16_t entries = le16(end + 10);
  uint64_t directory_size = le32(end + 12), directory_offset = le32(end + 16);
  // Zip64 and archives spanning disks are zipfile's.
  if (disk != 0 || directory_disk != 0 || entries == 0xFFFF || directory_size == 0xFFFFFFFF ||
      directory_offset == 0xFFFFFFFF) {
    return std::nullopt;
  }
  if (end_at >= 20) {
    unsigned char locator[4];
    if (read_at(fd, locator, 4, end_at - 20) && le32(locator) == 0x07064b50) return std::nullopt;
  }
  // Data in front of the archive moves every offset, as zipfile counts it.
  if (directory_size + directory_offset > end_at) return std::nullopt;
  uint64_t shift = end_at - directory_size - directory_offset;
  std::vector<unsigned char> directory(static_cast<size_t>(directory_size));
  if (!read_at(fd, directory.data(), directory.size(), directory_offset + shift)) return std::nullopt;

  std::vector<Member> members;
  size_t at = 0;
  while (at + 46 <= directory.size()) {
    const unsigned char* entry = &directory[at];
    if (le32(entry) != 0x02014b50) return std::nullopt;
    uint16_t flags = le16(entry + 8);
    Member m;
    m.method = le16(entry + 10);
    m.crc = le32(entry + 16);
    m.packed = le32(entry + 20);
    m.size = le32(entry + 24);
    size_t name_size = le16(entry + 28), extra_size = le16(entry + 30), comment_size = le16(entry + 32);
    m.header = le32(entry + 42);
    // Encrypted or patched members, other methods, zip64 sizes: zipfile's.
    if ((flags & 0x61) != 0 || (m.method != 0 && m.method != 8) || m.packed == 0xFFFFFFFF ||
        m.size == 0xFFFFFFFF || m.header == 0xFFFFFFFF) {
      return std::nullopt;
    }
    if (at + 46 + name_size + extra_size + comment_size > directory.size()) return std::nullopt;
    m.raw_name.assign(reinterpret_cast<const char*>(entry + 46), name_size);
    m.flags = flags;
    m.header += shift;
    members.push_back(std::move(m));
    at += 46 + name_size + extra_size + comment_size;
  }
  return members;
}

// Writes one member to `path`; false when anything is not as the directory
// says (zipfile then tells what). `total` counts what is really written.
bool write_native(int fd, const Member& m, const std::string& path, long long& total, long long bound) {
  unsigned char local[30];
  if (!read_at(fd, local, sizeof local, m.header) || le32(local) != 0x04034b50) return false;
  size_t name_size = le16(local + 26), extra_size = le16(local + 28);
  // zipfile decodes the local name by the local flags and compares texts.
  if (name_size != m.raw_name.size() || (le16(local + 6) & 0x800) != (m.flags & 0x800)) return false;
  std::string local_name(name_size, '\0');
  if (!read_at(fd, local_name.data(), name_size, m.header + 30) || local_name != m.raw_name) return false;
  uint64_t data = m.header + 30 + name_size + extra_size;
  if (m.method == 0 && m.packed != m.size) return false;

  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return false;
  // Each worker thread keeps its buffers: fresh ones would be fresh pages,
  // faulted in again for every member.
  constexpr size_t kBuffer = 256 * 1024;
  thread_local std::vector<unsigned char> in(kBuffer), produced(kBuffer);
  uint32_t crc = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
  uint64_t written = 0, left = m.packed;
  bool ok = true;
  z_stream z{};
  bool inflating = m.method == 8 && inflateInit2(&z, -MAX_WBITS) == Z_OK;
  if (m.method == 8 && !inflating) ok = false;
  int status = Z_OK;
  while (ok && left > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, kBuffer));
    if (!read_at(fd, in.data(), chunk, data + (m.packed - left))) {
      ok = false;
      break;
    }
    left -= chunk;
    if (m.method == 0) {
      written += chunk;
      total += static_cast<long long>(chunk);
      crc = static_cast<uint32_t>(::crc32(crc, in.data(), static_cast<uInt>(chunk)));
      ok = total <= bound && write_all(out, in.data(), chunk);
      continue;
    }
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(chunk);
    while (ok && z.avail_in > 0 && status != Z_STREAM_END) {
      z.next_out = produced.data();
      z.avail_out = static_cast<uInt>(produced.size());
      status = inflate(&z, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END) {
        ok = false;
        break;
      }
      size_t got = produced.size() - z.avail_out;
      written += got;
      total += static_cast<long long>(got);
      crc = static_cast<uint32_t>(::crc32(crc, produced.data(), static_cast<uInt>(got)));
      ok = written <= m.size && total <= bound && write_all(out, produced.data(), got);
      if (got == 0 && z.avail_in > 0 && status == Z_OK && z.avail_out != 0) ok = false;
    }
  }
  if (inflating) {
    // An empty member may hold an empty stream or none.
    if (status != Z_STREAM_END && !(m.packed <= 2 && m.size == 0 && written == 0)) ok = false;
    inflateEnd(&z);
  }
  if (::close(out) != 0) ok = false;
  return ok && written == m.size && crc == m.crc;
}

// Unpacks the archive natively: true when it was, false (target left to be
// cleared) when zipfile must. Refuses (BadArchive) what the checks refuse.
bool unpack_native(const pyhost::Globals& g, const std::string& archive, const std::string& target,
                   long long bound, long long member_limit, long long& declared) {
  int fd;
  std::optional<std::vector<Member>> listed;
  {
    py::gil_scoped_release unlocked;
    fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) listed = read_directory(fd, static_cast<uint64_t>(st.st_size));
    if (!listed) ::close(fd);
  }
  if (!listed) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::vector<Member>& members = *listed;
  check_members(g, archive, members.size(), member_limit);
  // Names as zipfile reads them: UTF-8 when flagged, else code page 437
  // (both read ASCII as ASCII), cut at a NUL.
  for (Member& m : members) {
    bool ascii = std::all_of(m.raw_name.begin(), m.raw_name.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      m.name = m.raw_name;
    } else {
      Py_ssize_t raw_size = static_cast<Py_ssize_t>(m.raw_name.size());
      PyObject* decoded = (m.flags & 0x800)
                              ? PyUnicode_DecodeUTF8(m.raw_name.data(), raw_size, nullptr)
                              : PyUnicode_Decode(m.raw_name.data(), raw_size, "cp437", nullptr);
      const char* utf8 = nullptr;
      Py_ssize_t size = 0;
      py::object text = decoded ? pyhost::own(decoded) : py::object();
      if (text) utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
      if (!utf8) {
        PyErr_Clear();
        return false;
      }
      m.name.assign(utf8, static_cast<size_t>(size));
    }
    m.name.resize(std::strlen(m.name.c_str()));
  }
  // The same checks as for any archive, in the same order; the paths are
  // looked at without the interpreter lock.
  size_t checked = 0;
  bool hostile = false;
  declared = 0;
  {
    py::gil_scoped_release unlocked;
    for (; checked < members.size(); ++checked) {
      const Member& m = members[checked];
      long long size = static_cast<long long>(m.size);
      hostile = m.name.empty() || hostile_name(m.name, target);
      if (hostile || __builtin_add_overflow(declared, size, &declared) || declared > bound) break;
    }
  }
  if (checked < members.size()) {
    long long none = 0;
    if (hostile) check_member(g, archive, target, members[checked].name, 0, none, bound);
    too_large(g, archive, bound);
  }
  py::gil_scoped_release unlocked;
  namespace fs = std::filesystem;
  long long total = 0;
  std::error_code ec;
  for (const Member& m : members) {
    fs::path path = fs::path(target) / m.name;
    if (!m.name.empty() && m.name.back() == '/') {
      fs::create_directories(path, ec);
      if (ec) return false;
      continue;
    }
    fs::create_directories(path.parent_path(), ec);
    if (ec || !write_native(fd, m, path.string(), total, bound)) return false;
  }
  return true;
}

// The refusals of archives of too many members, remembered for each file
// until it changes: counting stops at the bound, but a page that names the
// archive again need not count again. A few hundred are kept, the oldest
// forgotten first.
struct FileKey {
  unsigned long long dev, ino;
  long long size, mtime_ns;
  bool operator<(const FileKey& other) const {
    return std::tie(dev, ino, size, mtime_ns) < std::tie(other.dev, other.ino, other.size, other.mtime_ns);
  }
};
struct Crowded {
  unsigned long long found;  // at least this many entries
  std::string declared;
};
constexpr size_t kRemembered = 256;
std::mutex crowded_mutex;
std::map<FileKey, Crowded> crowded;
std::deque<FileKey> crowded_order;

FileKey file_key(const struct stat& st) {
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
          static_cast<long long>(st.st_size),
          static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

void remember_crowded(const FileKey& key, const Crowded& refusal) {
  std::lock_guard<std::mutex> hold(crowded_mutex);
  if (crowded.insert_or_assign(key, refusal).second) crowded_order.push_back(key);
  while (crowded_order.size() > kRemembered) {
    crowded.erase(crowded_order.front());
    crowded_order.pop_front();
  }
}

// Refuses again, at no cost, an unchanged archive that was refused for its
// members under a bound no larger than the present one.
void check_remembered(const pyhost::Globals& g, const std::string& archive, long long limit) {
  struct stat st;
  if (limit == kNoBound || ::stat(archive.c_str(), &st) != 0) return;
  std::optional<Crowded> known;
  {
    std::lock_guard<std::mutex> hold(crowded_mutex);
    auto found = crowded.find(file_key(st));
    if (found != crowded.end()) known = found->second;
  }
  if (known && known->found > static_cast<unsigned long long>(std::max(limit, 0LL))) {
    too_many(g, archive, known->found, true, limit, known->declared);
  }
}

// Counts the members in the central directory before either reader lists
// them, stopping at the bound: a listing of a million costs zipfile seconds
// and hundreds of MiB.
void check_counted_members(const pyhost::Globals& g, const std::string& archive, long long limit) {
  if (limit == kNoBound) return;
  uint64_t stop = static_cast<uint64_t>(std::max(limit, 0LL)) + 1;
  std::optional<uint64_t> count;
  std::string declared;
  FileKey key{};
  {
    py::gil_scoped_release unlocked;
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // said by the reader that opens it next
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      key = file_key(st);
      count = count_members(fd, static_cast<uint64_t>(st.st_size), stop, declared);
    }
    ::close(fd);
  }
  if (!count || *count < stop) return;
  remember_crowded(key, {*count, declared});
  too_many(g, archive, *count, true, limit, declared);
}

long long unpack_into(const pyhost::Globals& g, const py::object& file, const std::string& target) {
  std::string archive = path_text(file);
  long long size = g["os"].attr("stat")(file).attr("st_size").cast<long long>();
  long long bound = unpack_bound(g, size);
  long long member_limit = member_bound(g);
  check_counted_members(g, archive, member_limit);
  long long declared = 0;
  if (unpack_native(g, archive, target, bound, member_limit, declared)) return declared;
  clear_dir(target);
  py::object zf = g["zipfile"].attr("ZipFile")(file);
  try {
    py::list members = zf.attr("infolist")();
    check_members(g, archive, py::len(members), member_limit);
    // Names and declared sizes are checked before anything is written.
    declared = 0;
    for (auto info : members) {
      check_member(g, archive, target, py::str(info.attr("filename")),
                   index_arg(info.attr("file_size"), "file_size", 0), declared, bound);
    }
    namespace fs = std::filesystem;
    long long total = 0;
    for (auto item : members) {
      py::object info = py::reinterpret_borrow<py::object>(item);
      fs::path path = fs::path(target) / py::str(info.attr("filename")).cast<std::string>();
      if (py::bool_(info.attr("is_dir")())) {
        fs::create_directories(path);
        continue;
      }
      fs::create_directories(path.parent_path());
      write_member(g, zf, info, path.string(), total, bound, archive);
    }
  } catch (...) {
    pyhost::ignoring_errors([&] { zf.attr("close")(); });
    throw;
  }
  zf.attr("close")();
  return declared;
}

}  // namespace

long long unpack(const pyhost::Globals& g, const py::object& file, const std::string& target) {
  clear_dir(target);
  try {
    check_remembered(g, path_text(file), member_bound(g));
    return unpack_into(g, file, target);
  } catch (...) {
    py::error_already_set error = pyhost::as_python_error(std::current_exception());
    clear_dir(target);
    // Interrupts and exits are not the archive's fault: they go on as they are.
    if (!error.matches(PyExc_Exception)) throw error;
    py::object bad = g["BadArchive"];
    if (error.matches(bad)) throw error;
    std::string reason = py::str(error.value());
    std::string kind = py::str(error.type().attr("__name__"));
    py::object refused = bad("cannot unpack '" + path_text(file) + "': " + kind +
                             (reason.empty() ? "" : ": " + reason));
    PyException_SetCause(refused.ptr(), error.value().inc_ref().ptr());
    PyErr_SetObject(bad.ptr(), refused.ptr());
    throw py::error_already_set();
  }
}

}  // namespace zerith::archive
