// The platform's JSON replies to the agent: an update's Result and the published
// record. Any body decodes or fails cleanly; what decodes holds texts that the
// status file and the log can write unchanged, and times that format and parse
// back.
#include <nlohmann/json.hpp>

#include "agent/internal/decode.h"
#include "base/quote.h"
#include "base/timetext.h"
#include "fuzz.h"

namespace {

bool isUtf8(const std::string& text) {
  return base::InvalidUtf8At(text) == std::string_view::npos;
}

void checkTime(const base::Time& t) {
  auto text = base::FormatRFC3339(t, base::Precision::nanoseconds_trimmed, base::Zone::utc);
  auto parsed = base::ParseRFC3339(text);
  FUZZ_REQUIRE(parsed && *parsed == t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto reply = agent::internal::decodeReply(body);
  if (!reply)
    return 0;
  FUZZ_REQUIRE(reply->is_object() || reply->is_null());

  if (auto result = agent::internal::decodeResult(*reply)) {
    for (const std::string* text : {&result->FQDN, &result->IPv4, &result->IPv6, &result->Observed,
                                    &result->Apex, &result->Warning}) {
      FUZZ_REQUIRE(isUtf8(*text));
    }
    // Encoded with the reply's own member names, the record decodes the same.
    nlohmann::json encoded = {{"fqdn", result->FQDN},       {"ipv4", result->IPv4},
                              {"ipv6", result->IPv6},       {"observed", result->Observed},
                              {"changed", result->Changed}, {"apex", result->Apex},
                              {"warning", result->Warning}};
    auto again = agent::internal::decodeResult(encoded);
    FUZZ_REQUIRE(again && again->FQDN == result->FQDN && again->IPv4 == result->IPv4 &&
                 again->IPv6 == result->IPv6 && again->Observed == result->Observed &&
                 again->Changed == result->Changed && again->Apex == result->Apex &&
                 again->Warning == result->Warning);
  }
  if (auto record = agent::internal::decodeRecord(*reply)) {
    FUZZ_REQUIRE(isUtf8(record->IPv4) && isUtf8(record->IPv6));
    checkTime(record->UpdatedAt);
    checkTime(record->ChangedAt);
  }
  return 0;
}
