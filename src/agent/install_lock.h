// The lock of the executables directory. Every process that puts executables
// there (the update command, the service's own updater, the install command)
// holds it throughout, so that one replacement never meets another halfway.
// It is the file "update.lock" in the directory, made by root with mode 0600:
// a user who may read the directory cannot open it, and so cannot hold it to
// block the updates. The file also records the release the last update
// installed, so that an updater that waited can tell whether its release is
// still newer than what is there now.
//
//   agent::InstallLock lock = TRY(agent::InstallLock::Acquire(ctx, "/srv/pelicor-agent/bin"));
//   if (lock.Installed(agent_path) newer than the release) ...  // another updater won
//   ... swap the executable ...
//   lock.RecordInstalled("v1.3.0", agent_path);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "release/release.h"

namespace agent {

class InstallLock {
 public:
  // Opens the lock file in `directory` (creating it, never through a link; one
  // owned by another user is refused) and waits for the lock until ctx ends.
  static base::Result<InstallLock> Acquire(const base::Context& ctx, const std::string& directory);

  // The version recorded by the last installation, when `executable` is still
  // the file that installation put in place; none otherwise (nothing recorded,
  // or the file was replaced by other means since).
  std::optional<release::Version> Installed(const std::string& executable) const;
  // Records `version` as the one now at `executable`. Best effort: the record
  // only serves to tell a late updater that it lost the race.
  void RecordInstalled(std::string_view version, const std::string& executable);

 private:
  explicit InstallLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace agent
