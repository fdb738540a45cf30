// Lenient decoding of the platform's JSON replies: member names match without
// regard to letter case (an exact match wins), unknown members are ignored, and
// a null or missing member leaves the target unchanged.
//
//   auto reply = TRY(json::Parse(body));
//   TRY(json::Get(reply, "fqdn", result.FQDN));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timetext.h"

namespace base::json {

// Parses one JSON value; an empty text is "unexpected end of JSON input".
Result<nlohmann::json> Parse(std::string_view text);

// The member of `object` named `key` (case-insensitively), or nullptr; nullptr
// too when `object` is not an object.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key);

Result<void> Get(const nlohmann::json& object, std::string_view key, std::string& out);
Result<void> Get(const nlohmann::json& object, std::string_view key, bool& out);
Result<void> Get(const nlohmann::json& object, std::string_view key, std::int64_t& out);
// RFC 3339 text.
Result<void> Get(const nlohmann::json& object, std::string_view key, Time& out);

}  // namespace base::json
