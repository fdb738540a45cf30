// The lab's certificate authority (the "ca" service): issues an agent its client
// certificate against an enrollment token (each good once), an activation key of
// the agent's tenant, or the agent's current certificate (renewal), and revokes
// the certificate a connection presents. Its refusals are plain text.
//
//   Authority authority(options.dir, options.cert_lifetime, material, log, faults);
//   authority.Install(server);  // POST /v1/issue, DELETE /v1/cert
#pragma once

#include <string>
#include <utility>

#include "base/duration.h"
#include "base/log.h"
#include "lab/faults.h"
#include "lab/requests.h"
#include "lab/state.h"

namespace lab {

class Authority {
 public:
  Authority(const std::string& dir, base::Duration cert_lifetime, const Material& material,
            base::Logger& log, FaultInjector& faults)
      : cert_lifetime_(cert_lifetime),
        store_(dir),
        material_(material),
        log_(log),
        faults_(faults) {}

  void Install(httplib::Server& server);

 private:
  // The handler, unless a fault set for the request's path answers first.
  httplib::Server::Handler withFaults(httplib::Server::Handler handler);

  void issue(const httplib::Request& req, httplib::Response& res);
  // {0, ""} when the request may have its certificate; `how` names the credential.
  std::pair<int, std::string> authorizeIssue(const httplib::Request& req, const AgentName& name,
                                             const std::string& uri, std::string& how);
  std::pair<int, std::string> consumeToken(const std::string& token, const AgentName& name);
  std::pair<int, std::string> checkActivationKey(const std::string& key, const AgentName& name);
  std::pair<int, std::string> authorizeRenewal(const httplib::Request& req, const std::string& uri);
  void revoke(const httplib::Request& req, httplib::Response& res);

  base::Duration cert_lifetime_;
  StateStore store_;
  const Material& material_;
  base::Logger& log_;
  FaultInjector& faults_;
};

}  // namespace lab
