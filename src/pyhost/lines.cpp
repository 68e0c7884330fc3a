// pyhost lines: character boundaries of UTF-8 bytes and the bounded line
// reader (lines.h).
#include "pyhost/lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

namespace pyhost {

namespace {

// Whether `c` begins a multi-byte sequence: then how many bytes follow it,
// and the range its second byte must lie in.
bool leads(unsigned char c, size_t& more, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    more = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    more = 2;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    more = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return false;
  }
  return true;
}

// The size of the well-formed sequence that starts at `p` (of `left`
// bytes), 0 when none does. As the strict decoder: no overlong forms, no
// surrogates, nothing past U+10FFFF.
size_t sequence_at(const unsigned char* p, size_t left) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t more;
  unsigned char lo, hi;
  if (!leads(c, more, lo, hi)) return 0;
  if (left <= more) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k <= more; ++k) {
    if ((p[k] & 0xc0) != 0x80) return 0;
  }
  return more + 1;
}

// The size of the longest start of a well-formed sequence at `p` (of
// `left` bytes) that is cut short, 0 when none is: the bytes the decoder
// replaces with one replacement character there.
size_t cut_short_at(const unsigned char* p, size_t left) {
  unsigned char c = p[0];
  size_t more;
  unsigned char lo, hi;
  if (!leads(c, more, lo, hi)) return 0;
  size_t got = 1;
  if (got < left && p[1] >= lo && p[1] <= hi) {
    ++got;
    while (got < more && got < left && (p[got] & 0xc0) == 0x80) ++got;
  }
  return got <= more ? got : 0;
}

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

bool utf8_valid(std::string_view text) {
  const unsigned char* p = bytes(text);
  const unsigned char* end = p + text.size();
  while (p < end) {
    // Eight ASCII bytes at a time, the common case.
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    size_t n = sequence_at(p, static_cast<size_t>(end - p));
    if (n == 0) return false;
    p += n;
  }
  return true;
}

size_t utf8_char_size(std::string_view text, size_t i) {
  if (i >= text.size()) return 0;
  size_t n = sequence_at(bytes(text) + i, text.size() - i);
  return n ? n : 1;
}

Utf8Char utf8_decode_at(std::string_view text, size_t i) {
  if (i >= text.size()) return {};
  const unsigned char* p = bytes(text) + i;
  size_t left = text.size() - i;
  size_t n = sequence_at(p, left);
  if (n == 0) {
    size_t short_by = cut_short_at(p, left);
    return {0xfffd, short_by ? short_by : 1};
  }
  if (n == 1) return {p[0], 1};
  char32_t code = p[0] & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) code = (code << 6) | (p[k] & 0x3f);
  return {code, n};
}

size_t utf8_char_start(std::string_view text, size_t i) {
  if (i >= text.size()) return i;
  // Only a sequence that starts at most three bytes back can hold byte i,
  // and at most one does.
  for (size_t back = 1; back <= 3 && back <= i; ++back) {
    size_t at = i - back;
    unsigned char c = bytes(text)[at];
    if (c < 0xc2) {
      if ((c & 0xc0) != 0x80) break;  // neither a lead nor a continuation
      continue;
    }
    if (sequence_at(bytes(text) + at, text.size() - at) > back) return at;
    break;
  }
  return i;
}

size_t utf8_cut(std::string_view text, size_t most) {
  if (most >= text.size()) return text.size();
  return utf8_char_start(text, most);
}

LineReader::LineReader(int fd, long long pos, long long end, bool growing)
    : fd_(fd), pos_(pos), scan_(pos), end_(end < 0 ? std::numeric_limits<long long>::max() : end),
      growing_(growing) {}

bool LineReader::fill(long long at) {
  buffer_.resize(1 << 16);
  ssize_t got;
  do {
    got = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(at));
  } while (got < 0 && errno == EINTR);
  buffer_.resize(got > 0 ? static_cast<size_t>(got) : 0);
  buffer_pos_ = at;
  return got > 0;
}

// The file's bytes [from, from + count), from the buffer when it holds them.
std::string LineReader::fetch(long long from, size_t count) {
  long long buffer_end = buffer_pos_ + static_cast<long long>(buffer_.size());
  if (from >= buffer_pos_ && from + static_cast<long long>(count) <= buffer_end) {
    return buffer_.substr(static_cast<size_t>(from - buffer_pos_), count);
  }
  std::string out(count, '\0');
  size_t done = 0;
  while (done < count) {
    ssize_t got = ::pread(fd_, out.data() + done, count - done,
                          static_cast<off_t>(from + static_cast<long long>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  out.resize(done);
  return out;
}

bool LineReader::next(Line* line, size_t keep) {
  if (pos_ >= end_) return false;
  bool newline = false;
  for (;;) {
    long long buffer_end = buffer_pos_ + static_cast<long long>(buffer_.size());
    if (scan_ < buffer_pos_ || scan_ >= buffer_end) {
      if (!fill(scan_)) break;
      buffer_end = buffer_pos_ + static_cast<long long>(buffer_.size());
    }
    const char* from = buffer_.data() + (scan_ - buffer_pos_);
    const void* found = std::memchr(from, '\n', static_cast<size_t>(buffer_end - scan_));
    if (found) {
      scan_ += static_cast<const char*>(found) - from;
      newline = true;
      break;
    }
    scan_ = buffer_end;
  }
  // The file ends here: a growing file's line is not one yet.
  if (!newline && (growing_ || scan_ == pos_)) return false;
  long long size = scan_ - pos_;
  if (line) {
    line->size = size;
    line->newline = newline;
    if (static_cast<unsigned long long>(size) <= keep) {
      line->text = fetch(pos_, static_cast<size_t>(size));
    } else {
      // Enough past the bound to see whether a character goes over it.
      long long most = std::min<long long>(size, static_cast<long long>(keep) + 3);
      line->text = fetch(pos_, static_cast<size_t>(most));
      line->text.resize(utf8_cut(line->text, keep));
    }
  }
  if (newline) ++scan_;
  pos_ = scan_;
  return true;
}

bool LineReader::last(Line* line, size_t keep) {
  bool growing = growing_;
  growing_ = false;
  bool got = next(line, keep);
  growing_ = growing;
  return got;
}

std::string digest_before(int fd, long long end) {
  if (end < 0) return {};
  long long from = std::max(0LL, end - kDigestSpan);
  char data[kDigestSpan];
  size_t want = static_cast<size_t>(end - from), done = 0;
  while (done < want) {
    ssize_t got = ::pread(fd, data + done, want - done, static_cast<off_t>(from + static_cast<long long>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    done += static_cast<size_t>(got);
  }
  return digest_of(std::string_view(data, want), end);
}

std::string digest_of(std::string_view before, long long end) {
  if (end < 0) return {};
  if (before.size() > static_cast<size_t>(kDigestSpan)) before.remove_prefix(before.size() - kDigestSpan);
  // FNV-1a: not a defence against anyone (the client only tells about
  // itself), a check that the bytes are the ones it was sent.
  uint64_t hash = 0xcbf29ce484222325ULL;
  auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (char byte : before) mix(static_cast<unsigned char>(byte));
  for (int shift = 0; shift < 64; shift += 8) mix(static_cast<unsigned char>(static_cast<uint64_t>(end) >> shift));
  static const char hex[] = "0123456789abcdef";
  std::string token(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) token[static_cast<size_t>(i)] = hex[hash & 0xf];
  return token;
}

}  // namespace pyhost
