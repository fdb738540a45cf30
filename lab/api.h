// The lab's DNS-update API (the "api" service), for agents whose connection
// presents a valid, unrevoked certificate: the agent's record (update, status,
// delete), what the platform sees of it (whoami), and the published release with
// its artifacts. Its refusals are JSON objects with an "error" member.
//
//   Api api(options.dir, options.zone, material, log, faults);
//   api.Install(server);  // /v1/update, /v1/whoami, /v1/status, /v1/record, /v1/agent/...
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/log.h"
#include "lab/faults.h"
#include "lab/layout.h"
#include "lab/requests.h"
#include "lab/state.h"

namespace lab {

class Api {
 public:
  Api(const std::string& dir, std::string zone, const Material& material, base::Logger& log,
      FaultInjector& faults)
      : zone_(std::move(zone)),
        layout_{dir},
        store_(dir),
        material_(material),
        log_(log),
        faults_(faults) {}

  void Install(httplib::Server& server);

 private:
  using Handler = std::function<void(const Caller&, const httplib::Request&, httplib::Response&)>;
  // The handler for callers with an agent certificate; faults come after the
  // certificate check, so they never let a caller without one through.
  httplib::Server::Handler forAgents(Handler handler);

  std::string recordName(const AgentName& name) const;
  std::string apexName(const AgentName& name) const;
  void update(const Caller& caller, const httplib::Request& req, httplib::Response& res);
  void whoami(const Caller& caller, const httplib::Request& req, httplib::Response& res);
  void status(const Caller& caller, httplib::Response& res);
  void deleteRecord(const Caller& caller, httplib::Response& res);
  void release(httplib::Response& res);
  // Only the names of the current release are served, so no request path can
  // reach any other file.
  void download(const std::string& name, httplib::Response& res);

  std::string zone_;
  Layout layout_;
  StateStore store_;
  const Material& material_;
  base::Logger& log_;
  FaultInjector& faults_;
};

}  // namespace lab
