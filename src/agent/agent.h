// The agent as the commands use it: one object built per command from the loaded
// configuration, which it keeps. Building it touches only the local disk. The
// certificate is obtained on demand by Enroll, and every platform request goes
// over mutual TLS. The work is done by its parts, each in its own header: the
// platform's API client (platform_client.h), the detect-and-push cycle
// (address_cycle.h), the status record and trigger file (status_publisher.h),
// the release installer (release_installer.h) and the service that runs them
// together (service.h); the enroller (sdk/enroll) holds the certificate.
//
//   auto agent = TRY(agent::Agent::New(config, logger));
//   TRY(agent->Enroll(ctx));
//   auto outcome = TRY(agent->Once(ctx, /*force=*/true));
//   TRY(agent->Run(ctx));  // the service: cycles until ctx is cancelled
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/address_cycle.h"
#include "agent/config.h"
#include "agent/install_lock.h"
#include "agent/platform_client.h"
#include "agent/release_installer.h"
#include "agent/run_loop.h"
#include "agent/service.h"
#include "agent/status_publisher.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/log.h"
#include "base/timetext.h"
#include "release/release.h"
#include "sdk/enroll/enroll.h"
#include "sdk/identity/identity.h"

namespace agent {

// What the status command shows: the certificate, and what the platform knows.
struct Status {
  std::string Identity;
  std::string FQDN;
  std::string CertSerial;
  base::Time CertNotAfter;
  std::string Observed;
  bool ObservedPublic = false;
  std::optional<RecordRef> Record;
};

class Agent {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Defaults and validates its copy of `config`. `release` says what the release
  // installer trusts and compares with; tests give their own keys and version.
  static base::Result<std::unique_ptr<Agent>> New(Config config,
                                                  std::shared_ptr<base::Logger> logger,
                                                  ReleaseSettings release = {});
  Agent(Private, Config config, std::shared_ptr<base::Logger> logger, ReleaseSettings release);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  identity::Identity Identity() const;
  // Loads, renews or obtains the client certificate.
  base::Result<base::http::CertificatePtr> Enroll(const base::Context& ctx);
  // Where the service's updater installs, and what it calls once it has.
  void SetUpdateHooks(std::string install_dir, std::function<void()> restart);

  // One detect-and-push cycle (AddressCycle::Once).
  base::Result<CycleOutcome> Once(const base::Context& ctx, bool force);
  base::Result<agent::Status> Status(const base::Context& ctx);
  // Removes the record and revokes the certificate on the platform.
  base::Result<void> Deregister(const base::Context& ctx);

  // ReleaseInstaller::CheckUpdate.
  base::Result<UpdateCheck> CheckUpdate(const base::Context& ctx);
  // ReleaseInstaller::ApplyUpdate into `install_dir`; the installation is noted
  // in the status record, which the service writes next.
  base::Result<std::vector<std::string>> ApplyUpdate(const base::Context& ctx,
                                                     const release::Platform& platform,
                                                     const std::string& install_dir,
                                                     std::string_view version = {});
  // Service::Run with this agent's parts and update hooks.
  base::Result<void> Run(const base::Context& ctx, const RunTimings& timings = {});

 private:
  friend struct AgentTestPeer;

  ReleaseInstaller installer(std::string install_dir);
  Service service();

  Config config_;
  std::shared_ptr<base::Logger> log_;
  ReleaseSettings release_;
  std::unique_ptr<enroll::Enroller> enroller_;
  // Declared after the enroller: its client's handshakes ask it for the certificate.
  std::unique_ptr<PlatformClient> platform_;
  std::unique_ptr<AddressCycle> cycle_;
  std::unique_ptr<StatusPublisher> status_;
  std::string install_dir_;
  std::function<void()> restart_;
};

}  // namespace agent
