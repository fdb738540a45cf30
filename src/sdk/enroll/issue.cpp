// The exchanges with the certificate authority: the issue request (a fresh key,
// a signing request that carries nothing but that key, and the identity beside
// it in JSON) and the revocation of the current certificate.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/http_reply.h"
#include "sdk/enroll/cache_files.h"
#include "sdk/enroll/enroll.h"
#include "sdk/enroll/internal/issue_response.h"
#include "sdk/enroll/keypair.h"

namespace enroll {
namespace {

constexpr std::size_t kMaxResponseBytes = 1 << 20;
constexpr mode_t kKeyFileMode = 0600;
constexpr mode_t kCertFileMode = 0644;
// Room for a leaf and a few intermediates; a longer chain still fits where the
// disk has the space.
constexpr std::size_t kCertReserveBytes = 16 * 1024;

// One value, returned every time, so that callers may compare against it.
const base::Error& noCredentialError() {
  static const base::Error error(
      "enroll: no certificate to renew and no enrollment token or activation key configured "
      "\u2014 obtain one from the operator",
      base::Code::invalid_argument);
  return error;
}

base::Result<base::EvpPkeyPtr> generateKey() {
  base::EvpPkeyPtr key(EVP_RSA_gen(2048));
  if (!key)
    return base::Wrap("enroll: generate key", base::OpenSslError("generate RSA key"));
  return key;
}

// PKCS#10 with an empty subject and no extensions, signed with SHA-256.
base::Result<std::string> signingRequestPEM(EVP_PKEY* key) {
  base::X509ReqPtr request(X509_REQ_new());
  base::BioPtr out(BIO_new(BIO_s_mem()));
  if (!request || !out || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_pubkey(request.get(), key) != 1 ||
      X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0 ||
      PEM_write_bio_X509_REQ(out.get(), request.get()) != 1) {
    return base::Wrap("enroll: create CSR", base::OpenSslError("sign request"));
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, std::size_t(length));
}

base::Result<std::string> requestBody(const std::string& csr, const identity::Identity& id,
                                      const std::vector<std::string>& dns_names) {
  try {
    nlohmann::ordered_json body;
    body["csr"] = csr;
    body["uri"] = id.URI();
    body["dnsNames"] =
        dns_names.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(dns_names);
    return body.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(std::string("json: ") + e.what());
  }
}

// Puts the new key on disk and reserves the certificate's space before the
// request, so that no certificate is issued (nor a one-time credential spent)
// that could not be kept: a full disk or a read-only cache fails here.
base::Result<void> reserveCache(const Config& cfg, const std::string& key_text) {
  CacheLock lock(cfg.CertFile);
  if (auto written = writePending(cfg.KeyFile, key_text, kKeyFileMode); !written)
    return base::Wrap("enroll: cache key", std::move(written).error());
  if (auto reserved = reservePending(cfg.CertFile, kCertReserveBytes, kCertFileMode); !reserved) {
    discardPending(cfg.KeyFile);
    return base::Wrap("enroll: cache certificate", std::move(reserved).error());
  }
  return {};
}

void discardCache(const Config& cfg) {
  CacheLock lock(cfg.CertFile);
  discardPending(cfg.KeyFile);
  discardPending(cfg.CertFile);
}

// The reply's certificate goes to disk first, into its reservation, so that a
// crash right after the reply leaves the pending pair the next load commits.
base::Result<void> keepIssuedCertificate(const Config& cfg, const std::string& cert_text) {
  CacheLock lock(cfg.CertFile);
  if (auto filled = fillPending(cfg.CertFile, cert_text, kCertFileMode); !filled)
    return base::Wrap("enroll: cache certificate", std::move(filled).error());
  return {};
}

// Both pending files are whole on disk; they replace their predecessors key first.
// See cache_files.h.
base::Result<void> commitCache(const Config& cfg) {
  CacheLock lock(cfg.CertFile);
  if (auto committed = commitPending(cfg.KeyFile); !committed) {
    discardPending(cfg.CertFile);
    return base::Wrap("enroll: cache key", std::move(committed).error());
  }
  // From here on the pending certificate is what the next load completes the cache
  // with, so it stays even when a step fails. Flushing the key's rename first keeps
  // the certificate's rename from reaching the disk without it.
  (void)base::SyncDirectoryOf(cfg.KeyFile);
  if (auto committed = commitPending(cfg.CertFile); !committed) {
    return base::Wrap("enroll: cache certificate", std::move(committed).error());
  }
  if (auto synced = base::SyncDirectoryOf(cfg.CertFile); !synced) {
    return base::Wrap("enroll: cache certificate", std::move(synced).error());
  }
  if (auto synced = base::SyncDirectoryOf(cfg.KeyFile); !synced) {
    return base::Wrap("enroll: cache key", std::move(synced).error());
  }
  return {};
}

}  // namespace

base::Result<base::http::CertificatePtr> Enroller::enroll(const base::Context& ctx) {
  std::string credential;
  if (base::http::CertificatePtr held = current(); !held || held->empty()) {
    std::string bootstrap_token = TRY(token());
    if (!bootstrap_token.empty()) {
      credential = "Bearer " + bootstrap_token;
    } else if (!cfg_.ActivationKey.empty()) {
      credential = "Activation " + cfg_.ActivationKey;
    } else if (httpsEndpoint()) {
      return base::Fail(noCredentialError());
    }
  }
  bool bootstrap = !credential.empty();

  base::EvpPkeyPtr key = TRY(generateKey());
  std::string csr = TRY(signingRequestPEM(key.get()));
  std::string key_text = TRY(privateKeyPEM(key.get()));
  base::http::Request request;
  request.method = "POST";
  request.url = cfg_.Endpoint + "/v1/issue";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = TRY(requestBody(csr, cfg_.Identity, cfg_.DNSNames));
  request.body_limit = kMaxResponseBytes;
  request.timeout = request_limit_;
  base::Context exchange = ctx;
  if (bootstrap) {
    request.headers.emplace_back("Authorization", std::move(credential));
    // The authority spends a one-time credential before it answers, so once the
    // request is out its reply is awaited whatever the caller asks meanwhile, and
    // a late one is still taken within a grace period.
    exchange = base::Context::Background();
    request.timeout = request_limit_ + late_reply_grace_;
  }
  TRY(reserveCache(cfg_, key_text));
  if (auto ended = ctx.Err(); ended && bootstrap) {
    discardCache(cfg_);
    return base::Wrap("enroll: issue request", std::move(*ended));
  }

  auto issued = [&]() -> base::Result<base::http::CertificatePtr> {
    auto response = client_->Do(exchange, request);
    if (!response)
      return base::Fail(base::http::FailedRequest("enroll: issue request", response.error()));
    if (response->status != 201) {
      return base::Fail(
          base::http::RefusedReply("enroll: issue", *response, base::http::ReplyMessage::body));
    }
    auto reply = internal::parseIssueResponse(response->body);
    if (!reply)
      return base::Wrap("enroll: parse issue response", std::move(reply).error());
    std::string cert_text = reply->cert + reply->chain;
    TRY(keepIssuedCertificate(cfg_, cert_text));
    auto pair = keyPair(cert_text, std::move(key));
    if (!pair)
      return base::Wrap("enroll: assemble key pair", std::move(pair).error());
    return std::make_shared<const base::http::Certificate>(std::move(*pair));
  }();
  if (!issued) {
    discardCache(cfg_);
    return issued;
  }
  TRY(commitCache(cfg_));
  return issued;
}

base::Result<void> Enroller::Revoke(const base::Context& ctx) {
  base::http::Request request;
  request.method = "DELETE";
  request.url = cfg_.Endpoint + "/v1/cert";
  request.body_limit = 0;
  request.timeout = request_limit_;
  auto response = client_->Do(ctx, request);
  if (!response)
    return base::Fail(std::move(response).error());
  if (response->status >= 300)
    return base::Fail(base::Error(response->status_line).WithHttpStatus(response->status));
  return {};
}

}  // namespace enroll
