// Robot Framework time stamps: parsing and the interpreter's text forms.
#include "times.h"

#include <cstdio>

namespace zerith::robot_results {
namespace {

// Turns Robot Framework time texts (the legacy "YYYYMMDD hh:mm:ss.f" form, the ISO form and
// elapsed seconds) into a Stamp of days since 0001-01-01 plus microseconds into the day, and
// writes stamps and microsecond spans back as str(datetime) and str(timedelta) would. Parsing
// checks each fixed position, then make rejects dates and times that do not exist and converts the
// civil date through days_from_civil. shifted and micros_between use checked 64-bit arithmetic and
// give nothing on overflow. civil_from_days is the inverse, used both for printing and for the
// year range check.
constexpr int64_t kMicrosPerDay = 86'400'000'000;
// Days from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr int64_t kEpochOrdinal = 719'162;

// Reads exactly `count` ASCII digits at `at` and leaves `out` untouched on failure; callers read
// at most four digits, so `value` cannot overflow.
bool digits(std::string_view text, size_t at, size_t count, int& out) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Only reached with a month from 1 to 12, because make tests the month range before it calls
  // this.
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
int64_t days_from_civil(int64_t y, int m, int d) {
  // Years are counted from March so that the leap day ends a year. For 1970-01-01: y=1969, era=4,
  // yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int& year, int& month, int& day) {
  // The inverse: shifts the count to start at 0000-03-01 and then finds the year of the era, the
  // day of the year and the month.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

std::optional<Stamp> make(int year, int month, int day, int hour, int minute, int second,
                          int micros) {
  // Digit fields are never negative and micros is below one million, so only upper bounds are
  // checked; a leap second of 60 is refused.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  Stamp stamp;
  // days_from_civil(1, 1, 1) is -719162, so 0001-01-01 becomes day 0.
  stamp.days = days_from_civil(year, month, day) + kEpochOrdinal;
  stamp.micros = ((hour * 60 + minute) * 60 + second) * int64_t{1'000'000} + micros;
  return stamp;
}

// A point and one to six digits, to the end of the text; an absent fraction
// is zero when `optional`.
bool fraction(std::string_view text, size_t at, bool optional, int& micros) {
  micros = 0;
  if (at == text.size()) return optional;
  // A bare point and more than six fraction digits are both refused, not rounded.
  if (text[at] != '.' || at + 1 == text.size() || text.size() - at - 1 > 6) return false;
  int scale = 100'000;
  // Each digit is scaled by its place, so ".345" gives 300000+40000+5000 = 345000.
  for (size_t i = at + 1; i < text.size(); ++i, scale /= 10) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    micros += (c - '0') * scale;
  }
  return true;
}

}  // namespace

std::optional<Stamp> parse_legacy(std::string_view text) {
  int year, month, day, hour, minute, second, micros;
  // Each digits call checks its own bounds; the length check comes before text[8] so that every
  // direct index stays inside the text. Here the fraction is required.
  if (!digits(text, 0, 4, year) || !digits(text, 4, 2, month) || !digits(text, 6, 2, day) ||
      text.size() < 17 || text[8] != ' ' || !digits(text, 9, 2, hour) || text[11] != ':' ||
      !digits(text, 12, 2, minute) || text[14] != ':' || !digits(text, 15, 2, second) ||
      !fraction(text, 17, false, micros)) {
    return std::nullopt;
  }
  return make(year, month, day, hour, minute, second, micros);
}

std::optional<Stamp> parse_iso(std::string_view text) {
  int year, month, day, hour, minute, second, micros;
  // No time zone suffix is accepted: fraction must run to the end of the text.
  if (text.size() < 19 || !digits(text, 0, 4, year) || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second) ||
      !fraction(text, 19, true, micros)) {
    return std::nullopt;
  }
  return make(year, month, day, hour, minute, second, micros);
}

std::optional<int64_t> parse_elapsed(std::string_view text) {
  size_t at = 0;
  int64_t seconds = 0;
  // Every step checked: a count of seconds beyond what 64 bits of
  // microseconds hold is unreadable, never a wrapped-around time.
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    if (__builtin_mul_overflow(seconds, int64_t{10}, &seconds) ||
        __builtin_add_overflow(seconds, int64_t{text[at++] - '0'}, &seconds)) {
      return std::nullopt;
    }
  }
  // No sign is accepted, and at least one digit must come before any fraction.
  if (at == 0) return std::nullopt;
  int micros = 0;
  if (!fraction(text, at, true, micros)) return std::nullopt;
  int64_t total = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1'000'000}, &total) ||
      __builtin_add_overflow(total, int64_t{micros}, &total)) {
    return std::nullopt;
  }
  return total;
}

std::optional<Stamp> shifted(Stamp stamp, int64_t micros) {
  int64_t total = 0;
  if (__builtin_add_overflow(stamp.micros, micros, &total)) return std::nullopt;
  // Floors toward the earlier day: one microsecond before midnight (-1) becomes day -1 at
  // 86399999999.
  int64_t days = total / kMicrosPerDay;
  total %= kMicrosPerDay;
  if (total < 0) {
    total += kMicrosPerDay;
    --days;
  }
  Stamp out{0, total};
  if (__builtin_add_overflow(stamp.days, days, &out.days)) return std::nullopt;
  int year, month, day;
  civil_from_days(out.days - kEpochOrdinal, year, month, day);
  // The bound is checked on the civil year, which keeps datetime_text within four-digit years.
  if (year < 1 || year > 9999) return std::nullopt;
  return out;
}

std::optional<int64_t> micros_between(Stamp from, Stamp to) {
  int64_t days = 0, micros = 0, total = 0;
  if (__builtin_sub_overflow(to.days, from.days, &days) ||
      __builtin_mul_overflow(days, kMicrosPerDay, &micros) ||
      __builtin_add_overflow(micros, to.micros - from.micros, &total)) {
    return std::nullopt;
  }
  return total;
}

std::string datetime_text(Stamp stamp) {
  int year, month, day;
  civil_from_days(stamp.days - kEpochOrdinal, year, month, day);
  int64_t seconds = stamp.micros / 1'000'000;
  int micros = static_cast<int>(stamp.micros % 1'000'000);
  char out[40];
  int n = std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day,
                        static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                        static_cast<int>(seconds % 60));
  // The fraction is written only when it is non-zero, as str(datetime) writes it.
  if (micros) n += std::snprintf(out + n, sizeof out - n, ".%06d", micros);
  return std::string(out, static_cast<size_t>(n));
}

std::string timedelta_text(int64_t micros) {
  // Floor division: a negative difference is a negative day count and a
  // positive remainder, as the interpreter writes it.
  int64_t days = micros / kMicrosPerDay;
  int64_t rest = micros % kMicrosPerDay;
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  std::string out;
  if (days) {
    // Example: -1 microsecond gives days -1 and rest 86399999999, printed as "-1 day,
    // 23:59:59.999999".
    out = std::to_string(days) + (days == 1 || days == -1 ? " day, " : " days, ");
  }
  int64_t seconds = rest / 1'000'000;
  int fraction_micros = static_cast<int>(rest % 1'000'000);
  char clock[32];
  // Hours are not zero-padded, unlike minutes and seconds.
  int n = std::snprintf(clock, sizeof clock, "%d:%02d:%02d", static_cast<int>(seconds / 3600),
                        static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  if (fraction_micros) n += std::snprintf(clock + n, sizeof clock - n, ".%06d", fraction_micros);
  out.append(clock, static_cast<size_t>(n));
  return out;
}

}  // namespace zerith::robot_results
