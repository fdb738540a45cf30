// The agent runtime. An Agent is built once per command from the loaded
// configuration; building it touches only the local disk. The certificate is
// obtained on demand by Enroll, and every platform request goes over mutual TLS.
//
//   auto agent = TRY(agent::Agent::New(config, logger));
//   TRY(agent->Enroll(ctx));
//   auto outcome = TRY(agent->Once(ctx, /*force=*/true));
//   TRY(agent->Run(ctx));  // the service: cycles until ctx is cancelled
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/config.h"
#include "agent/install_lock.h"
#include "agent/ipdetect.h"
#include "agent/run_loop.h"
#include "agent/status.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/log.h"
#include "base/timetext.h"
#include "release/release.h"
#include "sdk/enroll/enroll.h"
#include "sdk/identity/identity.h"

namespace agent {

// The platform's reply to an update.
struct Result {
  std::string FQDN;
  std::string IPv4;
  std::string IPv6;
  std::string Observed;
  bool Changed = false;
  std::string Apex;
  std::string Warning;  // a subscription notice, shown to the user when present
  std::string Source;   // label of the addresses sent; set by the agent, never on the wire
};

// The record the platform publishes for the agent.
struct RecordRef {
  std::string IPv4;
  std::string IPv6;
  base::Time UpdatedAt;
  base::Time ChangedAt;
};

struct Status {
  std::string Identity;
  std::string FQDN;
  std::string CertSerial;
  base::Time CertNotAfter;
  std::string Observed;
  bool ObservedPublic = false;
  std::optional<RecordRef> Record;
};

// What one cycle did: the reply when it pushed, none when nothing was due.
struct CycleOutcome {
  std::optional<agent::Result> result;
};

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

class Agent {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Defaults and validates `config` in place and keeps a reference to it: the
  // caller keeps it alive for the Agent's life.
  static base::Result<std::unique_ptr<Agent>> New(Config& config,
                                                  std::shared_ptr<base::Logger> logger);
  explicit Agent(Private) {}
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  identity::Identity Identity() const;
  // Loads, renews or obtains the client certificate.
  base::Result<base::http::CertificatePtr> Enroll(const base::Context& ctx);
  void SetUpdateHooks(std::string install_dir, std::function<void()> restart);

  // One detect-and-push cycle; unforced cycles push only on a change, in observed
  // mode, or once a heartbeat period has passed since the last push.
  base::Result<CycleOutcome> Once(const base::Context& ctx, bool force);
  base::Result<agent::Status> Status(const base::Context& ctx);
  // Removes the record and revokes the certificate on the platform.
  base::Result<void> Deregister(const base::Context& ctx);

  // Asks the platform for its current release and verifies its signature.
  base::Result<UpdateCheck> CheckUpdate(const base::Context& ctx);
  // Downloads the platform's executables, checks them against the manifest and
  // swaps them into `install_dir`, holding the directory's lock (InstallLock)
  // throughout. The base names of the replaced files: "pelicor-agent", then
  // "pelicor-tray.exe" when a tray program is installed there. Given the
  // release's `version`, it installs nothing (an empty list) when, once the lock
  // is held, the release is no longer newer than what another updater installed.
  base::Result<std::vector<std::string>> ApplyUpdate(const base::Context& ctx,
                                                     const release::Platform& platform,
                                                     const std::string& install_dir,
                                                     std::string_view version = {});
  // The service: obtains the certificate (its error is returned unchanged),
  // announces the agent in the log and the status file, removes the bootstrap
  // credential from the configuration file, starts the certificate renewal, the
  // background updater (unless AutoUpdate is "off") and the network-change
  // watcher, and runs cycles: at once, every interval (sooner after a failure),
  // and forced when the trigger file appears or the network changes. After each
  // cycle it publishes the status record. When ctx is cancelled it marks the
  // record as not running and returns success, once its tasks have ended.
  base::Result<void> Run(const base::Context& ctx, const RunTimings& timings = {});

 private:
  friend struct AgentTestPeer;
  struct Detected {
    std::string ipv4;
    std::string ipv6;
    std::string source;
  };

  // One JSON request to the DNS-update API. `reply`, when given, receives the
  // decoded reply object (a JSON null reply leaves it null).
  base::Result<void> call(const base::Context& ctx, const std::string& method,
                          const std::string& path, const nlohmann::ordered_json* body,
                          nlohmann::json* reply);
  base::Result<Detected> detect(const base::Context& ctx);
  base::Result<agent::Result> push(const base::Context& ctx, const std::string& ipv4,
                                   const std::string& ipv6, const std::string& source);
  bool observedMode() const;
  // RunningVersion(), or the version a test runs as.
  std::string runningVersion() const;
  // "olvenar-pelicor-agent/" and the running version, for every platform request.
  std::string userAgent() const;
  base::Result<std::vector<release::PublicKey>> releaseKeys() const;
  base::Result<void> replaceFile(const base::Context& ctx, const release::Artifact& artifact,
                                 const std::string& path);
  base::Result<void> download(const base::Context& ctx, const release::Artifact& artifact,
                              const std::string& destination);
  void reachedReplacePoint(std::string_view point) const;

  // One cycle of the run loop and its status update; `failures` counts the failed
  // cycles in a row. Returns the delay until the next regular cycle.
  base::Duration runCycle(const base::Context& ctx, bool force, int& failures,
                          base::Duration retry_base);
  void scrubCredentials();

  // The background updater: checks for a release on its schedule until ctx ends,
  // records each outcome in the status file and, when `apply` is set, installs a
  // newer release into install_dir_ and calls restart_. It ends after the first
  // installation.
  void runUpdater(const base::Context& ctx, bool apply, const UpdaterTimings& timings = {});
  // One check, and in apply mode the installation it calls for; true when a
  // release was installed.
  bool updateOnce(const base::Context& ctx, bool apply);

  // Changes the status record and writes it to the status file, holding
  // status_mutex_ throughout. `change` must neither wait nor use the network.
  void updateStatus(const std::function<void(StatusFile&)>& change);
  // Writes status_ to the status file; failures are logged at DEBUG and ignored.
  // `held` is the caller's lock on status_mutex_.
  void publishStatus(const std::unique_lock<std::mutex>& held);
  // True when the trigger file "update-now" was in the status directory as a
  // regular file; it is removed.
  bool consumeTrigger();

  Config* cfg_ = nullptr;
  std::shared_ptr<base::Logger> log_;
  std::unique_ptr<enroll::Enroller> enroller_;
  // Declared after the enroller: their handshakes ask it for the certificate.
  std::unique_ptr<base::http::Client> client_;
  std::unique_ptr<base::http::Client> ca_client_;
  std::unique_ptr<Detector> v4_;
  std::unique_ptr<Detector> v6_;
  std::string v4_src_;
  std::string v6_src_;
  std::string last_v4_;
  std::string last_v6_;
  std::optional<std::chrono::steady_clock::time_point> last_push_;
  // The published record. The run loop and the background updater change it,
  // encode it and write the file only while holding status_mutex_, and never
  // wait or use the network while they hold it.
  std::mutex status_mutex_;
  StatusFile status_;  // guarded by status_mutex_
  // The trigger file last seen that could not be removed; used by the run loop only.
  struct StuckTrigger {
    dev_t device = 0;
    ino_t inode = 0;
    time_t seconds = 0;
    long nanoseconds = 0;
    friend bool operator==(const StuckTrigger&, const StuckTrigger&) = default;
  };
  std::optional<StuckTrigger> stuck_trigger_;
  std::string install_dir_;
  std::function<void()> restart_;
  // How long one download may take in all, and without receiving a byte: a slow
  // link finishes within the update's own limit, a dead one ends early.
  base::Duration download_limit_ = std::chrono::seconds(300);
  base::Duration download_stall_limit_ = std::chrono::seconds(30);
  // Set by tests only: keys trusted instead of the built-in ones when not empty,
  // a running version in place of the build's, and a call at each named step of
  // a file replacement.
  std::vector<release::PublicKey> test_release_keys_;
  std::string test_running_version_;
  std::function<void(std::string_view point)> test_replace_hook_;

  friend struct AgentTestPeer;
};

}  // namespace agent
