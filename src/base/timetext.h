// Points in time with the range of certificates and the zero time of the
// platform's JSON (year 0001), and their RFC 3339 texts:
//
//   FormatRFC3339(t, Precision::milliseconds, Zone::local) -> 2026-09-06T19:19:19.042+02:00
//   FormatRFC3339(Time{}, Precision::seconds, Zone::utc)   -> 0001-01-01T00:00:00Z
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace base {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z; the default is the zero time 0001-01-01T00:00:00Z.
  std::int64_t unix_seconds = kZeroUnixSeconds;
  std::int32_t nanos = 0;  // 0 to 999,999,999

  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  static Time Now();
  static Time FromUnix(std::int64_t seconds, std::int64_t nanos = 0);
  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }

  friend auto operator<=>(const Time&, const Time&) = default;
  friend bool operator==(const Time&, const Time&) = default;
};

// Saturating arithmetic: results that do not fit hold the largest or smallest duration.
Duration operator-(const Time& a, const Time& b);
Time operator+(const Time& t, Duration d);

enum class Precision { seconds, milliseconds, nanoseconds_trimmed };
enum class Zone { utc, local };

std::string FormatRFC3339(const Time& t, Precision precision, Zone zone);
Result<Time> ParseRFC3339(std::string_view text);

// "2027-03-01 10:00:00 +0000 UTC": the default text of a UTC time.
std::string FormatUTCDefault(const Time& t);
// "2026-09-06" in the given zone.
std::string FormatDate(const Time& t, Zone zone);

}  // namespace base
