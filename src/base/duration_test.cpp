/*
 * Table tests for ParseDuration and FormatDuration: accepted inputs with their exact nanosecond
 * values, rejected inputs with their exact messages and code, and canonical outputs that must
 * parse back to the same duration. kMax and kMin pin both ends of the signed 64-bit range.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr Duration kMax{std::numeric_limits<std::int64_t>::max()};
constexpr Duration kMin{std::numeric_limits<std::int64_t>::min()};

TEST(ParseDuration, AcceptsTheDurationSyntax) {
  struct Case {
    std::string text;
    Duration want;
  };
  // Several fraction cases carry more digits than 64 bits hold; parsing keeps what fits and drops
  // the rest, which still lands on 20min for the 0.333...h case and 6min for the 0.1000...h case.
  const Case cases[] = {
      {"0", 0s},
      {"-0", 0s},
      {"+0", 0s},
      {"0s", 0s},
      {"5s", 5s},
      {"30s", 30s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"-0s", 0s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 210min},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"90s", 90s},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns},
      {"0.3333333333333333333h", 20min},
      {"0.100000000000000000000h", 6min},
      {"9007199254740993ns", 9007199254740993ns},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-9223372036s854ms775us808ns", kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Duration> got = ParseDuration(c.text);
    // ASSERT stops at the first rejected case so the dereference below never reads a missing
    // value; the error text goes into the failure message.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseDuration, RejectsOtherTexts) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A malformed number or sign gives "invalid duration", digits without a following unit give
  // "missing unit", and an unrecognized suffix is quoted alone as an "unknown unit"; overflow of a
  // term or of the total also reports "invalid duration".
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {" 5s", "time: invalid duration \" 5s\""},
      {"3", "time: missing unit in duration \"3\""},
      {"300", "time: missing unit in duration \"300\""},
      {"5m3", "time: missing unit in duration \"5m3\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"5 s", "time: unknown unit \" s\" in duration \"5 s\""},
      {"5S", "time: unknown unit \"S\" in duration \"5S\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"9223372036854775807ns1ns", "time: invalid duration \"9223372036854775807ns1ns\""},
      // Two maximal terms must not wrap around to a small total.
      {"9223372036854775808ns9223372036854775808ns",
       "time: invalid duration \"9223372036854775808ns9223372036854775808ns\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Duration> got = ParseDuration(c.text);
    // On an unexpected success the parsed count is printed to show what was accepted.
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().text(), c.message);
    EXPECT_EQ(got.error().code(), Code::invalid_argument);
  }
}

TEST(FormatDuration, WritesTheCanonicalForm) {
  struct Case {
    Duration duration;
    std::string want;
  };
  // Below a second one unit is used with a fraction; from a second up, hours and minutes appear
  // only when nonzero but seconds always do, so kMax comes out as 2562047h47m16.854775807s.
  const Case cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {1us, "1\u00b5s"},
      {2200us, "2.2ms"},
      {1ms, "1ms"},
      {300ms, "300ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {3300ms, "3.3s"},
      {30s, "30s"},
      {90s, "1m30s"},
      {5min, "5m0s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {6h, "6h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-5min, "-5m0s"},
      {-1ns, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.duration), c.want);
    // Every canonical text must parse back to the duration it came from, including kMin, whose
    // magnitude exceeds kMax.
    Result<Duration> back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, c.duration);
  }
}

}  // namespace
}  // namespace base
