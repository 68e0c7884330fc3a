// pyhost lines: text cut at a character boundary, and files read line by
// line with each line kept to a bound, both by the bytes as they stand (a
// file's bytes, or a text's UTF-8). Every module that reads log lines or
// cuts a text to a size uses these, so that a cut and a size mean the same
// wherever a client meets them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pyhost {

// Characters as the interpreter's strict UTF-8 decoder takes them: a
// well-formed sequence is one character, and any other byte is one of its
// own (the decoder's replacement character stands for it).

// Whether every byte belongs to a well-formed sequence (the strict decoder
// takes the text).
bool utf8_valid(std::string_view text);
// The size in bytes of the character that starts at byte `i` (1 for a byte
// that starts no well-formed sequence).
size_t utf8_char_size(std::string_view text, size_t i);
// The first byte of the character that holds byte `i`.
size_t utf8_char_start(std::string_view text, size_t i);
// The character the interpreter's decoder reads at byte `i` with
// errors="replace", and how many bytes it stands for: a well-formed
// sequence; else the replacement character U+FFFD for the longest start of
// a well-formed sequence there (two or three bytes cut short), or for the
// one byte that starts none. Read from 0 on, these are the decoded text's
// characters, each with its bytes.
struct Utf8Char {
  char32_t code = 0;
  size_t size = 0;  // 0 at the end of `text`
};
Utf8Char utf8_decode_at(std::string_view text, size_t i);
// The size of the longest start of `text` of at most `most` bytes that does
// not end inside a character. The bytes after `most` must be in `text` as
// far as they belong to that character (three bytes suffice).
size_t utf8_cut(std::string_view text, size_t most);

// Reads a file forward from a byte offset, line by line, through one 64 KiB
// buffer; call it without the interpreter lock. A line ends at "\n". Of a
// longer line than asked for, only its first bytes are read into memory,
// cut at a character boundary, and its whole size is counted as it is
// passed over: a line costs at most the bytes kept of it, whatever its size.
// Lines are those that start before `end` (a line that starts there is read
// to its own end). In a `growing` file a line is one once its "\n" is
// written: until then next() gives none and goes on from where it had read
// when called again; otherwise the file's last bytes without "\n" are its
// last line.
class LineReader {
 public:
  struct Line {
    std::string text;      // the line's first bytes, without its "\n"
    long long size = 0;    // the whole line's size in bytes, without its "\n"
    bool newline = false;  // it ends in "\n"
    bool cut() const { return static_cast<long long>(text.size()) < size; }
  };

  // `end` < 0: no end but the file's.
  LineReader(int fd, long long pos, long long end, bool growing);

  // The next line into `line` when given, at most `keep` bytes of its text.
  // False when no line starts at pos(): the stretch ended, or (growing) the
  // line's "\n" is not written yet.
  bool next(Line* line, size_t keep);
  // As next(), the last bytes of a growing file counted as a line even
  // without "\n" (the file is done with).
  bool last(Line* line, size_t keep);
  // Where the next line starts.
  long long pos() const { return pos_; }
  // How far the file has been read.
  long long read_to() const { return scan_; }
  bool growing() const { return growing_; }

 private:
  bool fill(long long at);
  std::string fetch(long long from, size_t count);

  int fd_;
  long long pos_;
  long long scan_;  // the current line has no "\n" before this
  long long end_;
  bool growing_;
  std::string buffer_;  // the file's bytes from buffer_pos_ on
  long long buffer_pos_ = 0;
};

// A token for what a file holds just before byte `end`: its last
// kDigestSpan bytes before it (fewer at the file's start), and `end`
// itself. A reader that sent a client a file's lines up to `end` hands it
// the token; the client gives it back when it comes again, and the token
// made then tells whether the file still holds those bytes there (a file
// cut and written anew, or another file that took the old one's inode,
// gives another token). Empty when the file holds fewer than `end` bytes.
// Call it without the interpreter lock.
constexpr long long kDigestSpan = 4096;
std::string digest_before(int fd, long long end);
// The same token made of bytes at hand: `before` holds the bytes just
// before `end` (only its last kDigestSpan count).
std::string digest_of(std::string_view before, long long end);

}  // namespace pyhost
