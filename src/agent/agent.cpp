#include "agent/agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <cctype>
#include <cerrno>
#include <climits>

#include "agent/internal/decode.h"
#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "sdk/mtls/mtls.h"
#include "sdk/version/version.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReplyLimit = 65536;

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0)
    return "";
  return name;
}

// The serial in lowercase hexadecimal without leading zeros; "<nil>" when absent.
std::string serialText(X509* leaf) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf);
  if (serial == nullptr || serial->length == 0)
    return "<nil>";
  base::BignumPtr number(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!number)
    return "<nil>";
  char* hex = BN_bn2hex(number.get());
  if (hex == nullptr)
    return "<nil>";
  std::string digits = hex;
  OPENSSL_free(hex);
  bool negative = !digits.empty() && digits[0] == '-';
  if (negative)
    digits.erase(0, 1);
  std::size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);
  for (char& c : digits)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return negative ? "-" + digits : digits;
}

}  // namespace

Agent::~Agent() = default;

base::Result<std::unique_ptr<Agent>> Agent::New(Config& config,
                                                std::shared_ptr<base::Logger> logger) {
  // A configuration error is reported before any directory is created, and a
  // state-directory error before the trust bundle is read.
  config.ApplyDefaults();
  TRY(config.Validate());
  if (auto made = base::MakeDirectories(config.StateDir, 0700); !made) {
    return base::Wrap("agent: state dir", made.error());
  }

  enroll::Config enroll_config;
  enroll_config.Endpoint = config.CA;
  enroll_config.Identity = {config.Tenant, "pel", identity::Role("agent"), config.ID};
  enroll_config.CertFile = base::JoinPath(config.StateDir, "agent.crt");
  enroll_config.KeyFile = base::JoinPath(config.StateDir, "agent.key");
  enroll_config.Token = config.Token;
  enroll_config.TokenFile = config.TokenFile;
  enroll_config.ActivationKey = config.ActivationKey;

  mtls::RootPool roots;
  if (!config.BundleFile.empty()) {
    enroll_config.TrustBundlePath = config.BundleFile;
    roots = TRY(mtls::LoadBundle(config.BundleFile));
  } else {
    enroll_config.TrustBundle = std::string(mtls::platformRootPEM);
    roots = mtls::PoolFromPEM(mtls::platformRootPEM);
    if (roots.count == 0)
      return base::Fail("agent: embedded platform root is invalid (broken build)");
  }

  auto agent = std::make_unique<Agent>(Private{});
  agent->cfg_ = &config;
  agent->log_ = std::move(logger);
  agent->enroller_ = TRY(enroll::Enroller::New(std::move(enroll_config)));

  auto v4 = TRY(NewDetector(config.IPv4, 4));
  agent->v4_ = std::move(v4.detector);
  agent->v4_src_ = std::move(v4.label);
  auto v6 = TRY(NewDetector(config.IPv6, 6));
  agent->v6_ = std::move(v6.detector);
  agent->v6_src_ = std::move(v6.label);

  enroll::Enroller* enroller = agent->enroller_.get();
  auto platformClient = [&] {
    base::http::ClientOptions options;
    options.request_timeout = mtls::kRequestTimeout;
    options.keep_alive = true;
    options.tls = mtls::ClientConfig(
        roots, [enroller] { return enroller->Certificate(); }, "");
    return std::make_unique<base::http::Client>(std::move(options));
  };
  agent->client_ = platformClient();
  agent->ca_client_ = platformClient();
  return agent;
}

std::string Agent::userAgent() const {
  return "olvenar-pelicor-agent/" + runningVersion();
}

identity::Identity Agent::Identity() const {
  return {cfg_->Tenant, "pel", identity::Role("agent"), cfg_->ID};
}

base::Result<base::http::CertificatePtr> Agent::Enroll(const base::Context& ctx) {
  return enroller_->Ensure(ctx);
}

void Agent::SetUpdateHooks(std::string install_dir, std::function<void()> restart) {
  install_dir_ = std::move(install_dir);
  restart_ = std::move(restart);
}

base::Result<void> Agent::call(const base::Context& ctx, const std::string& method,
                               const std::string& path, const nlohmann::ordered_json* body,
                               nlohmann::json* reply) {
  base::http::Request request;
  request.method = method;
  request.url = cfg_->Server + path;
  request.body_limit = kReplyLimit;
  if (body != nullptr) {
    // Invalid UTF-8 (a host name, say) is replaced rather than failing the request.
    request.body = body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  request.headers.emplace_back("User-Agent", userAgent());

  auto response = client_->Do(ctx, request);
  if (!response) {
    // A request that could not be built, or a reply whose body could not be read,
    // is reported as it is; a failure to send names the request.
    const base::Error& error = response.error();
    if (error.code() == base::Code::invalid_request || error.HttpStatus()) {
      return std::unexpected(error);
    }
    return base::Wrap("agent: " + method + " " + path, error);
  }
  if (response->status >= 300) {
    std::string message = base::TrimSpace(response->body);
    if (auto parsed = base::json::Parse(response->body); parsed && parsed->is_object()) {
      std::string platform_message;
      if (base::json::Get(*parsed, "error", platform_message) && !platform_message.empty()) {
        message = platform_message;
      }
    }
    return std::unexpected(
        base::Error("agent: " + method + " " + path + ": " + response->status_line + ": " + message)
            .WithHttpStatus(response->status));
  }
  if (reply == nullptr)
    return {};
  *reply = TRY(internal::decodeReply(response->body));
  return {};
}

bool Agent::observedMode() const {
  return cfg_->IPv4.Mode == "observed" || cfg_->IPv6.Mode == "observed";
}

base::Result<Agent::Detected> Agent::detect(const base::Context& ctx) {
  Detected found;
  std::vector<base::Error> errors;
  if (v4_) {
    if (auto address = v4_->Detect(ctx); address) {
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
  if (found.ipv4.empty() && found.ipv6.empty() && !observedMode()) {
    return base::Wrap("agent: could not determine any public address",
                      base::Error::Join(std::move(errors)));
  }
  for (const base::Error& error : errors) {
    log_->Warn("address detection degraded", {{"err", error}});
  }
  if (found.source.empty())
    found.source = "observed";
  return found;
}

base::Result<CycleOutcome> Agent::Once(const base::Context& ctx, bool force) {
  Detected found = TRY(detect(ctx));
  bool changed = found.ipv4 != last_v4_ || found.ipv6 != last_v6_;
  if (!force && !changed && !observedMode()) {
    bool heartbeat_due =
        !last_push_ || std::chrono::steady_clock::now() - *last_push_ >= cfg_->Heartbeat;
    if (!heartbeat_due)
      return CycleOutcome{};
  }
  agent::Result result = TRY(push(ctx, found.ipv4, found.ipv6, found.source));
  last_v4_ = found.ipv4;
  last_v6_ = found.ipv6;
  last_push_ = std::chrono::steady_clock::now();
  return CycleOutcome{std::move(result)};
}

base::Result<agent::Result> Agent::push(const base::Context& ctx, const std::string& ipv4,
                                        const std::string& ipv6, const std::string& source) {
  nlohmann::ordered_json body;
  body["agent"] = {{"os", std::string(version::kOS)},
                   {"arch", std::string(version::kArch)},
                   {"version", runningVersion()},
                   {"hostname", hostName()},
                   {"source", source}};
  if (!ipv4.empty())
    body["ipv4"] = ipv4;
  if (!ipv6.empty())
    body["ipv6"] = ipv6;
  nlohmann::json reply;
  TRY(call(ctx, "POST", "/v1/update", &body, &reply));
  agent::Result result = TRY(internal::decodeResult(reply));
  result.Source = source;
  return result;
}

base::Result<agent::Status> Agent::Status(const base::Context& ctx) {
  base::http::CertificatePtr certificate = TRY(Enroll(ctx));
  agent::Status status;
  status.Identity = Identity().URI();
  status.CertSerial = serialText(certificate->leaf());
  status.CertNotAfter =
      base::TimeFromAsn1(X509_get0_notAfter(certificate->leaf())).value_or(base::Time{});

  nlohmann::json whoami;
  TRY(call(ctx, "GET", "/v1/whoami", nullptr, &whoami));
  TRY(base::json::Get(whoami, "fqdn", status.FQDN));
  TRY(base::json::Get(whoami, "observed", status.Observed));
  TRY(base::json::Get(whoami, "observedPublic", status.ObservedPublic));

  nlohmann::json record;
  if (auto answered = call(ctx, "GET", "/v1/status", nullptr, &record); answered) {
    status.Record = TRY(internal::decodeRecord(record));
  } else if (answered.error().HttpStatus() != 404) {
    return std::unexpected(answered.error());
  }
  return status;
}

base::Result<void> Agent::Deregister(const base::Context& ctx) {
  if (auto certificate = Enroll(ctx); !certificate) {
    return base::Wrap("no certificate to deregister with", certificate.error());
  }
  std::vector<base::Error> failures;
  if (auto removed = call(ctx, "DELETE", "/v1/record", nullptr, nullptr); !removed) {
    failures.push_back(base::Error::Wrap("record", removed.error()));
  }

  base::http::Request revoke;
  revoke.method = "DELETE";
  revoke.url = cfg_->CA + "/v1/cert";
  revoke.body_limit = 0;
  auto response = ca_client_->Do(ctx, revoke);
  if (!response && response.error().code() == base::Code::invalid_request) {
    return std::unexpected(response.error());  // the request could not even be built
  }
  if (!response) {
    failures.push_back(base::Error::Wrap("certificate", response.error()));
  } else if (response->status >= 300) {
    failures.push_back(base::Error("certificate: " + response->status_line));
  }
  if (failures.empty())
    return {};
  return std::unexpected(base::Error::Join(std::move(failures)));
}

}  // namespace agent
