/*
 * Tests the time texts: formatting in each precision and zone with a parse back, parsing of
 * offsets and fractions, the exact error for malformed texts, round trips at the edges of the year
 * range in several zones, carrying and saturating arithmetic, and the default UTC text. LocalZone
 * sets TZ for each case, so local results do not depend on the machine's zone.
 */
#include "base/timetext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace base {
namespace {

using namespace std::chrono_literals;

// 2026-09-06T17:19:19Z
constexpr std::int64_t kSample = 1788715159;

// Sets the process's local zone for the life of the object (a POSIX TZ rule, so
// no zone database is needed).
class LocalZone {
 public:
  // A POSIX TZ rule gives the offset west of UTC, so "CET-2" is +02:00 and "XYZ+3" is -03:00;
  // tzset makes localtime_r use the new rule.
  explicit LocalZone(const char* rule) {
    if (const char* old = std::getenv("TZ"))
      saved_ = old;
    ::setenv("TZ", rule, 1);
    ::tzset();
  }
  // Puts back the saved TZ, or removes it when none was set, and calls tzset so later tests see
  // the previous zone.
  ~LocalZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(FormatRFC3339, WritesEachPrecisionAndZone) {
  struct Case {
    Time time;
    Precision precision;
    Zone zone;
    const char* tz;
    std::string want;
  };
  // IST-5:30 shifts 17:19:19Z to 22:49:19, and the LMT rule's offset of 19 minutes 32 seconds
  // cannot be written, so that case stays in UTC.
  const Case cases[] = {
      {Time::FromUnix(kSample), Precision::seconds, Zone::utc, "UTC0", "2026-09-06T17:19:19Z"},
      {Time::FromUnix(kSample, 42'000'000), Precision::milliseconds, Zone::utc, "UTC0",
       "2026-09-06T17:19:19.042Z"},
      {Time::FromUnix(kSample), Precision::milliseconds, Zone::utc, "UTC0",
       "2026-09-06T17:19:19.000Z"},
      {Time::FromUnix(kSample, 999'999'999), Precision::milliseconds, Zone::utc, "UTC0",
       "2026-09-06T17:19:19.999Z"},
      {Time::FromUnix(kSample, 123'456'000), Precision::nanoseconds_trimmed, Zone::utc, "UTC0",
       "2026-09-06T17:19:19.123456Z"},
      {Time::FromUnix(kSample, 1), Precision::nanoseconds_trimmed, Zone::utc, "UTC0",
       "2026-09-06T17:19:19.000000001Z"},
      {Time::FromUnix(kSample), Precision::nanoseconds_trimmed, Zone::utc, "UTC0",
       "2026-09-06T17:19:19Z"},
      {Time::FromUnix(kSample, 42'000'000), Precision::milliseconds, Zone::local, "CET-2",
       "2026-09-06T19:19:19.042+02:00"},
      {Time::FromUnix(kSample), Precision::seconds, Zone::local, "IST-5:30",
       "2026-09-06T22:49:19+05:30"},
      {Time::FromUnix(kSample), Precision::seconds, Zone::local, "XYZ+3",
       "2026-09-06T14:19:19-03:00"},
      {Time::FromUnix(kSample), Precision::seconds, Zone::local, "UTC0", "2026-09-06T17:19:19Z"},
      // An offset with seconds has no text of its own: the time is written in UTC.
      {Time::FromUnix(kSample), Precision::seconds, Zone::local, "LMT-0:19:32",
       "2026-09-06T17:19:19Z"},
      {Time::FromUnix(-1), Precision::seconds, Zone::utc, "UTC0", "1969-12-31T23:59:59Z"},
      {Time{}, Precision::seconds, Zone::utc, "UTC0", "0001-01-01T00:00:00Z"},
      {Time{}, Precision::nanoseconds_trimmed, Zone::utc, "UTC0", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    LocalZone zone(c.tz);
    EXPECT_EQ(FormatRFC3339(c.time, c.precision, c.zone), c.want);
    Result<Time> back = ParseRFC3339(c.want);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    // Milliseconds drop digits, so 999999999 ns parses back as 999000000 ns; the parse is only
    // required to succeed.
    if (c.precision != Precision::milliseconds) {
      EXPECT_EQ(*back, c.time);
    }
  }
}

TEST(ParseRFC3339, ReadsOffsetsAndFractions) {
  struct Case {
    std::string text;
    Time want;
  };
  // "12:49:19.5-04:30" adds 4 h 30 min to reach 17:19:19 UTC, and "2024-02-29" checks a leap day.
  const Case cases[] = {
      {"2026-09-06T17:19:19Z", Time::FromUnix(kSample)},
      {"2026-09-06T19:19:19.042+02:00", Time::FromUnix(kSample, 42'000'000)},
      {"2026-09-06T12:49:19.5-04:30", Time::FromUnix(kSample, 500'000'000)},
      {"2026-09-06T17:19:19.123456789Z", Time::FromUnix(kSample, 123'456'789)},
      {"0001-01-01T00:00:00Z", Time{}},
      {"1970-01-01T00:00:00Z", Time::FromUnix(0)},
      {"2024-02-29T00:00:00Z", Time::FromUnix(1709164800)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Time> got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(ParseRFC3339, RejectsOtherTexts) {
  // Each text fails the form or field checks, not the year range, so every error carries the same
  // "not RFC 3339" message: "+0200" lacks the colon and 2026-02-29 is no date.
  for (std::string text :
       {"", "2026-09-06", "2026-09-06 17:19:19Z", "2026-09-06T17:19:19", "2026-09-06T17:19:19.Z",
        "2026-09-06T17:19:19+0200", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
        "2026-09-06T24:00:00Z", "2026-09-06T17:60:00Z", "2026-09-06T17:19:19Zjunk",
        "26-09-06T17:19:19Z"}) {
    SCOPED_TRACE(text);
    Result<Time> got = ParseRFC3339(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "parsing time \"" + text + "\": not RFC 3339");
  }
}

TEST(RFC3339, EveryParsedTimeFormatsToATextThatParsesBack) {
  // The edges of the range: -00:01 at 0000-01-01T00:00 and -23:59 at 9999-12-31T00:00 still land
  // in the same UTC year.
  const char* texts[] = {
      "0000-01-01T00:00:00Z",           "0000-01-01T00:00:00-00:01", "0000-01-01T23:59:59+23:59",
      "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59+00:01", "9999-12-31T00:00:00-23:59",
      "2026-09-06T17:19:19.042+02:00",
  };
  // The zones push local dates past the range or carry offsets with seconds: with XYZ-14, +14:00,
  // 9999-12-31T23:59:59Z would be year 10000 locally, and both LMT rules have seconds, so these
  // are written in UTC.
  for (const char* tz : {"UTC0", "XYZ-14", "XYZ+12", "XYZ-0:30", "LMT-0:19:32", "LMT+0:00:01"}) {
    LocalZone zone(tz);
    for (const char* text : texts) {
      SCOPED_TRACE(std::string(tz) + " " + text);
      Result<Time> parsed = ParseRFC3339(text);
      ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
      for (Zone where : {Zone::utc, Zone::local}) {
        std::string formatted = FormatRFC3339(*parsed, Precision::nanoseconds_trimmed, where);
        Result<Time> back = ParseRFC3339(formatted);
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(*back, *parsed) << formatted;
        std::string date = FormatDate(*parsed, where);
        // FormatDate picks the same offset as FormatRFC3339, so its date is the first ten
        // characters.
        EXPECT_EQ(date, formatted.substr(0, 10));
      }
    }
  }
  // Instants outside the years a text can hold are refused, whatever their notation.
  for (std::string text : {"0000-01-01T00:00:00+00:01", "9999-12-31T23:59:59-00:01"}) {
    Result<Time> parsed = ParseRFC3339(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().text(),
              "parsing time \"" + text + "\": year outside of range [0,9999]");
  }
}

TEST(Time, ArithmeticCarriesAndSaturates) {
  // Adding -1 ns borrows a whole second.
  EXPECT_EQ(Time::FromUnix(10) + -1ns, (Time{9, 999'999'999}));
  EXPECT_EQ(Time::FromUnix(9, 999'999'999) + 1ns, Time::FromUnix(10));
  EXPECT_EQ(Time::FromUnix(0, -1), (Time{-1, 999'999'999}));
  EXPECT_EQ(Time::FromUnix(0, 2'500'000'000), (Time{2, 500'000'000}));
  EXPECT_EQ(Time::FromUnix(100, 1) - Time::FromUnix(40, 2), 60s - 1ns);
  EXPECT_EQ(Time::FromUnix(40) - Time::FromUnix(100), -60s);
  // About 6.39e19 ns separate the zero time and kSample, beyond the int64 maximum of about
  // 9.22e18.
  EXPECT_EQ(Time::FromUnix(kSample) - Time{}, Duration::max());
  EXPECT_EQ(Time{} - Time::FromUnix(kSample), Duration::min());
  EXPECT_LT(Time{}, Time::FromUnix(0));
  EXPECT_FALSE(Time::Now().IsZero());
}

TEST(FormatUTCDefault, WritesTheDefaultTextAndDate) {
  // XYZ+20 is 20 hours west of UTC: FormatUTCDefault ignores it, while FormatDate's local date for
  // 17:19:19Z falls on the previous day.
  LocalZone zone("XYZ+20");
  EXPECT_EQ(FormatUTCDefault(Time::FromUnix(1803895200)), "2027-03-01 10:00:00 +0000 UTC");
  EXPECT_EQ(FormatUTCDefault(Time::FromUnix(1803895200, 500'000'000)),
            "2027-03-01 10:00:00.5 +0000 UTC");
  EXPECT_EQ(FormatDate(Time::FromUnix(kSample), Zone::utc), "2026-09-06");
  EXPECT_EQ(FormatDate(Time::FromUnix(kSample), Zone::local), "2026-09-05");
}

}  // namespace
}  // namespace base
