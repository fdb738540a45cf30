// One detect-and-push cycle: find the public addresses the configuration asks
// for and publish them on the platform when that is due. The push rule lives
// here with the memory it needs (the addresses last pushed and when), so that
// the once command and every cycle of the service follow the same rule.
//
//   auto cycle = TRY(agent::AddressCycle::New(config, platform, logger));
//   agent::CycleOutcome outcome = TRY(cycle->Once(ctx, /*force=*/false));
//   if (outcome.result) ...  // pushed: the platform's reply
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent/config.h"
#include "agent/ipdetect.h"
#include "agent/platform_client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace agent {

// What one cycle did: the reply when it pushed, none when nothing was due.
struct CycleOutcome {
  std::optional<agent::Result> result;
};

class AddressCycle {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Builds the detectors `config` names. The configuration and the platform
  // client must outlive the cycle; the push rule reads the configuration as it
  // is at each cycle.
  static base::Result<std::unique_ptr<AddressCycle>> New(const Config& config,
                                                         PlatformClient& platform,
                                                         std::shared_ptr<base::Logger> log);
  AddressCycle(Private, const Config& config, PlatformClient& platform,
               std::shared_ptr<base::Logger> log);
  AddressCycle(const AddressCycle&) = delete;
  AddressCycle& operator=(const AddressCycle&) = delete;

  // Unforced cycles push only on a change, in observed mode, or once a
  // heartbeat period has passed since the last push; forced ones always.
  base::Result<CycleOutcome> Once(const base::Context& ctx, bool force);

 private:
  struct Detected {
    std::string ipv4;
    std::string ipv6;
    std::string source;
  };
  base::Result<Detected> detect(const base::Context& ctx);
  bool observedMode() const;

  const Config& config_;
  PlatformClient& platform_;
  std::shared_ptr<base::Logger> log_;
  std::unique_ptr<Detector> v4_;
  std::unique_ptr<Detector> v6_;
  std::string v4_src_;
  std::string v6_src_;
  std::string last_v4_;
  std::string last_v6_;
  std::optional<std::chrono::steady_clock::time_point> last_push_;
};

}  // namespace agent
