/*
 * Runs the agent's detect-and-push cycle. detect asks the IPv4 and IPv6 detectors that New builds
 * for the current addresses. Once compares them with the last pushed pair and push time to decide
 * whether to send them to the platform. That memory changes only after a push succeeds, so a
 * failed push is retried as a change on the next cycle.
 */
#include "agent/address_cycle.h"

#include <vector>

namespace agent {

AddressCycle::AddressCycle(Private, const Config& config, PlatformClient& platform,
                           std::shared_ptr<base::Logger> log)
    : config_(config), platform_(platform), log_(std::move(log)) {}

base::Result<std::unique_ptr<AddressCycle>> AddressCycle::New(const Config& config,
                                                              PlatformClient& platform,
                                                              std::shared_ptr<base::Logger> log) {
  // The Private token keeps construction behind New, which fills in the detectors; detect skips
  // any family whose detector is null.
  auto cycle = std::make_unique<AddressCycle>(Private{}, config, platform, std::move(log));
  auto v4 = TRY(NewDetector(config.IPv4, 4));
  cycle->v4_ = std::move(v4.detector);
  cycle->v4_src_ = std::move(v4.label);
  auto v6 = TRY(NewDetector(config.IPv6, 6));
  cycle->v6_ = std::move(v6.detector);
  cycle->v6_src_ = std::move(v6.label);
  return cycle;
}

bool AddressCycle::observedMode() const {
  return config_.IPv4.Mode == "observed" || config_.IPv6.Mode == "observed";
}

base::Result<AddressCycle::Detected> AddressCycle::detect(const base::Context& ctx) {
  Detected found;
  std::vector<base::Error> errors;
  if (v4_) {
    if (auto address = v4_->Detect(ctx); address) {
      // The IPv4 detector's label wins as the source; the IPv6 label is used only when IPv4 gave
      // no address.
      found.ipv4 = address->String();
      found.source = v4_src_;
    } else {
      errors.push_back(address.error());
    }
  }
  if (v6_) {
    if (auto address = v6_->Detect(ctx); address) {
      found.ipv6 = address->String();
      if (found.source.empty())
        found.source = v6_src_;
    } else {
      errors.push_back(address.error());
    }
  }
  // Failing every family is an error only outside observed mode; in observed mode the cycle goes
  // on with empty addresses.
  if (found.ipv4.empty() && found.ipv6.empty() && !observedMode()) {
    return base::Wrap("agent: could not determine any public address",
                      base::Error::Join(std::move(errors)));
  }
  for (const base::Error& error : errors) {
    log_->Warn("address detection degraded", {{"err", error}});
  }
  // When no address was detected, the source is reported as "observed".
  if (found.source.empty())
    found.source = "observed";
  return found;
}

base::Result<CycleOutcome> AddressCycle::Once(const base::Context& ctx, bool force) {
  Detected found = TRY(detect(ctx));
  bool changed = found.ipv4 != last_v4_ || found.ipv6 != last_v6_;
  if (!force && !changed && !observedMode()) {
    // With a five-minute Heartbeat and the last push four minutes ago, an unchanged, unforced
    // cycle returns an empty outcome; at five minutes it pushes. Steady time is not affected by
    // changes to the wall clock.
    bool heartbeat_due =
        !last_push_ || std::chrono::steady_clock::now() - *last_push_ >= config_.Heartbeat;
    if (!heartbeat_due)
      return CycleOutcome{};
  }
  agent::Result result = TRY(platform_.Push(ctx, found.ipv4, found.ipv6, found.source));
  last_v4_ = found.ipv4;
  last_v6_ = found.ipv6;
  last_push_ = std::chrono::steady_clock::now();
  return CycleOutcome{std::move(result)};
}

}  // namespace agent
