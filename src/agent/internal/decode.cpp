/*
 * Turns the platform's reply bodies into the agent's structs. decodeReply parses the body and
 * checks its shape, and decodeResult or decodeRecord then copy named fields out of the parsed
 * value.
 */
#include "agent/internal/decode.h"

#include "base/json.h"

namespace agent::internal {

base::Result<nlohmann::json> decodeReply(std::string_view body) {
  nlohmann::json reply = TRY(base::json::Parse(body));
  // Null passes as an empty record; an array, string, number or boolean is refused.
  if (!reply.is_object() && !reply.is_null()) {
    return base::Fail("json: cannot unmarshal " + std::string(reply.type_name()) +
                      " into a record");
  }
  return reply;
}

base::Result<agent::Result> decodeResult(const nlohmann::json& reply) {
  agent::Result result;
  // Each TRY returns the first field's failure, leaving the later fields unread.
  TRY(base::json::Get(reply, "fqdn", result.FQDN));
  TRY(base::json::Get(reply, "ipv4", result.IPv4));
  TRY(base::json::Get(reply, "ipv6", result.IPv6));
  TRY(base::json::Get(reply, "observed", result.Observed));
  TRY(base::json::Get(reply, "changed", result.Changed));
  TRY(base::json::Get(reply, "apex", result.Apex));
  TRY(base::json::Get(reply, "warning", result.Warning));
  return result;
}

base::Result<RecordRef> decodeRecord(const nlohmann::json& reply) {
  RecordRef record;
  TRY(base::json::Get(reply, "ipv4", record.IPv4));
  TRY(base::json::Get(reply, "ipv6", record.IPv6));
  TRY(base::json::Get(reply, "updatedAt", record.UpdatedAt));
  TRY(base::json::Get(reply, "changedAt", record.ChangedAt));
  return record;
}

}  // namespace agent::internal
