// Robot Framework time stamps into the text forms of the interpreter's
// date-time and time difference, without a round trip through the
// interpreter for the forms Robot writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zerith::robot_results {

// A point in time as the interpreter's date-time holds it: days since
// 0001-01-01 and microseconds into that day.
struct Stamp {
  int64_t days = 0;
  int64_t micros = 0;
};

// "20240102 10:01:02.345" (the legacy form: eight date digits, a blank, the
// time of day, a point and one to six fraction digits). Nothing for any other
// text, or for a date or time that does not exist: the caller then lets the
// interpreter's own parsing give its answer.
std::optional<Stamp> parse_legacy(std::string_view text);
// "2024-01-02T10:01:02.345678" (the current form), fraction optional.
std::optional<Stamp> parse_iso(std::string_view text);
// "62.345" seconds, to whole microseconds; nothing for other text, nor for
// a count of microseconds that 64 bits do not hold.
std::optional<int64_t> parse_elapsed(std::string_view text);

// The stamp moved by `micros`; nothing outside the years 1 to 9999.
std::optional<Stamp> shifted(Stamp stamp, int64_t micros);
// The microseconds from one stamp to another; nothing when they do not fit.
std::optional<int64_t> micros_between(Stamp from, Stamp to);

// str(datetime) and str(timedelta).
std::string datetime_text(Stamp stamp);
std::string timedelta_text(int64_t micros);

}  // namespace zerith::robot_results
