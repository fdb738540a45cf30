// The keeper of the status record a running agent publishes as "status.json"
// (see status.h), and of the trigger file "update-now" through which a tray
// program or an administrator asks for an update at once. The run loop and the
// background updater share one publisher: each change, its encoding and the
// file's replacement happen under one lock, so every file written is one
// consistent record, and neither task ever waits or uses the network while it
// holds that lock. Kept apart from the agent so that the file's publication can
// be tested with nothing but a directory.
//
//   agent::StatusPublisher status("/srv/pelicor-agent/status", logger);
//   status.UpdateStatus([&](agent::StatusFile& record) { record.Running = true; });
//   if (status.ConsumeTrigger()) ...  // a forced cycle
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/status.h"
#include "base/log.h"

namespace agent {

class StatusPublisher {
 public:
  // Writes into `directory`, made with mode 0755 when missing; with an empty
  // directory nothing is written and no trigger is ever found.
  StatusPublisher(std::string directory, std::shared_ptr<base::Logger> log);
  StatusPublisher(const StatusPublisher&) = delete;
  StatusPublisher& operator=(const StatusPublisher&) = delete;

  // Changes the record and writes it to the status file, holding the lock
  // throughout. `change` must neither wait nor use the network. Failures to
  // write are logged at DEBUG and otherwise ignored: the file is a courtesy.
  void UpdateStatus(const std::function<void(StatusFile&)>& change);
  // Changes the record without writing it; the next UpdateStatus writes it.
  void AmendStatus(const std::function<void(StatusFile&)>& change);
  // A copy of the record as it is now.
  StatusFile Snapshot() const;

  // True when the trigger file "update-now" was in the directory as a regular
  // file; it is removed. One that cannot be removed counts once, and is
  // reported once, until a new file takes its place. For one thread only (the
  // run loop's).
  bool ConsumeTrigger();

 private:
  // Writes record_ to the status file; `held` is the caller's lock on mutex_.
  void publishStatus(const std::unique_lock<std::mutex>& held);

  std::string directory_;
  std::shared_ptr<base::Logger> log_;
  mutable std::mutex mutex_;
  StatusFile record_;  // guarded by mutex_
  // The trigger file last seen that could not be removed.
  struct StuckTrigger {
    dev_t device = 0;
    ino_t inode = 0;
    time_t seconds = 0;
    long nanoseconds = 0;
    friend bool operator==(const StuckTrigger&, const StuckTrigger&) = default;
  };
  std::optional<StuckTrigger> stuck_trigger_;
};

}  // namespace agent
