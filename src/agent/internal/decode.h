// Decoders of the platform's JSON replies to the agent. They are the agent's own
// business, not part of its interface; they sit here rather than inside
// agent.cpp so that the fuzz targets under fuzz/ can reach them.
//
//   nlohmann::json reply = TRY(agent::internal::decodeReply(response.body));
//   agent::Result result = TRY(agent::internal::decodeResult(reply));
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/platform_client.h"
#include "base/error.h"

namespace agent::internal {

// The body of a successful reply: a JSON object, or null for an empty record.
base::Result<nlohmann::json> decodeReply(std::string_view body);

// The reply to an update (POST "/v1/update").
base::Result<agent::Result> decodeResult(const nlohmann::json& reply);

// The published record (GET "/v1/status").
base::Result<RecordRef> decodeRecord(const nlohmann::json& reply);

}  // namespace agent::internal
