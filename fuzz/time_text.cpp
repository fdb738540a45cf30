// RFC 3339 time texts: every time ParseRFC3339 accepts, and every time in the
// range a text can name, formats in each precision and zone to a text that
// parses back to that time (cut to the precision). The local zone is one of a
// few the input picks, odd offsets and summer time among them.
#include <stdlib.h>

#include <ctime>

#include "base/quote.h"
#include "base/timetext.h"
#include "fuzz.h"

namespace {

constexpr std::int64_t kFirstSecond = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kLastSecond = 253402300799;   // 9999-12-31T23:59:59Z

// POSIX zone rules, so that no time zone database is needed.
constexpr const char* kZones[] = {
    "UTC0",
    "<+0545>-5:45",
    "<-0330>3:30<-0230>,M3.2.0,M11.1.0",
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "<+14>-14",
    "<-12>12",
    "<LMT>-0:19:32",  // a local mean time, as zones have before their standard time
};

void useZone(unsigned char choice) {
  setenv("TZ", kZones[choice % std::size(kZones)], 1);
  tzset();
}

base::Time cut(base::Time t, base::Precision precision) {
  if (precision == base::Precision::seconds)
    t.nanos = 0;
  else if (precision == base::Precision::milliseconds)
    t.nanos -= t.nanos % 1'000'000;
  return t;
}

void checkRoundTrip(const base::Time& t) {
  for (auto precision : {base::Precision::seconds, base::Precision::milliseconds,
                         base::Precision::nanoseconds_trimmed}) {
    for (auto zone : {base::Zone::utc, base::Zone::local}) {
      std::string text = base::FormatRFC3339(t, precision, zone);
      auto parsed = base::ParseRFC3339(text);
      FUZZ_REQUIRE(parsed && *parsed == cut(t, precision));
    }
  }
  FUZZ_REQUIRE(base::FormatDate(t, base::Zone::utc) ==
               base::FormatRFC3339(t, base::Precision::seconds, base::Zone::utc).substr(0, 10));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader input(data, size);
  useZone(input.Byte());
  std::uint64_t seconds = input.Integer();
  std::uint64_t nanos = input.Integer();
  checkRoundTrip(base::Time::FromUnix(
      kFirstSecond + std::int64_t(seconds % std::uint64_t(kLastSecond - kFirstSecond + 1)),
      std::int64_t(nanos % 1'000'000'000)));

  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = base::ParseRFC3339(text);
  if (!parsed) {
    FUZZ_REQUIRE(parsed.error().code() == base::Code::invalid_argument);
    return 0;
  }
  FUZZ_REQUIRE(parsed->unix_seconds >= kFirstSecond && parsed->unix_seconds <= kLastSecond);
  FUZZ_REQUIRE(parsed->nanos >= 0 && parsed->nanos < 1'000'000'000);
  checkRoundTrip(*parsed);
  return 0;
}
