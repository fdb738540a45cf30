// The enroller owns the workload's client certificate: it loads it from the
// cache files, obtains one from the platform's certificate authority with a
// bootstrap credential when there is none, renews it over mutual TLS after two
// thirds of its lifetime, and serves the current one to every TLS handshake.
//
//   auto enroller = TRY(enroll::Enroller::New(config));
//   TRY(enroller->Ensure(ctx));  // cached, renewed or newly issued
//   auto source = [&] { return enroller->Certificate(); };
//   http::Client client({.tls = mtls::ClientConfig(roots, source, "")});
//   enroller->Run(ctx, logger);  // keeps it fresh until ctx ends
//   TRY(enroller->Revoke(ctx));  // when the workload leaves the platform
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http.h"
#include "base/log.h"
#include "base/timetext.h"
#include "sdk/identity/identity.h"
#include "sdk/mtls/mtls.h"

namespace enroll {

struct Config {
  // Base URL of the certificate authority; "/v1/issue" is appended.
  std::string Endpoint;
  // PEM roots for an https endpoint: the file takes precedence over the text.
  std::string TrustBundlePath;
  std::string TrustBundle;
  // Name the authority's certificate must match; empty: the URL's host.
  std::string ServerName;
  identity::Identity Identity;
  std::vector<std::string> DNSNames;
  std::string CertFile;
  std::string KeyFile;
  // Period of the renewal check; zero or negative means one hour.
  base::Duration CheckInterval{0};
  // Bootstrap credentials, used only while no certificate is held: the token
  // (or the trimmed content of TokenFile), else the activation key.
  std::string Token;
  std::string TokenFile;
  std::string ActivationKey;
};

class Enroller {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Checks the configuration and builds the authority client; no request, no file read.
  static base::Result<std::unique_ptr<Enroller>> New(Config config);

  // The current certificate; an error while none is held, so that a handshake
  // that needs one fails instead of going on without it.
  base::Result<base::http::CertificatePtr> Certificate() const;
  // A usable certificate: the cached one, renewed when due, or a newly issued one.
  base::Result<base::http::CertificatePtr> Ensure(const base::Context& ctx);
  // Renews the current certificate when due, every CheckInterval and at the
  // moment it falls due if that comes sooner (a certificate that lives for less
  // than the interval would otherwise lapse), until ctx ends.
  void Run(const base::Context& ctx, base::Logger& logger);
  // Asks the authority to revoke the current certificate (DELETE /v1/cert,
  // authenticated with that certificate). A failed request is returned as the
  // client reported it; a refusal is the reply's status line ("403 Forbidden"),
  // carrying its status code.
  base::Result<void> Revoke(const base::Context& ctx);

  Enroller(Private, Config config);
  Enroller(const Enroller&) = delete;
  Enroller& operator=(const Enroller&) = delete;

 private:
  friend struct EnrollerTestPeer;

  // The current certificate or an empty one: the authority accepts a first
  // request without a client certificate.
  base::Result<base::http::CertificatePtr> clientCertificate() const;
  base::Result<mtls::RootPool> roots() const;
  base::Result<std::string> token() const;
  base::Result<base::http::CertificatePtr> loadCache() const;
  // Two thirds into the certificate's validity; none when it has no readable one.
  static std::optional<base::Time> renewalPoint(const base::http::Certificate& certificate);
  static bool shouldRenew(const base::http::Certificate& certificate, base::Time now);
  // The earlier of the next tick and the moment the current certificate falls due.
  base::Context::Clock::time_point nextCheck(base::Context::Clock::time_point next_tick) const;
  // Obtains a new certificate and caches it; does not make it current.
  base::Result<base::http::CertificatePtr> enroll(const base::Context& ctx);

  // True for an https endpoint, which needs roots and a credential (a byte prefix test).
  bool httpsEndpoint() const { return cfg_.Endpoint.starts_with("https://"); }
  base::http::CertificatePtr current() const { return cur_.load(); }
  void makeCurrent(base::http::CertificatePtr certificate) { cur_.store(std::move(certificate)); }

  Config cfg_;
  std::unique_ptr<base::http::Client> client_;
  // The limit of one exchange, and how much longer the reply to a request that
  // carries a one-time credential is awaited.
  base::Duration request_limit_ = mtls::kRequestTimeout;
  base::Duration late_reply_grace_ = std::chrono::seconds(60);
  // Swapped whole, never emptied once set; read by every handshake.
  std::atomic<base::http::CertificatePtr> cur_;
};

}  // namespace enroll
