// RFC 3339 time texts: every time ParseRFC3339 accepts, and every time in the
// range a text can name, formats in each precision and zone to a text that
// parses back to that time (cut to the precision). The local zone is one of a
// few the input picks, odd offsets and summer time among them.
#include "base/timetext.h"
#include "fuzz.h"

namespace {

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
  fuzz::UseZone(input.Byte());
  checkRoundTrip(fuzz::ReadTime(input));

  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = base::ParseRFC3339(text);
  if (!parsed) {
    FUZZ_REQUIRE(parsed.error().code() == base::Code::invalid_argument);
    return 0;
  }
  FUZZ_REQUIRE(parsed->unix_seconds >= fuzz::kFirstSecond &&
               parsed->unix_seconds <= fuzz::kLastSecond);
  FUZZ_REQUIRE(parsed->nanos >= 0 && parsed->nanos < 1'000'000'000);
  checkRoundTrip(*parsed);
  return 0;
}
