/*
 * Serves the lab's certificate authority over HTTP: issuing a client certificate on POST and
 * revoking the caller's certificate on DELETE. Each handler is wrapped so that an injected fault
 * for the request's path can answer first. Issuing validates the JSON body, the agent URI and the
 * CSR's key, then authorizes with exactly one credential: an enrollment token, an activation key,
 * or the current client certificate. Only then does it sign a leaf with the root key. Tokens,
 * activation keys and revoked serials live in the lab state, which is read or updated through
 * StateStore.
 */
#include "lab/authority.h"

#include <openssl/ssl.h>

#include <optional>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"
#include "lab/pki.h"
#include "sdk/identity/identity.h"

namespace lab {
namespace {

using base::Fail;
using base::Result;
using json = nlohmann::ordered_json;

}  // namespace

void Authority::Install(httplib::Server& server) {
  server.Post("/v1/issue", withFaults([this](const auto& req, auto& res) { issue(req, res); }));
  server.Delete("/v1/cert", withFaults([this](const auto& req, auto& res) { revoke(req, res); }));
}

httplib::Server::Handler Authority::withFaults(httplib::Server::Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    // When Apply reports that it wrote the response, the real handler never runs.
    if (faults_.Apply(req.path, res, Style::text))
      return;
    handler(req, res);
  };
}

void Authority::issue(const httplib::Request& req, httplib::Response& res) {
  // Parsing without exceptions marks bad JSON as discarded instead of throwing. This lets the same
  // branch refuse both unparsable text and non-object JSON.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return Refuse(res, Style::text, 400, "request body is not a JSON object");
  }
  auto csr = body.find("csr");
  auto uri = body.find("uri");
  if (csr == body.end() || !csr->is_string()) {
    return Refuse(res, Style::text, 400, "request has no \"csr\" string");
  }
  if (uri == body.end() || !uri->is_string()) {
    return Refuse(res, Style::text, 400, "request has no \"uri\" string");
  }
  auto dns_names = body.find("dnsNames");
  // dnsNames may only be absent, null or an empty array; any other value, even an empty string, is
  // refused.
  if (dns_names != body.end() && !dns_names->is_null() &&
      !(dns_names->is_array() && dns_names->empty())) {
    return Refuse(res, Style::text, 400, "DNS names are not certified for agents");
  }
  std::string requested = uri->get<std::string>();
  std::optional<AgentName> name = ParseAgentUri(requested);
  if (!name) {
    return Refuse(res, Style::text, 400,
                  "uri " + base::Quote(requested) + " is not spiffe://" +
                      std::string(identity::TrustDomain) + "/t/<tenant>/pel/agent/<id>");
  }
  // The CSR is parsed and its key checked before authorization, so a token is never spent on a
  // request that would fail anyway.
  Result<base::X509ReqPtr> request = ParseSigningRequest(csr->get<std::string>());
  if (!request)
    return Refuse(res, Style::text, 400, "csr: " + request.error().text());
  EVP_PKEY* public_key = X509_REQ_get0_pubkey(request->get());
  if (auto strong = CheckKeyStrength(public_key); !strong) {
    return Refuse(res, Style::text, 400, "csr: " + strong.error().text());
  }

  std::string how;
  // The status is 0 only when authorized; any other value is the HTTP status of the refusal.
  if (auto [status, message] = authorizeIssue(req, *name, requested, how); status != 0) {
    return Refuse(res, Style::text, status, message);
  }

  // Round-tripping through unix seconds drops the sub-second part, so notBefore is a whole second.
  base::Time now = base::Time::FromUnix(base::Time::Now().unix_seconds);
  Result<base::X509Ptr> cert =
      IssueClientCertificate(public_key, material_.root.get(), material_.root_key.get(),
                             {.uri = requested, .not_before = now, .lifetime = cert_lifetime_});
  if (!cert)
    return Refuse(res, Style::text, 500, "issue: " + cert.error().text());
  Result<std::string> pem = CertificatePem(cert->get());
  if (!pem)
    return Refuse(res, Style::text, 500, "issue: " + pem.error().text());
  log_.Info("certificate issued", {{"uri", requested},
                                   {"serial", SerialHex(cert->get())},
                                   {"notAfter", NotAfter(cert->get())},
                                   {"auth", how}});
  // The chain is sent empty; clients verify the leaf against the root they already hold.
  Reply(res, 201, json{{"cert", *pem}, {"chain", ""}});
}

std::pair<int, std::string> Authority::authorizeIssue(const httplib::Request& req,
                                                      const AgentName& name, const std::string& uri,
                                                      std::string& how) {
  std::string authorization = req.get_header_value("Authorization");
  // A request without an Authorization header can only be a renewal, proven by the TLS client
  // certificate.
  if (authorization.empty()) {
    how = "renewal";
    return Authority::authorizeRenewal(req, uri);
  }
  // The scheme is the text before the first space; a header with no space gives an empty secret,
  // which the credential checks refuse with 401.
  std::size_t space = authorization.find(' ');
  std::string scheme = authorization.substr(0, space);
  std::string secret =
      space == std::string::npos ? "" : base::TrimSpace(authorization.substr(space + 1));
  // Scheme names match regardless of case, so "bearer" and "BEARER" both work.
  if (base::EqualsIgnoringCase(scheme, "bearer")) {
    how = "token";
    return Authority::consumeToken(secret, name);
  }
  if (base::EqualsIgnoringCase(scheme, "activation")) {
    how = "activation key";
    return Authority::checkActivationKey(secret, name);
  }
  return {401, "unsupported Authorization scheme (use Bearer or Activation)"};
}

std::pair<int, std::string> Authority::consumeToken(const std::string& token,
                                                    const AgentName& name) {
  if (token.empty())
    return {401, "empty enrollment token"};
  // The lambda records why it refused and returns an error so that Update fails. Checking
  // `refusal` before `updated` makes the caller get the 401 or 403 instead of the 500 for a failed
  // state update.
  std::pair<int, std::string> refusal{0, ""};
  auto updated = store_.Update([&](State& state) -> Result<void> {
    // Tokens are looked up by the digest of the presented secret, not by the secret itself.
    auto it = state.tokens.find(SecretDigest(token));
    if (it == state.tokens.end()) {
      refusal = {401, "unknown enrollment token"};
    } else if (it->second.used) {
      refusal = {403, "enrollment token already used"};
    } else if (it->second.tenant != name.tenant || it->second.id != name.id) {
      refusal = {403, "enrollment token is for agent " + it->second.id + " of tenant " +
                          it->second.tenant};
    } else {
      // Marking the token used inside the same Update as the lookup is what makes each token good
      // for one issue.
      it->second.used = base::Time::Now();
      return {};
    }
    return Fail("refused");
  });
  if (refusal.first != 0)
    return refusal;
  if (!updated)
    return {500, "lab state: " + updated.error().text()};
  return {0, ""};
}

std::pair<int, std::string> Authority::checkActivationKey(const std::string& key,
                                                          const AgentName& name) {
  if (key.empty())
    return {401, "empty activation key"};
  // Activation keys are only read, never consumed, and bind only the tenant; any agent id of that
  // tenant passes.
  Result<State> state = store_.Read();
  if (!state)
    return {500, "lab state: " + state.error().text()};
  auto it = state->activation_keys.find(SecretDigest(key));
  if (it == state->activation_keys.end())
    return {401, "unknown activation key"};
  if (it->second.tenant != name.tenant) {
    return {403, "activation key is for tenant " + it->second.tenant};
  }
  return {0, ""};
}

std::pair<int, std::string> Authority::authorizeRenewal(const httplib::Request& req,
                                                        const std::string& uri) {
  Result<State> state = store_.Read();
  if (!state)
    return {500, "lab state: " + state.error().text()};
  // An error here means a certificate was presented but rejected, so the message is passed on with
  // 403. An empty optional means no certificate was presented at all, which gets 401.
  Result<std::optional<Caller>> caller = PresentedAgent(req, material_.root.get(), *state);
  if (!caller)
    return {403, caller.error().text()};
  if (!*caller) {
    return {401,
            "no credential: send \"Authorization: Bearer <token>\" or \"Authorization: "
            "Activation <key>\", or present the current certificate"};
  }
  // Renewal may only reissue for the exact URI of the certificate being presented.
  if ((*caller)->uri != uri) {
    return {403, "client certificate is for " + (*caller)->uri + ", not " + uri};
  }
  return {0, ""};
}

void Authority::revoke(const httplib::Request& req, httplib::Response& res) {
  // A plain HTTP request has no SSL object, and a TLS one may have no peer certificate; both get
  // 401.
  X509* peer = req.ssl != nullptr ? SSL_get0_peer_certificate(req.ssl) : nullptr;
  if (peer == nullptr)
    return Refuse(res, Style::text, 401, "no client certificate to revoke");
  // Only a certificate that chains to the lab root may be revoked, so a self-made certificate
  // cannot add serials to the revoked set.
  auto verified =
      VerifyClientCertificate(peer, SSL_get_peer_cert_chain(req.ssl), material_.root.get());
  if (!verified) {
    return Refuse(res, Style::text, 403, "client certificate: " + verified.error().text());
  }
  std::string serial = SerialHex(peer);
  auto updated = store_.Update([&](State& state) -> Result<void> {
    // Serials are kept in a set, so revoking the same certificate twice leaves one entry.
    state.revoked.insert(serial);
    return {};
  });
  if (!updated)
    return Refuse(res, Style::text, 500, "lab state: " + updated.error().text());
  std::vector<std::string> uris = UriNames(peer);
  log_.Info("certificate revoked",
            {{"serial", serial}, {"uri", uris.empty() ? std::string() : uris[0]}});
  res.status = 204;
}

}  // namespace lab
