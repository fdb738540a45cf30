/*
 * Converts Time values, whole Unix seconds plus nanoseconds, to and from RFC 3339 and a default
 * UTC text. Every path runs through civilFromUnix, which turns seconds shifted by an offset into
 * calendar fields, while textOffset chooses that offset for formatting. Parsing checks each field,
 * builds UTC seconds and refuses years outside 0000 to 9999, so a parsed time formats to text that
 * parses back. Arithmetic keeps nanos normalised through FromUnix.
 */
#include "base/timetext.h"

#include <ctime>
#include <limits>

namespace base {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// The instants a text can name with its four-digit year: 0000-01-01T00:00:00Z up to
// 9999-12-31T23:59:59.999999999Z. Parsing keeps to them, so every parsed time formats
// to a text that parses back.
constexpr int kFirstYear = 0;
constexpr int kLastYear = 9999;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

// Division rounds toward zero, so a negative remainder is moved into the previous day: seconds =
// -1 gives day -1 and second 86399, that is 1969-12-31T23:59:59.
Civil civilFromUnix(std::int64_t seconds) {
  std::int64_t day_count = seconds / 86400;
  std::int64_t second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --day_count;
  }
  year_month_day date{sys_days{days{day_count}}};
  return Civil{int(date.year()),
               unsigned(date.month()),
               unsigned(date.day()),
               unsigned(second_of_day / 3600),
               unsigned(second_of_day / 60 % 60),
               unsigned(second_of_day % 60)};
}

// The local zone's offset from UTC, in seconds, at the given instant.
int localOffset(std::int64_t seconds) {
  std::time_t when = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr)
    return 0;
  return int(local.tm_gmtoff);
}

// The offset a text is written with: the local zone's, unless the local date would
// leave the years a text can hold, or the offset has seconds, which a text cannot
// write (a zone's local mean time before it took standard time has them); then
// UTC, which names the same instant.
int textOffset(std::int64_t seconds, Zone zone) {
  if (zone != Zone::local)
    return 0;
  int offset = localOffset(seconds);
  if (offset % 60 != 0)
    return 0;
  // The year is checked on the shifted date: at 9999-12-31T23:59:59Z an offset of +01:00 would
  // write year 10000.
  int year = civilFromUnix(seconds + offset).year;
  return year < kFirstYear || year > kLastYear ? 0 : offset;
}

// Writes the last two decimal digits; callers pass values below 100.
std::string twoDigits(unsigned value) {
  return std::string{char('0' + value / 10 % 10), char('0' + value % 10)};
}

std::string dateText(const Civil& c) {
  char year[16];
  std::snprintf(year, sizeof year, "%04d", c.year);
  return std::string(year) + "-" + twoDigits(c.month) + "-" + twoDigits(c.day);
}

std::string clockText(const Civil& c) {
  return twoDigits(c.hour) + ":" + twoDigits(c.minute) + ":" + twoDigits(c.second);
}

// An offset of 19800 seconds gives "+05:30" and -10800 gives "-03:00"; seconds beyond the minute
// are dropped, and textOffset has already turned such offsets into 0.
std::string offsetText(int offset) {
  if (offset == 0)
    return "Z";
  char sign = offset < 0 ? '-' : '+';
  int magnitude = offset < 0 ? -offset : offset;
  return sign + twoDigits(unsigned(magnitude / 3600)) + ":" +
         twoDigits(unsigned(magnitude / 60 % 60));
}

}  // namespace

Time Time::Now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return FromUnix(0, nanos);
}

// C++ division truncates, so a negative remainder borrows a second: FromUnix(0, -1) is {-1,
// 999999999}.
Time Time::FromUnix(std::int64_t seconds, std::int64_t nanos) {
  seconds += nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  return Time{seconds, std::int32_t(nanos)};
}

Duration operator-(const Time& a, const Time& b) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Computed in 128 bits because the nanosecond difference of two valid times can exceed int64;
  // the result is then clamped to the Duration range.
  __int128 difference =
      (__int128(a.unix_seconds) - b.unix_seconds) * kNanosPerSecond + (a.nanos - b.nanos);
  if (difference > kMax)
    return Duration{kMax};
  if (difference < kMin)
    return Duration{kMin};
  return Duration{std::int64_t(difference)};
}

Time operator+(const Time& t, Duration d) {
  std::int64_t count = d.count();
  // The duration splits into whole seconds and a remainder of the same sign, which FromUnix
  // normalises: 10 s plus -1 ns becomes FromUnix(10, -1), that is {9, 999999999}.
  return Time::FromUnix(t.unix_seconds + count / kNanosPerSecond,
                        std::int64_t(t.nanos) + count % kNanosPerSecond);
}

std::string FormatRFC3339(const Time& t, Precision precision, Zone zone) {
  int offset = textOffset(t.unix_seconds, zone);
  Civil c = civilFromUnix(t.unix_seconds + offset);
  std::string text = dateText(c) + "T" + clockText(c);
  // Milliseconds truncate rather than round: 999999999 ns writes .999.
  if (precision == Precision::milliseconds) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", t.nanos / 1'000'000);
    text += fraction;
  } else if (precision == Precision::nanoseconds_trimmed && t.nanos != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09d", t.nanos);
    std::string digits = fraction;
    // nanos is nonzero, so a nonzero digit stops the loop before the dot: 123456000 gives .123456.
    while (digits.back() == '0')
      digits.pop_back();
    text += digits;
  }
  return text + offsetText(offset);
}

Result<Time> ParseRFC3339(std::string_view text) {
  auto fail = [&] {
    return Fail("parsing time \"" + std::string(text) + "\": not RFC 3339", Code::invalid_argument);
  };
  std::size_t i = 0;
  // Reads exactly the given count of ASCII digits at i and advances i only on success; a sign, a
  // space or a short text fails.
  auto number = [&](std::size_t digits, int& out) {
    if (i + digits > text.size())
      return false;
    out = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      char c = text[i + k];
      if (c < '0' || c > '9')
        return false;
      out = out * 10 + (c - '0');
    }
    i += digits;
    return true;
  };
  auto literal = [&](char expected) {
    if (i >= text.size())
      return false;
    char c = text[i];
    if (c != expected && !(expected == 'T' && c == 't'))
      return false;
    ++i;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!number(4, year) || !literal('-') || !number(2, month) || !literal('-') || !number(2, day) ||
      !literal('T') || !number(2, hour) || !literal(':') || !number(2, minute) || !literal(':') ||
      !number(2, second)) {
    return fail();
  }
  year_month_day date{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                      std::chrono::day{unsigned(day)}};
  // ok() rejects month 13 and 29 February outside leap years; hour 24 and second 60 are refused
  // too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59)
    return fail();

  std::int64_t nanos = 0;
  if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
    ++i;
    std::size_t start = i;
    // Each digit is worth a tenth of the previous one; after nine digits scale is 0, so later
    // digits are read but add nothing.
    std::int64_t scale = 100'000'000;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      nanos += (text[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A separator without digits, as in 19.Z, fails.
    if (i == start)
      return fail();
  }
  int offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int sign = text[i] == '-' ? -1 : 1;
    ++i;
    int offset_hours, offset_minutes;
    if (!number(2, offset_hours) || !literal(':') || !number(2, offset_minutes))
      return fail();
    if (offset_hours > 23 || offset_minutes > 59)
      return fail();
    offset = sign * (offset_hours * 3600 + offset_minutes * 60);
  } else {
    return fail();
  }
  if (i != text.size())
    return fail();
  std::int64_t day_count = sys_days{date}.time_since_epoch().count();
  // The offset is subtracted: 19:19:19+02:00 gives 17:19:19 UTC.
  std::int64_t seconds = day_count * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The range is checked on the UTC date, since an offset can move a date written as year 0000 or
  // 9999 outside it: 0000-01-01T00:00:00+00:01 is in year -1.
  int utc_year = civilFromUnix(seconds).year;
  if (utc_year < kFirstYear || utc_year > kLastYear) {
    return Fail("parsing time \"" + std::string(text) + "\": year outside of range [0,9999]",
                Code::invalid_argument);
  }
  return Time::FromUnix(seconds, nanos);
}

// Ignores any zone and trims trailing zeros of the fraction, leaving none for whole seconds.
std::string FormatUTCDefault(const Time& t) {
  Civil c = civilFromUnix(t.unix_seconds);
  std::string text = dateText(c) + " " + clockText(c);
  if (t.nanos != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09d", t.nanos);
    std::string digits = fraction;
    while (digits.back() == '0')
      digits.pop_back();
    text += digits;
  }
  return text + " +0000 UTC";
}

std::string FormatDate(const Time& t, Zone zone) {
  int offset = textOffset(t.unix_seconds, zone);
  return dateText(civilFromUnix(t.unix_seconds + offset));
}

}  // namespace base
