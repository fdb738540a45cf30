// The release installer: asks the platform for its current release, verifies
// the signed manifest against the trusted keys, compares it with the running
// version, and swaps the verified executables into the install directory so
// that a complete program is there at every moment. It is built from exactly
// what it decides with (keys, running version, install directory and download
// limits) so that a test hands in its own keys and version instead of changing
// a running agent's insides.
//
//   agent::ReleaseInstaller installer(platform, logger, "/srv/pelicor-agent/bin", {});
//   agent::UpdateCheck check = TRY(installer.CheckUpdate(ctx));
//   if (check.newer && check.platform)
//     files = TRY(installer.ApplyUpdate(ctx, *check.platform, check.manifest->Version));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/install_lock.h"
#include "agent/platform_client.h"
#include "agent/status.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "release/release.h"

namespace agent {

// The version of the running program as its build fixed it: "v1.2.0" for a
// release build, anything the release syntax rejects for a development build.
std::string RunningVersion();

// Waits, while ctx lasts, until no other process holds the install directory's lock
// (InstallLock). The service's updater, the update command and the install command
// each take it, so only one of them changes the files at a time.
base::Result<InstallLock> LockInstallDirectory(const base::Context& ctx,
                                               const std::string& install_dir);

// What a release check found.
struct UpdateCheck {
  std::optional<release::Manifest> manifest;  // none: no release is published
  std::optional<release::Platform> platform;  // the release's build for this platform, if any
  bool newer = false;  // the release is newer than a release build's own version
};

// What the installer trusts and compares with; the defaults are the product's.
struct ReleaseSettings {
  // Trusted instead of the built-in release keys when not empty.
  std::vector<release::PublicKey> keys{};
  // Empty: RunningVersion().
  std::string running_version{};
  // How long one download may take in all, and without receiving a byte: a slow
  // link finishes within the update's own limit, a dead one ends early.
  base::Duration download_limit = std::chrono::seconds(300);
  base::Duration download_stall_limit = std::chrono::seconds(30);
  // Called at each named step of a file replacement ("downloading",
  // "downloaded", "kept", "replaced"), for tests that stop the process there.
  std::function<void(std::string_view point)> on_replace_point{};
};

// The update section after an installation that replaced `files`: when it was
// applied, and when the tray program was when it is among them.
void RecordInstallation(UpdateStatus& update, const std::vector<std::string>& files,
                        base::Time now);

class ReleaseInstaller {
 public:
  // `platform` must outlive the installer.
  ReleaseInstaller(PlatformClient& platform, std::shared_ptr<base::Logger> log,
                   std::string install_dir, ReleaseSettings settings);

  // The running version the installer compares releases with.
  const std::string& Running() const { return settings_.running_version; }
  // The trusted release keys.
  base::Result<std::vector<release::PublicKey>> Keys() const;

  // Asks the platform for its current release and verifies its signature.
  base::Result<UpdateCheck> CheckUpdate(const base::Context& ctx);
  // Downloads the platform's executables, checks them against the manifest and
  // swaps them into the install directory, holding the directory's lock
  // (InstallLock) throughout. The base names of the replaced files:
  // "pelicor-agent", then "pelicor-tray.exe" when a tray program is installed
  // there. Given the release's `version`, it installs nothing (an empty list)
  // when, once the lock is held, the release is no longer newer than what
  // another updater installed.
  base::Result<std::vector<std::string>> ApplyUpdate(const base::Context& ctx,
                                                     const release::Platform& platform,
                                                     std::string_view version = {});
  // Downloads one artifact to `destination`: private until its size and digest
  // matched the manifest's, then executable and flushed.
  base::Result<void> Download(const base::Context& ctx, const release::Artifact& artifact,
                              const std::string& destination);

 private:
  base::Result<void> replaceFile(const base::Context& ctx, const release::Artifact& artifact,
                                 const std::string& path);
  void reachedReplacePoint(std::string_view point) const;

  PlatformClient& platform_;
  std::shared_ptr<base::Logger> log_;
  std::string install_dir_;
  ReleaseSettings settings_;
};

}  // namespace agent
