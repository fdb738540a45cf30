#include "agent/status_publisher.h"

#include <sys/stat.h>

#include <cassert>

#include "base/files.h"
#include "base/paths.h"

namespace agent {
namespace {

// Writes text to a new file of mode 0644. The status directory may be writable
// by others (a tray program creates the trigger there), so whatever has the
// name, a link to the configuration say, is replaced and never written through.
base::Result<void> writeFile(const std::string& path, std::string_view text) {
  base::UniqueFd file = TRY(base::CreateFresh(path, 0644));
  TRY(base::WriteAll(file.get(), text, path));
  return file.Close(path);
}

}  // namespace

StatusPublisher::StatusPublisher(std::string directory, std::shared_ptr<base::Logger> log)
    : directory_(std::move(directory)), log_(std::move(log)) {}

void StatusPublisher::UpdateStatus(const std::function<void(StatusFile&)>& change) {
  std::unique_lock lock(mutex_);
  change(record_);
  publishStatus(lock);
}

void StatusPublisher::AmendStatus(const std::function<void(StatusFile&)>& change) {
  std::lock_guard lock(mutex_);
  change(record_);
}

StatusFile StatusPublisher::Snapshot() const {
  std::lock_guard lock(mutex_);
  return record_;
}

void StatusPublisher::publishStatus([[maybe_unused]] const std::unique_lock<std::mutex>& held) {
  assert(held.owns_lock() && held.mutex() == &mutex_);
  if (directory_.empty())
    return;
  if (auto made = base::MakeDirectories(directory_, 0755); !made) {
    log_->Debug("status dir", {{"err", made.error()}});
    return;
  }
  record_.WrittenAt = base::Time::Now();
  std::string text = EncodeStatus(record_);
  // Readers see the old file or the new one whole, never a part.
  std::string temporary = base::JoinPath(directory_, "status.json.tmp");
  if (auto written = writeFile(temporary, text); !written) {
    log_->Debug("status write", {{"err", written.error()}});
    return;
  }
  if (auto renamed = base::Rename(temporary, base::JoinPath(directory_, "status.json")); !renamed)
    log_->Debug("status rename", {{"err", renamed.error()}});
}

bool StatusPublisher::ConsumeTrigger() {
  if (directory_.empty())
    return false;
  std::string trigger = base::JoinPath(directory_, "update-now");
  // Only a file counts: a directory or a link of that name is no request.
  struct stat info {};
  if (::lstat(trigger.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return false;
  base::Result<void> removed = base::Remove(trigger);
  if (removed)
    return true;
  // A trigger that cannot be removed counts once, and is reported once; a file
  // put there anew counts again.
  StuckTrigger stuck{info.st_dev, info.st_ino, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
  if (stuck_trigger_ == stuck)
    return false;
  stuck_trigger_ = stuck;
  log_->Warn("trigger file cannot be removed", {{"err", removed.error()}});
  return true;
}

}  // namespace agent
