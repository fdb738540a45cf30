#include "sdk/enroll/enroll.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "sdk/enroll/cache_files.h"
#include "sdk/enroll/keypair.h"

namespace enroll {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultCheckInterval = 1h;
// Two thirds as the renewal rule writes it; the product is taken in double precision.
constexpr double kRenewFraction = 0.6666666666666666;

// The pending certificate left by a replacement interrupted between its two
// renames, when it belongs to the key already in place.
base::Result<base::http::Certificate> finishInterruptedReplacement(const std::string& cert_file,
                                                                   const std::string& key_text) {
  std::string pending_text = TRY(base::ReadFile(pendingPath(cert_file)));
  base::http::Certificate pair = TRY(keyPair(pending_text, key_text));
  TRY(commitPending(cert_file));
  // The pair is complete on disk either way; a failed flush is retried by the next write.
  (void)base::SyncDirectoryOf(cert_file);
  return pair;
}

// The pending pair of a first write interrupted before its first rename, when the
// two files belong together: they are committed as that write would have, key first.
base::Result<base::http::Certificate> finishInterruptedFirstWrite(const std::string& cert_file,
                                                                  const std::string& key_file) {
  std::string key_text = TRY(base::ReadFile(pendingPath(key_file)));
  std::string cert_text = TRY(base::ReadFile(pendingPath(cert_file)));
  base::http::Certificate pair = TRY(keyPair(cert_text, key_text));
  TRY(commitPending(key_file));
  (void)base::SyncDirectoryOf(key_file);
  TRY(commitPending(cert_file));
  (void)base::SyncDirectoryOf(cert_file);
  return pair;
}

base::Result<base::http::Certificate> loadPair(const std::string& cert_file,
                                               const std::string& key_file) {
  CacheLock lock(cert_file);
  auto cert_text = base::ReadFile(cert_file);
  auto key_text = base::ReadFile(key_file);
  if (!key_text) {
    if (key_text.error().Is(base::Code::not_found)) {
      if (auto finished = finishInterruptedFirstWrite(cert_file, key_file))
        return finished;
    }
    return base::Fail(cert_text ? key_text.error() : cert_text.error());
  }
  auto pair = [&]() -> base::Result<base::http::Certificate> {
    if (!cert_text)
      return base::Fail(cert_text.error());
    return keyPair(*cert_text, *key_text);
  }();
  if (pair)
    return pair;
  auto finished = finishInterruptedReplacement(cert_file, *key_text);
  if (finished)
    return finished;
  return pair;
}

}  // namespace

Enroller::Enroller(Private, Config config) : cfg_(std::move(config)) {}

base::Result<std::unique_ptr<Enroller>> Enroller::New(Config config) {
  TRY(config.Identity.Validate());
  if (config.Endpoint.empty() || config.CertFile.empty() || config.KeyFile.empty()) {
    return base::Fail("enroll: Endpoint, CertFile and KeyFile are required",
                      base::Code::invalid_argument);
  }
  if (config.CheckInterval <= base::Duration::zero())
    config.CheckInterval = kDefaultCheckInterval;

  auto enroller = std::make_unique<Enroller>(Private{}, std::move(config));
  base::http::ClientOptions options;
  // Each request carries its own limit (request_limit_, longer for a bootstrap one).
  options.keep_alive = false;
  if (enroller->httpsEndpoint()) {
    mtls::RootPool pool = TRY(enroller->roots());
    const Enroller* self = enroller.get();
    options.tls = mtls::ClientConfig(
        pool, [self] { return self->clientCertificate(); }, enroller->cfg_.ServerName);
  }
  enroller->client_ = std::make_unique<base::http::Client>(std::move(options));
  return enroller;
}

base::Result<base::http::CertificatePtr> Enroller::Certificate() const {
  base::http::CertificatePtr certificate = current();
  if (!certificate)
    return base::Fail("enroll: no certificate yet (call Ensure first)");
  return certificate;
}

base::Result<base::http::CertificatePtr> Enroller::clientCertificate() const {
  base::http::CertificatePtr certificate = current();
  if (!certificate)
    return std::make_shared<const base::http::Certificate>();
  return certificate;
}

base::Result<mtls::RootPool> Enroller::roots() const {
  if (!cfg_.TrustBundlePath.empty())
    return mtls::LoadBundle(cfg_.TrustBundlePath);
  if (cfg_.TrustBundle.empty()) {
    return base::Fail("enroll: TrustBundlePath or TrustBundle is required for an https endpoint",
                      base::Code::invalid_argument);
  }
  mtls::RootPool pool = mtls::PoolFromPEM(cfg_.TrustBundle);
  if (pool.count == 0)
    return base::Fail("enroll: no certificates in the embedded trust bundle");
  return pool;
}

base::Result<std::string> Enroller::token() const {
  if (!cfg_.Token.empty())
    return cfg_.Token;
  if (cfg_.TokenFile.empty())
    return std::string();
  auto content = base::ReadFile(cfg_.TokenFile);
  if (!content)
    return base::Wrap("enroll: read token file", std::move(content).error());
  return base::TrimSpace(*content);
}

base::Result<base::http::CertificatePtr> Enroller::loadCache() const {
  base::http::Certificate pair = TRY(loadPair(cfg_.CertFile, cfg_.KeyFile));
  Validity leaf = TRY(validity(pair.leaf()));
  if (base::Time::Now() > leaf.not_after) {
    return base::Fail("enroll: cached certificate expired " +
                      base::FormatUTCDefault(leaf.not_after));
  }
  return std::make_shared<const base::http::Certificate>(std::move(pair));
}

std::optional<base::Time> Enroller::renewalPoint(const base::http::Certificate& certificate) {
  if (certificate.leaf() == nullptr)
    return std::nullopt;
  auto leaf = validity(certificate.leaf());
  if (!leaf)
    return std::nullopt;
  // Saturating: a validity that does not fit in 64-bit nanoseconds holds the extreme value.
  base::Duration lifetime = leaf->not_after - leaf->not_before;
  auto offset = static_cast<std::int64_t>(static_cast<double>(lifetime.count()) * kRenewFraction);
  return leaf->not_before + base::Duration(offset);
}

bool Enroller::shouldRenew(const base::http::Certificate& certificate, base::Time now) {
  std::optional<base::Time> renew_at = renewalPoint(certificate);
  return !renew_at || now > *renew_at;
}

base::Context::Clock::time_point Enroller::nextCheck(
    base::Context::Clock::time_point next_tick) const {
  base::http::CertificatePtr certificate = current();
  if (!certificate)
    return next_tick;
  std::optional<base::Time> renew_at = renewalPoint(*certificate);
  base::Time now = base::Time::Now();
  // A point already passed is left to the ticks, so that a failing renewal is not retried
  // without pause.
  if (!renew_at || *renew_at <= now)
    return next_tick;
  // Just after the point, since a certificate is due only once it has passed.
  auto due = base::Context::Clock::now() + (*renew_at - now) + 1ms;
  return std::min(next_tick, due);
}

base::Result<base::http::CertificatePtr> Enroller::Ensure(const base::Context& ctx) {
  auto cached = loadCache();
  if (cached) {
    // A due certificate becomes current first, so that its renewal authenticates with it.
    makeCurrent(*cached);
    if (!shouldRenew(**cached, base::Time::Now()))
      return *cached;
  }
  auto issued = enroll(ctx);
  if (issued) {
    makeCurrent(*issued);
    return *issued;
  }
  if (cached)
    return *cached;
  // A cache that is there but cannot be read is not the same as none at all.
  if (cached.error().Is(base::Code::permission_denied)) {
    return base::Wrap("enroll: cached certificate unreadable (" + cached.error().text() +
                          ") and enrollment failed",
                      std::move(issued).error());
  }
  return base::Wrap("enroll: no cached certificate and enrollment failed",
                    std::move(issued).error());
}

void Enroller::Run(const base::Context& ctx, base::Logger& logger) {
  auto next_tick = base::Context::Clock::now() + cfg_.CheckInterval;
  for (;;) {
    if (!ctx.Sleep(nextCheck(next_tick) - base::Context::Clock::now()))
      return;
    // Ticks that fell due during a long exchange are not made up.
    auto now = base::Context::Clock::now();
    while (next_tick <= now)
      next_tick += cfg_.CheckInterval;

    base::http::CertificatePtr certificate = current();
    if (certificate && !shouldRenew(*certificate, base::Time::Now()))
      continue;
    auto renewed = enroll(ctx);
    if (!renewed) {
      logger.Warn("certificate renewal failed; serving cached certificate",
                  {{"err", renewed.error()}});
      continue;
    }
    makeCurrent(*renewed);
    auto leaf = validity((*renewed)->leaf());
    logger.Info("certificate renewed", {{"identity", cfg_.Identity.URI()},
                                        {"notAfter", leaf ? leaf->not_after : base::Time{}}});
  }
}

}  // namespace enroll
