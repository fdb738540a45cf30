/*
 * Builds one agent from a configuration and routes each command to the part that does the work.
 * New defaults and validates its own copy of the configuration, creates the state directory and
 * points the enroller at the certificate and key files there. It then loads the trust roots and
 * builds the platform client, whose TLS presents the enroller's certificate, followed by the
 * address cycle and the status publisher. Status and Deregister first make sure a certificate
 * exists through Enroll. The update methods build a fresh ReleaseInstaller on each call, and Run
 * builds a Service from references to the agent's parts, so the agent must outlive it.
 */
#include "agent/agent.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <cctype>

#include "base/files.h"
#include "base/openssl.h"
#include "base/paths.h"
#include "sdk/mtls/mtls.h"

namespace agent {
namespace {

// The serial in lowercase hexadecimal without leading zeros; "<nil>" when absent.
std::string serialText(X509* leaf) {
  // A missing or zero-length serial gives "<nil>", as does any failure to convert it. Otherwise
  // BN_bn2hex gives uppercase digits with an optional sign. For example "-00FF" has its sign
  // removed, its leading zeros stripped and its letters lowercased, which gives "-ff".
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
  // When every digit is zero, find_first_not_of returns npos and the digits collapse to "0"
  // instead of an empty string.
  std::size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);
  for (char& c : digits)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return negative ? "-" + digits : digits;
}

}  // namespace

// Only members can build the private Private tag, so std::make_unique can reach this public
// constructor while outside code must go through New.
Agent::Agent(Private, Config config, std::shared_ptr<base::Logger> logger, ReleaseSettings release)
    : config_(std::move(config)), log_(std::move(logger)), release_(std::move(release)) {}

Agent::~Agent() = default;

base::Result<std::unique_ptr<Agent>> Agent::New(Config config, std::shared_ptr<base::Logger> logger,
                                                ReleaseSettings release) {
  // A configuration error is reported before any directory is created, and a
  // state-directory error before the trust bundle is read.
  config.ApplyDefaults();
  TRY(config.Validate());
  // A new directory gets mode 0700, and an existing directory keeps its mode (the tests check 0755
  // is left alone). Creating the directory comes before the bundle is read, so a bundle error
  // leaves the directory in place.
  if (auto made = base::MakeDirectories(config.StateDir, 0700); !made) {
    return base::Wrap("agent: state dir", made.error());
  }

  enroll::Config enroll_config;
  enroll_config.Endpoint = config.CA;
  enroll_config.Identity = AgentIdentity(config);
  enroll_config.CertFile = base::JoinPath(config.StateDir, "agent.crt");
  enroll_config.KeyFile = base::JoinPath(config.StateDir, "agent.key");
  enroll_config.Token = config.Token;
  enroll_config.TokenFile = config.TokenFile;
  enroll_config.ActivationKey = config.ActivationKey;

  mtls::RootPool roots;
  // The enroller receives the same trust source as the TLS pool, either as a file path or as
  // embedded PEM text. A pool count of zero means the embedded PEM yielded no certificate.
  if (!config.BundleFile.empty()) {
    enroll_config.TrustBundlePath = config.BundleFile;
    roots = TRY(mtls::LoadBundle(config.BundleFile));
  } else {
    enroll_config.TrustBundle = std::string(mtls::platformRootPEM);
    roots = mtls::PoolFromPEM(mtls::platformRootPEM);
    if (roots.count == 0)
      return base::Fail("agent: embedded platform root is invalid (broken build)");
  }

  // Tests pass their own version; otherwise the running build's version is used.
  if (release.running_version.empty())
    release.running_version = RunningVersion();
  auto agent =
      std::make_unique<Agent>(Private{}, std::move(config), std::move(logger), std::move(release));
  // The certificate lambda below captures this raw enroller pointer. The agent owns the enroller
  // and declares it before platform_, so the enroller outlives the client that calls it.
  agent->enroller_ = TRY(enroll::Enroller::New(std::move(enroll_config)));

  enroll::Enroller* enroller = agent->enroller_.get();
  base::http::ClientOptions options;
  options.request_timeout = mtls::kRequestTimeout;
  options.keep_alive = true;
  options.tls = mtls::ClientConfig(
      roots, [enroller] { return enroller->Certificate(); }, "");
  // config and release were moved into the agent, so from here on only the agent's copies
  // (agent->config_, agent->release_) are valid.
  agent->platform_ =
      std::make_unique<PlatformClient>(agent->config_.Server, agent->release_.running_version,
                                       std::make_unique<base::http::Client>(std::move(options)));
  agent->cycle_ = TRY(AddressCycle::New(agent->config_, *agent->platform_, agent->log_));
  agent->status_ = std::make_unique<StatusPublisher>(agent->config_.StatusDir, agent->log_);
  return agent;
}

identity::Identity Agent::Identity() const {
  return AgentIdentity(config_);
}

base::Result<base::http::CertificatePtr> Agent::Enroll(const base::Context& ctx) {
  return enroller_->Ensure(ctx);
}

void Agent::SetUpdateHooks(std::string install_dir, std::function<void()> restart) {
  install_dir_ = std::move(install_dir);
  restart_ = std::move(restart);
}

base::Result<CycleOutcome> Agent::Once(const base::Context& ctx, bool force) {
  return cycle_->Once(ctx, force);
}

base::Result<agent::Status> Agent::Status(const base::Context& ctx) {
  // The call fails when no certificate can be loaded, renewed or obtained, and nothing is then
  // asked of the platform.
  base::http::CertificatePtr certificate = TRY(Enroll(ctx));
  agent::Status status;
  status.Identity = Identity().URI();
  status.CertSerial = serialText(certificate->leaf());
  // An unparseable notAfter becomes a default Time rather than an error.
  status.CertNotAfter =
      base::TimeFromAsn1(X509_get0_notAfter(certificate->leaf())).value_or(base::Time{});

  agent::Whoami whoami = TRY(platform_->Whoami(ctx));
  status.FQDN = std::move(whoami.FQDN);
  status.Observed = std::move(whoami.Observed);
  status.ObservedPublic = whoami.ObservedPublic;
  // Record can come back empty, which the tests read as "no record yet" when the platform answers
  // 404.
  status.Record = TRY(platform_->Record(ctx));
  return status;
}

base::Result<void> Agent::Deregister(const base::Context& ctx) {
  // Without a certificate nothing is sent, and the error names the reason.
  if (auto certificate = Enroll(ctx); !certificate) {
    return base::Wrap("no certificate to deregister with", certificate.error());
  }
  // Record deletion and revocation are both attempted, and their failures are joined with the
  // record's first.
  std::vector<base::Error> failures;
  if (auto removed = platform_->DeleteRecord(ctx); !removed) {
    failures.push_back(base::Error::Wrap("record", removed.error()));
  }
  if (auto revoked = enroller_->Revoke(ctx); !revoked) {
    // This error is returned alone, and any record failure already collected is dropped.
    if (revoked.error().code() == base::Code::invalid_request)
      return std::unexpected(revoked.error());  // the request could not even be built
    failures.push_back(base::Error::Wrap("certificate", revoked.error()));
  }
  if (failures.empty())
    return {};
  return std::unexpected(base::Error::Join(std::move(failures)));
}

ReleaseInstaller Agent::installer(std::string install_dir) {
  return ReleaseInstaller(*platform_, log_, std::move(install_dir), release_);
}

base::Result<UpdateCheck> Agent::CheckUpdate(const base::Context& ctx) {
  // A check installs nothing, so the installer gets an empty directory.
  return installer("").CheckUpdate(ctx);
}

base::Result<std::vector<std::string>> Agent::ApplyUpdate(const base::Context& ctx,
                                                          const release::Platform& platform,
                                                          const std::string& install_dir,
                                                          std::string_view version) {
  std::vector<std::string> files = TRY(installer(install_dir).ApplyUpdate(ctx, platform, version));
  // An update that installed no files leaves the status record untouched.
  if (!files.empty()) {
    base::Time now = base::Time::Now();
    status_->AmendStatus(
        [&](StatusFile& status) { RecordInstallation(status.Update, files, now); });
  }
  return files;
}

// restart_ and install_dir_ stay empty unless SetUpdateHooks was called first.
Service Agent::service() {
  return Service({.config = config_,
                  .log = log_,
                  .enroller = *enroller_,
                  .cycle = *cycle_,
                  .status = *status_,
                  .installer = installer(install_dir_),
                  .restart = restart_});
}

base::Result<void> Agent::Run(const base::Context& ctx, const RunTimings& timings) {
  return service().Run(ctx, timings);
}

}  // namespace agent
