// The agent's client of the platform's DNS-update API. Every request goes over
// the mutual-TLS client it is given, names the running version in its user agent
// ("olvenar-pelicor-agent/v1.2.0"), and turns a failure or a refusal into an
// error the same way ("agent: POST /v1/update: 403 Forbidden: <message>").
// Kept apart from the run loop and the installer so that each request's shape
// and each reply's decoding is written once, and tested against the lab alone.
//
//   agent::PlatformClient platform(config.Server, agent::RunningVersion(), std::move(client));
//   agent::Result pushed = TRY(platform.Push(ctx, "203.0.113.7", "", "static"));
//   std::optional<agent::RecordRef> record = TRY(platform.Record(ctx));
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/timetext.h"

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

// What the platform knows of the agent that asks (GET /v1/whoami).
struct Whoami {
  std::string FQDN;
  std::string Observed;  // the address the request came from
  bool ObservedPublic = false;
};

class PlatformClient {
 public:
  // `server` is the API's base URL; `client` presents the agent's certificate.
  PlatformClient(std::string server, std::string running_version,
                 std::unique_ptr<base::http::Client> client);

  // "olvenar-pelicor-agent/" and the running version, for every request.
  std::string UserAgent() const;

  // One JSON request. `reply`, when given, receives the decoded reply object (a
  // JSON null reply leaves it null). A reply of status 300 or above is an error
  // carrying that status, its message the reply's "error" member when it has one.
  base::Result<void> Call(const base::Context& ctx, const std::string& method,
                          const std::string& path, const nlohmann::ordered_json* body,
                          nlohmann::json* reply);

  // Publishes the addresses (either may be empty) with the agent's description;
  // `source` labels them and comes back in the result.
  base::Result<Result> Push(const base::Context& ctx, const std::string& ipv4,
                            const std::string& ipv6, const std::string& source);
  base::Result<agent::Whoami> Whoami(const base::Context& ctx);
  // The published record; none when the platform has none (its 404).
  base::Result<std::optional<RecordRef>> Record(const base::Context& ctx);
  base::Result<void> DeleteRecord(const base::Context& ctx);
  // The signed release envelope; none when no release is published (its 404).
  base::Result<std::optional<nlohmann::json>> Release(const base::Context& ctx);

  // A GET of `path` whose reply the request's own callbacks take (its url and
  // user agent are set here). The reply comes back as the client returned it:
  // the caller judges its status.
  base::Result<base::http::Response> Download(const base::Context& ctx, const std::string& path,
                                              base::http::Request request);

 private:
  // A GET whose 404 reply means there is none: an empty result, not an error.
  base::Result<std::optional<nlohmann::json>> getUnlessMissing(const base::Context& ctx,
                                                               const std::string& path);

  std::string server_;
  std::string running_version_;
  std::unique_ptr<base::http::Client> client_;
};

}  // namespace agent
