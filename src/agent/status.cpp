#include "agent/status.h"

#include <nlohmann/json.hpp>

namespace agent {
namespace {

using Json = nlohmann::ordered_json;

// The zero time has no zone of its own: it is always written as UTC.
std::string timeText(const base::Time& time, base::Zone zone) {
  return base::FormatRFC3339(time, base::Precision::nanoseconds_trimmed,
                             time.IsZero() ? base::Zone::utc : zone);
}

std::string clockTime(const base::Time& time) {
  return timeText(time, base::Zone::local);
}

void putText(Json& object, const char* key, const std::string& text) {
  if (!text.empty())
    object[key] = text;
}

void putClockTime(Json& object, const char* key, const base::Time& time) {
  if (!time.IsZero())
    object[key] = clockTime(time);
}

Json encodeUpdate(const UpdateStatus& update) {
  Json object = Json::object();
  putClockTime(object, "checkedAt", update.CheckedAt);
  putText(object, "latest", update.Latest);
  object["available"] = update.Available;
  putText(object, "state", update.State);
  putText(object, "error", update.Error);
  putClockTime(object, "appliedAt", update.AppliedAt);
  putClockTime(object, "trayUpdatedAt", update.TrayUpdatedAt);
  return object;
}

}  // namespace

std::string EncodeStatus(const StatusFile& status) {
  Json object;
  object["identity"] = status.Identity;
  object["server"] = status.Server;
  object["version"] = status.Version;
  putText(object, "fqdn", status.FQDN);
  putText(object, "apexFqdn", status.ApexFQDN);
  putText(object, "ipv4", status.IPv4);
  putText(object, "ipv6", status.IPv6);
  object["lastPush"] = clockTime(status.LastPush);
  object["lastChange"] = clockTime(status.LastChange);
  object["lastAttempt"] = clockTime(status.LastAttempt);
  putText(object, "lastError", status.LastError);
  putText(object, "warning", status.Warning);
  object["certNotAfter"] = timeText(status.CertNotAfter, base::Zone::utc);
  object["running"] = status.Running;
  object["writtenAt"] = clockTime(status.WrittenAt);
  object["update"] = encodeUpdate(status.Update);
  // Texts from outside (an error message, a platform notice) may hold invalid
  // UTF-8; it is replaced rather than failing the whole file.
  return object.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace agent
