/*
 * Decodes members of a parsed JSON reply into typed targets. Parse rejects blank or malformed
 * text. Each Get finds its member through Member, which prefers an exact key, then checks the JSON
 * type before writing. A missing or null member succeeds and leaves the target as it was. A wrong
 * type returns an error naming the field and also leaves it untouched.
 */
#include "base/json.h"

#include <limits>

#include "base/strings.h"

namespace base::json {
namespace {

// Gives text such as: json: cannot unmarshal number into field "fqdn" of type string.
Error typeMismatch(const nlohmann::json& value, std::string_view key, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(value.type_name()) + " into field \"" +
               std::string(key) + "\" of type " + std::string(type));
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view text) {
  // Empty or whitespace-only text gets its own message, told apart from malformed text.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail("unexpected end of JSON input");
  }
  // With exceptions off, a failure comes back as a discarded value instead of a throw.
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded())
    return Fail("invalid JSON");
  return value;
}

const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object())
    return nullptr;
  // An exact key wins. Failing that, the first case-insensitive match in the object's iteration
  // order is taken.
  if (auto exact = object.find(key); exact != object.end())
    return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualsIgnoringCase(it.key(), key))
      return &it.value();
  }
  return nullptr;
}

Result<void> Get(const nlohmann::json& object, std::string_view key, std::string& out) {
  const nlohmann::json* value = Member(object, key);
  if (value == nullptr || value->is_null())
    return {};
  if (!value->is_string())
    return std::unexpected(typeMismatch(*value, key, "string"));
  out = value->get<std::string>();
  return {};
}

Result<void> Get(const nlohmann::json& object, std::string_view key, bool& out) {
  const nlohmann::json* value = Member(object, key);
  if (value == nullptr || value->is_null())
    return {};
  if (!value->is_boolean())
    return std::unexpected(typeMismatch(*value, key, "bool"));
  out = value->get<bool>();
  return {};
}

Result<void> Get(const nlohmann::json& object, std::string_view key, std::int64_t& out) {
  const nlohmann::json* value = Member(object, key);
  if (value == nullptr || value->is_null())
    return {};
  // An unsigned value past the largest int64 does not fit, rather than wrapping around.
  if (!value->is_number_integer() ||
      (value->is_number_unsigned() &&
       value->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
    return std::unexpected(typeMismatch(*value, key, "int64"));
  }
  // A float fails is_number_integer above. 9223372036854775807 passes, while one more is rejected
  // rather than wrapped.
  out = value->get<std::int64_t>();
  return {};
}

Result<void> Get(const nlohmann::json& object, std::string_view key, Time& out) {
  const nlohmann::json* value = Member(object, key);
  if (value == nullptr || value->is_null())
    return {};
  if (!value->is_string())
    return std::unexpected(typeMismatch(*value, key, "time"));
  // Text that is not RFC 3339 returns the parser's error through TRY before out is assigned.
  out = TRY(ParseRFC3339(value->get<std::string>()));
  return {};
}

}  // namespace base::json
