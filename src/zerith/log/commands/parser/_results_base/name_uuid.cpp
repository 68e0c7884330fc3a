// MD5 (RFC 1321) and the version-3 UUID built on it (RFC 4122, section 4.3).
#include "name_uuid.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace zerith::results_base {

namespace {

// NAMESPACE_X500: 6ba7b814-9dad-11d1-80b4-00c04fd430c8.
constexpr unsigned char kNamespaceX500[16] = {0x6b, 0xa7, 0xb8, 0x14, 0x9d, 0xad, 0x11, 0xd1,
                                              0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// Rotation amount for each of the 64 steps of block(), read together with kSine at the same index.
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Additive constant for each of the 64 steps of block(), the per-step table of RFC 1321.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Callers pass c only from kShift, where every entry lies between 4 and 23, so neither shift
// reaches 32 bits.
uint32_t rotate(uint32_t x, uint32_t c) { return (x << c) | (x >> (32 - c)); }

// Compresses one 64-byte block at p into the running state h.
void block(std::array<uint32_t, 4>& h, const unsigned char* p) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // Words are read little-endian byte by byte, so the result does not depend on the host's byte
    // order.
    m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
           uint32_t(p[4 * i + 3]) << 24;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  // Four rounds of 16 steps each; every round has its own mixing function f and its own order g of
  // message words, e.g. i = 17 gives g = (85 + 1) % 16 = 6.
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t f, g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // Shifts the four registers one place; only b takes the newly mixed value.
    uint32_t next = d;
    d = c;
    c = b;
    b = b + rotate(a + f + kSine[i] + m[g], kShift[i]);
    a = next;
  }
  // The block's result is added to the state rather than replacing it, so each block depends on
  // all earlier ones.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

std::array<unsigned char, 16> md5(std::string_view data) {
  std::array<uint32_t, 4> h = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  // Length rounded down to whole blocks: 70 bytes gives 64 here and leaves 6 for the tail.
  size_t full = data.size() / 64 * 64;
  auto bytes = reinterpret_cast<const unsigned char*>(data.data());
  for (size_t i = 0; i < full; i += 64) block(h, bytes + i);
  // Holds the leftover bytes, the 0x80 marker and the 8-byte length; 128 bytes covers padding that
  // spills into a second block.
  unsigned char tail[128] = {};
  size_t rest = data.size() - full;
  std::memcpy(tail, bytes + full, rest);
  tail[rest] = 0x80;
  // Marker plus length need 9 bytes: 6 leftover bytes make 15 and fit one block, 55 make exactly
  // 64, and 60 make 69, which needs two.
  size_t tail_size = rest + 9 <= 64 ? 64 : 128;
  uint64_t bits = uint64_t(data.size()) * 8;
  // The message length in bits fills the last 8 bytes, least significant byte first.
  for (int i = 0; i < 8; ++i) tail[tail_size - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  for (size_t i = 0; i < tail_size; i += 64) block(h, tail + i);
  std::array<unsigned char, 16> out;
  // The digest is the four state words, each written little-endian.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>(h[i] >> (8 * j));
  return out;
}

}  // namespace

// The namespace's 16 bytes come before the name, as RFC 4122 prescribes for name-based ids.
std::string uuid3_x500(std::string_view name) {
  std::string input(reinterpret_cast<const char*>(kNamespaceX500), sizeof kNamespaceX500);
  input.append(name);
  auto digest = md5(input);
  // Sets the high nibble of byte 6 to 3 and the top two bits of byte 8 to binary 10.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x30);  // version 3
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give 8-4-4-4-12 digits: 32 hex digits plus 4 hyphens
    // fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(hex[digest[i] >> 4]);
    text.push_back(hex[digest[i] & 0x0f]);
  }
  return text;
}

}  // namespace zerith::results_base
