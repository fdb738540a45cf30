// Access to the agent's internals for its tests.
#pragma once

#include "agent/agent.h"

namespace agent {

struct AgentTestPeer {
  static void trustReleaseKeys(Agent& a, std::vector<release::PublicKey> keys) {
    a.test_release_keys_ = std::move(keys);
  }
  static void setRunningVersion(Agent& a, std::string version) {
    a.test_running_version_ = std::move(version);
  }
  static void onReplacePoint(Agent& a, std::function<void(std::string_view)> hook) {
    a.test_replace_hook_ = std::move(hook);
  }
  static void setDownloadLimits(Agent& a, base::Duration overall, base::Duration stall) {
    a.download_limit_ = overall;
    a.download_stall_limit_ = stall;
  }
  static auto releaseKeys(const Agent& a) { return a.releaseKeys(); }
  static auto download(Agent& a, const base::Context& ctx, const release::Artifact& artifact,
                       const std::string& destination) {
    return a.download(ctx, artifact, destination);
  }
  static void runUpdater(Agent& a, const base::Context& ctx, bool apply,
                         const UpdaterTimings& timings) {
    a.runUpdater(ctx, apply, timings);
  }
  static void changeStatus(Agent& a, const std::function<void(StatusFile&)>& change) {
    a.updateStatus(change);
  }
  static bool consumeTrigger(Agent& a) { return a.consumeTrigger(); }
  static UpdateStatus updateStatus(Agent& a) {
    std::lock_guard lock(a.status_mutex_);
    return a.status_.Update;
  }
};

}  // namespace agent
