// The status file: any record encodes to valid JSON whose texts read back as the
// record's own (a text that is not valid UTF-8 as valid UTF-8 with replacement
// characters), empty texts and zero update times left out, and whose times parse
// back to the record's, in whichever local zone the input picks.
#include <algorithm>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "agent/status.h"
#include "base/quote.h"
#include "fuzz.h"

namespace {

// A time a clock or a certificate can give, or now and then the zero time.
base::Time readTime(fuzz::Reader& input) {
  // One input byte in four (the values 0, 4, 8 and so on) gives the zero time, so checkTime
  // reaches both its left-out branch and its always-written branch with a zero time. The byte is
  // read in every case, so the reader's position does not depend on which branch is taken.
  if (input.Byte() % 4 == 0)
    return base::Time{};
  return fuzz::ReadTime(input);
}

// An optional member whose text is empty must be absent. Otherwise the member must be a JSON
// string. Valid UTF-8 must come back byte for byte. An invalid text only has to come back as valid
// UTF-8, because replacement characters change its bytes.
void checkText(const nlohmann::ordered_json& object, const char* key, const std::string& text,
               bool always) {
  auto member = object.find(key);
  if (text.empty() && !always) {
    FUZZ_REQUIRE(member == object.end());
    return;
  }
  FUZZ_REQUIRE(member != object.end() && member->is_string());
  const std::string& written = member->get_ref<const std::string&>();
  // InvalidUtf8At gives npos when the whole text is valid UTF-8.
  if (base::InvalidUtf8At(text) == std::string_view::npos)
    FUZZ_REQUIRE(written == text);
  else
    FUZZ_REQUIRE(base::InvalidUtf8At(written) == std::string_view::npos);
}

// A zero time in an optional member must be absent. A member that is always written must be
// present even for the zero time. Its text must parse back to exactly the record's time,
// nanoseconds included, so the encoder cannot drop any part of the fraction.
void checkTime(const nlohmann::ordered_json& object, const char* key, const base::Time& time,
               bool always) {
  auto member = object.find(key);
  if (time.IsZero() && !always) {
    FUZZ_REQUIRE(member == object.end());
    return;
  }
  FUZZ_REQUIRE(member != object.end() && member->is_string());
  auto parsed = base::ParseRFC3339(member->get<std::string>());
  FUZZ_REQUIRE(parsed && *parsed == time);
}

// Members appear in the record's order, whichever are left out.
void checkOrder(const nlohmann::ordered_json& object,
                std::initializer_list<std::string_view> keys) {
  // Each search starts just past the previous match. A key written out of order, or one that is
  // not listed, runs off the end and fails. For the list {a, b, c} and an object written b then a:
  // b matches at index 1, next moves to c, and the search for a fails. Keys that are left out are
  // simply skipped.
  auto next = keys.begin();
  for (const auto& [key, value] : object.items()) {
    next = std::find(next, keys.end(), key);
    FUZZ_REQUIRE(next != keys.end());
    ++next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader input(data, size);
  // The zone is picked before anything else, so every time check below runs under the local zone
  // the input chose.
  fuzz::UseZone(input.Byte());

  agent::StatusFile status;
  // Fields take their bytes in this fixed order: texts first, then times, then flags. Reordering
  // these loops would feed different bytes to each field, so every corpus file would describe a
  // different record.
  for (std::string* text :
       {&status.Identity, &status.Server, &status.Version, &status.FQDN, &status.ApexFQDN,
        &status.IPv4, &status.IPv6, &status.LastError, &status.Warning, &status.Update.Latest,
        &status.Update.State, &status.Update.Error}) {
    *text = input.Text();
  }
  for (base::Time* time : {&status.LastPush, &status.LastChange, &status.LastAttempt,
                           &status.CertNotAfter, &status.WrittenAt, &status.Update.CheckedAt,
                           &status.Update.AppliedAt, &status.Update.TrayUpdatedAt}) {
    *time = readTime(input);
  }
  status.Running = input.Flag();
  status.Update.Available = input.Flag();

  std::string encoded = agent::EncodeStatus(status);
  // The last byte must be the closing brace, so nothing, not even a newline, may follow the
  // object.
  FUZZ_REQUIRE(!encoded.empty() && encoded.back() == '}');
  // With exceptions off, invalid JSON yields a discarded value instead of throwing. That value is
  // not an object, so the next check rejects it.
  auto object = nlohmann::ordered_json::parse(encoded, nullptr, /*allow_exceptions=*/false);
  FUZZ_REQUIRE(object.is_object());

  // Identity, server, version and the five top-level times are written even when empty or zero.
  // The other top-level texts are left out when empty.
  checkText(object, "identity", status.Identity, true);
  checkText(object, "server", status.Server, true);
  checkText(object, "version", status.Version, true);
  checkText(object, "fqdn", status.FQDN, false);
  checkText(object, "apexFqdn", status.ApexFQDN, false);
  checkText(object, "ipv4", status.IPv4, false);
  checkText(object, "ipv6", status.IPv6, false);
  checkText(object, "lastError", status.LastError, false);
  checkText(object, "warning", status.Warning, false);
  checkTime(object, "lastPush", status.LastPush, true);
  checkTime(object, "lastChange", status.LastChange, true);
  checkTime(object, "lastAttempt", status.LastAttempt, true);
  checkTime(object, "certNotAfter", status.CertNotAfter, true);
  checkTime(object, "writtenAt", status.WrittenAt, true);
  // On a non-const ordered_json, operator[] inserts null for a missing key. Null never equals a
  // bool, so a missing "running" member fails here.
  FUZZ_REQUIRE(object["running"] == status.Running);

  // A missing "update" member would be inserted as null and then fail is_object.
  const nlohmann::ordered_json& update = object["update"];
  FUZZ_REQUIRE(update.is_object());
  checkText(update, "latest", status.Update.Latest, false);
  checkText(update, "state", status.Update.State, false);
  checkText(update, "error", status.Update.Error, false);
  // Unlike the top-level times, all three update times are optional.
  checkTime(update, "checkedAt", status.Update.CheckedAt, false);
  checkTime(update, "appliedAt", status.Update.AppliedAt, false);
  checkTime(update, "trayUpdatedAt", status.Update.TrayUpdatedAt, false);
  FUZZ_REQUIRE(update["available"] == status.Update.Available);

  // These lists name every key the encoder may write. Presence and values are checked above; this
  // call checks only relative order.
  checkOrder(object, {"identity", "server", "version", "fqdn", "apexFqdn", "ipv4", "ipv6",
                      "lastPush", "lastChange", "lastAttempt", "lastError", "warning",
                      "certNotAfter", "running", "writtenAt", "update"});
  checkOrder(update,
             {"checkedAt", "latest", "available", "state", "error", "appliedAt", "trayUpdatedAt"});
  return 0;
}
