/*
 * Sends the agent's requests to the platform server through an injected HTTP client. Call builds
 * each request from the server prefix and a path, adds a JSON body and the User-Agent, turns
 * transport failures and statuses of 300 or more into errors, and decodes the reply. The other
 * methods build on Call, and getUnlessMissing maps a 404 to an empty result. Download shares only
 * the URL prefix and the User-Agent and returns the raw response.
 */
#include "agent/platform_client.h"

#include <unistd.h>

#include <climits>

#include "agent/internal/decode.h"
#include "base/http_reply.h"
#include "base/json.h"
#include "sdk/version/version.h"

namespace agent {
namespace {

// Set as body_limit on every request made by Call; Download keeps whatever limit the caller gave.
constexpr std::size_t kReplyLimit = 65536;

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0)
    return "";
  return name;
}

}  // namespace

PlatformClient::PlatformClient(std::string server, std::string running_version,
                               std::unique_ptr<base::http::Client> client)
    : server_(std::move(server)),
      running_version_(std::move(running_version)),
      client_(std::move(client)) {}

std::string PlatformClient::UserAgent() const {
  return "olvenar-pelicor-agent/" + running_version_;
}

base::Result<void> PlatformClient::Call(const base::Context& ctx, const std::string& method,
                                        const std::string& path, const nlohmann::ordered_json* body,
                                        nlohmann::json* reply) {
  base::http::Request request;
  request.method = method;
  // The path is appended as given, so it must begin with '/', as every path here does.
  request.url = server_ + path;
  request.body_limit = kReplyLimit;
  if (body != nullptr) {
    // Invalid UTF-8 (a host name, say) is replaced rather than failing the request.
    request.body = body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  request.headers.emplace_back("User-Agent", UserAgent());

  // Prefixes every error from this call with its method and path.
  const std::string what = "agent: " + method + " " + path;
  auto response = client_->Do(ctx, request);
  if (!response)
    return base::Fail(base::http::FailedRequest(what, std::move(response).error()));
  // Any status from 300 up is refused, redirects included, and the error is built from the reply
  // itself.
  if (response->status >= 300) {
    return base::Fail(
        base::http::RefusedReply(what, *response, base::http::ReplyMessage::error_member));
  }
  // A caller that passes no reply, such as DeleteRecord, never has the body decoded.
  if (reply == nullptr)
    return {};
  *reply = TRY(internal::decodeReply(response->body));
  return {};
}

base::Result<Result> PlatformClient::Push(const base::Context& ctx, const std::string& ipv4,
                                          const std::string& ipv6, const std::string& source) {
  nlohmann::ordered_json body;
  body["agent"] = {{"os", std::string(version::kOS)},
                   {"arch", std::string(version::kArch)},
                   {"version", running_version_},
                   {"hostname", hostName()},
                   {"source", source}};
  // Empty addresses are left out of the body, not sent as empty strings.
  if (!ipv4.empty())
    body["ipv4"] = ipv4;
  if (!ipv6.empty())
    body["ipv6"] = ipv6;
  nlohmann::json reply;
  TRY(Call(ctx, "POST", "/v1/update", &body, &reply));
  Result result = TRY(internal::decodeResult(reply));
  // Source comes from the argument, not from the decoded reply.
  result.Source = source;
  return result;
}

base::Result<Whoami> PlatformClient::Whoami(const base::Context& ctx) {
  nlohmann::json reply;
  TRY(Call(ctx, "GET", "/v1/whoami", nullptr, &reply));
  // Qualified with agent:: because inside the class the method named Whoami hides the type.
  agent::Whoami whoami;
  TRY(base::json::Get(reply, "fqdn", whoami.FQDN));
  TRY(base::json::Get(reply, "observed", whoami.Observed));
  TRY(base::json::Get(reply, "observedPublic", whoami.ObservedPublic));
  return whoami;
}

base::Result<std::optional<nlohmann::json>> PlatformClient::getUnlessMissing(
    const base::Context& ctx, const std::string& path) {
  nlohmann::json reply;
  if (auto answered = Call(ctx, "GET", path, nullptr, &reply); !answered) {
    // "None" is the platform's 404 reply, told by its status code and never by
    // an error text that merely mentions 404.
    if (answered.error().HttpStatus() == 404)
      return std::nullopt;
    return std::unexpected(answered.error());
  }
  return reply;
}

base::Result<std::optional<RecordRef>> PlatformClient::Record(const base::Context& ctx) {
  std::optional<nlohmann::json> reply = TRY(getUnlessMissing(ctx, "/v1/status"));
  if (!reply)
    return std::nullopt;
  return TRY(internal::decodeRecord(*reply));
}

base::Result<void> PlatformClient::DeleteRecord(const base::Context& ctx) {
  return Call(ctx, "DELETE", "/v1/record", nullptr, nullptr);
}

base::Result<std::optional<nlohmann::json>> PlatformClient::Release(const base::Context& ctx) {
  return getUnlessMissing(ctx, "/v1/agent/release");
}

base::Result<base::http::Response> PlatformClient::Download(const base::Context& ctx,
                                                            const std::string& path,
                                                            base::http::Request request) {
  // Only the URL and the User-Agent are set here; the method and all other fields come from the
  // caller's request.
  request.url = server_ + path;
  request.headers.emplace_back("User-Agent", UserAgent());
  return client_->Do(ctx, request);
}

}  // namespace agent
