// The parts of an Agent, for tests that drive one part of a built agent: its
// configuration after defaults, its status publisher, a release installer and
// a service made of its parts.
#pragma once

#include "agent/agent.h"

namespace agent {

struct AgentTestPeer {
  static Config& config(Agent& a) { return a.config_; }
  static StatusPublisher& status(Agent& a) { return *a.status_; }
  static ReleaseInstaller installer(Agent& a) { return a.installer(a.install_dir_); }
  static Service service(Agent& a) { return a.service(); }
};

}  // namespace agent
