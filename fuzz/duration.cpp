// Durations: every text ParseDuration accepts formats to a canonical text that
// parses back to the same duration, and so does every duration at all.
#include "base/duration.h"
#include "base/quote.h"
#include "fuzz.h"

namespace {

void checkRoundTrip(base::Duration duration) {
  std::string text = base::FormatDuration(duration);
  auto parsed = base::ParseDuration(text);
  FUZZ_REQUIRE(parsed && *parsed == duration);
  FUZZ_REQUIRE(base::FormatDuration(*parsed) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader input(data, size);
  auto any = static_cast<std::int64_t>(input.Integer());
  checkRoundTrip(base::Duration(any));

  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = base::ParseDuration(text);
  if (parsed) {
    checkRoundTrip(*parsed);
  } else {
    // The message quotes the text, so it is printable whatever the text holds.
    FUZZ_REQUIRE(!base::HasNonPrintable(parsed.error().text()));
  }
  return 0;
}
