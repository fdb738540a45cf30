#include "agent/status.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cassert>
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "base/files.h"
#include "base/paths.h"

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

// Writes text to a new file of mode 0644. The status directory may be writable
// by others (a tray program creates the trigger there), so whatever has the
// name, a link to the configuration say, is replaced and never written through.
base::Result<void> writeFile(const std::string& path, std::string_view text) {
  base::UniqueFd file = TRY(base::CreateFresh(path, 0644));
  TRY(base::WriteAll(file.get(), text, path));
  return file.Close(path);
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

void Agent::updateStatus(const std::function<void(StatusFile&)>& change) {
  std::unique_lock lock(status_mutex_);
  change(status_);
  publishStatus(lock);
}

void Agent::publishStatus([[maybe_unused]] const std::unique_lock<std::mutex>& held) {
  assert(held.owns_lock() && held.mutex() == &status_mutex_);
  const std::string& directory = cfg_->StatusDir;
  if (directory.empty())
    return;
  if (auto made = base::MakeDirectories(directory, 0755); !made) {
    log_->Debug("status dir", {{"err", made.error()}});
    return;
  }
  status_.WrittenAt = base::Time::Now();
  std::string text = EncodeStatus(status_);
  // Readers see the old file or the new one whole, never a part.
  std::string temporary = base::JoinPath(directory, "status.json.tmp");
  if (auto written = writeFile(temporary, text); !written) {
    log_->Debug("status write", {{"err", written.error()}});
    return;
  }
  std::string target = base::JoinPath(directory, "status.json");
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    log_->Debug("status rename",
                {{"err", base::Error::Errno("rename " + temporary + " " + target, errno)}});
  }
}

bool Agent::consumeTrigger() {
  const std::string& directory = cfg_->StatusDir;
  if (directory.empty())
    return false;
  std::string trigger = base::JoinPath(directory, "update-now");
  // Only a file counts: a directory or a link of that name is no request.
  struct stat info {};
  if (::lstat(trigger.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return false;
  if (::unlink(trigger.c_str()) == 0 || errno == ENOENT)
    return true;
  // A trigger that cannot be removed counts once, and is reported once; a file
  // put there anew counts again.
  StuckTrigger stuck{info.st_dev, info.st_ino, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
  if (stuck_trigger_ == stuck)
    return false;
  stuck_trigger_ = stuck;
  log_->Warn("trigger file cannot be removed",
             {{"err", base::Error::Errno("remove " + trigger, errno)}});
  return true;
}

}  // namespace agent
