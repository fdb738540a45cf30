#include "lab/server.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/quote.h"
#include "base/strings.h"
#include "base/timetext.h"
#include "lab/files.h"
#include "lab/layout.h"
#include "lab/pki.h"
#include "lab/state.h"
#include "sdk/identity/identity.h"

namespace lab {
namespace {

using base::Fail;
using base::Result;
using json = nlohmann::ordered_json;

constexpr std::size_t kWorkerThreads = 16;
constexpr std::size_t kBodyLimit = 1 << 20;
constexpr std::size_t kDownloadChunk = 64 * 1024;
// A hanging request is released after this long even if the lab keeps running.
constexpr base::Duration kHangLimit = std::chrono::minutes(10);
constexpr std::string_view kSessionContext = "pelicor-lab";

// Wakes delayed and hanging requests when the services stop, so that stopping
// never waits for them.
class Stopper {
 public:
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
  }
  // Waits for the duration; false when the services stop first.
  bool Sleep(base::Duration duration) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, duration, [this] { return stopping_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
};

struct Material {
  base::X509Ptr root;
  base::EvpPkeyPtr root_key;
  base::X509Ptr server;
  base::EvpPkeyPtr server_key;
};

Result<Material> loadMaterial(const Layout& layout) {
  if (!Exists(layout.root_cert())) {
    return Fail(layout.dir + " is not a lab directory (create one with: pelicor-lab init " +
                layout.dir + ")");
  }
  Material material;
  material.root = TRY(ParseCertificatePem(TRY(ReadFile(layout.root_cert()))));
  material.root_key = TRY(ParsePrivateKeyPem(TRY(ReadFile(layout.root_key()))));
  material.server = TRY(ParseCertificatePem(TRY(ReadFile(layout.server_cert()))));
  material.server_key = TRY(ParsePrivateKeyPem(TRY(ReadFile(layout.server_key()))));
  return material;
}

enum class ClientCerts { optional, required };

// The CA asks for a client certificate but lets the handshake succeed with any
// or none: a renewal's certificate is judged per request, so that a bootstrap
// credential still works next to a stale certificate and a refusal can say why.
int acceptAnyCertificate(int, X509_STORE_CTX*) {
  return 1;
}

std::function<bool(SSL_CTX&)> tlsSetup(const Material& material, ClientCerts mode) {
  return [&material, mode](SSL_CTX& ctx) {
    if (SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(&ctx, material.server.get()) != 1 ||
        SSL_CTX_use_PrivateKey(&ctx, material.server_key.get()) != 1 ||
        SSL_CTX_check_private_key(&ctx) != 1 ||
        X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), material.root.get()) != 1 ||
        SSL_CTX_add_client_CA(&ctx, material.root.get()) != 1 ||
        SSL_CTX_set_session_id_context(
            &ctx, reinterpret_cast<const unsigned char*>(kSessionContext.data()),
            unsigned(kSessionContext.size())) != 1) {
      return false;
    }
    if (mode == ClientCerts::required) {
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      SSL_CTX_set_purpose(&ctx, X509_PURPOSE_SSL_CLIENT);
    } else {
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, acceptAnyCertificate);
    }
    return true;
  };
}

std::string timeText(const base::Time& t) {
  return base::FormatRFC3339(t, base::Precision::nanoseconds_trimmed, base::Zone::utc);
}

std::string reasonText(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 401:
      return "unauthorized";
    case 403:
      return "forbidden";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 413:
      return "request too large";
    default:
      return "status " + std::to_string(status);
  }
}

// The API answers refusals as JSON objects with an "error" member, the CA as
// plain text; both end with a line feed.
enum class Style { text, json };

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump() + "\n", "application/json");
}

void refuse(httplib::Response& res, Style style, int status, const std::string& message) {
  if (style == Style::json) {
    reply(res, status, json{{"error", message}});
    return;
  }
  res.status = status;
  res.set_content(message + "\n", "text/plain; charset=utf-8");
}

// The agent whose verified, unrevoked certificate the connection presented.
struct Caller {
  AgentName name;
  std::string uri;
  std::string serial;
};

// nullopt when the connection presented no certificate.
Result<std::optional<Caller>> presentedAgent(const httplib::Request& req, X509* root,
                                             const State& state) {
  X509* peer = req.ssl != nullptr ? SSL_get0_peer_certificate(req.ssl) : nullptr;
  if (peer == nullptr)
    return std::nullopt;
  if (auto verified = VerifyClientCertificate(peer, SSL_get_peer_cert_chain(req.ssl), root);
      !verified) {
    return base::Wrap("client certificate", verified.error());
  }
  std::string serial = SerialHex(peer);
  if (state.revoked.contains(serial))
    return Fail("client certificate " + serial + " is revoked");
  std::vector<std::string> uris = UriNames(peer);
  std::optional<AgentName> name = uris.size() == 1 ? ParseAgentUri(uris[0]) : std::nullopt;
  if (!name)
    return Fail("client certificate " + serial + " names no agent");
  return Caller{*name, uris[0], serial};
}

class Platform {
 public:
  Platform(const ServeOptions& options, const Material& material, base::Logger& log,
           Stopper& stopper)
      : options_(options),
        layout_{options.dir},
        store_(options.dir),
        material_(material),
        log_(log),
        stopper_(stopper) {}

  void InstallCa(httplib::Server& server) {
    prepare(server, "ca", Style::text);
    server.Post("/v1/issue", ca([this](const auto& req, auto& res) { issue(req, res); }));
    server.Delete("/v1/cert", ca([this](const auto& req, auto& res) { revoke(req, res); }));
  }

  void InstallApi(httplib::Server& server) {
    prepare(server, "api", Style::json);
    server.Post("/v1/update", api([this](const Caller& caller, const auto& req, auto& res) {
                  update(caller, req, res);
                }));
    server.Get("/v1/whoami", api([this](const Caller& caller, const auto& req, auto& res) {
                 whoami(caller, req, res);
               }));
    server.Get("/v1/status",
               api([this](const Caller& caller, const auto&, auto& res) { status(caller, res); }));
    server.Delete("/v1/record", api([this](const Caller& caller, const auto&, auto& res) {
                    deleteRecord(caller, res);
                  }));
    server.Get("/v1/agent/release",
               api([this](const Caller&, const auto&, auto& res) { release(res); }));
    server.Get("/v1/agent/download/(.+)", api([this](const Caller&, const auto& req, auto& res) {
                 download(req.matches[1].str(), res);
               }));
  }

  void InstallEcho(httplib::Server& server) {
    prepare(server, "echo", Style::text);
    server.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      std::string answer =
          options_.echo_answer.empty() ? PeerAddress(req.remote_addr) : options_.echo_answer;
      res.set_content(answer + "\n", "text/plain; charset=utf-8");
    });
  }

 private:
  void prepare(httplib::Server& server, std::string service, Style style) {
    server.new_task_queue = [] {
      // The server owns and deletes its task queue.
      return std::make_unique<httplib::ThreadPool>(kWorkerThreads).release();
    };
    server.set_payload_max_length(kBodyLimit);
    server.set_error_handler([style](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty())
        refuse(res, style, res.status, reasonText(res.status));
    });
    // Only the method, path, status and peer: never headers or bodies, which
    // carry the credentials.
    server.set_logger([this, service](const httplib::Request& req, const httplib::Response& res) {
      log_.Info("request", {{"service", service},
                            {"method", req.method},
                            {"path", req.path},
                            {"status", std::int64_t(res.status)},
                            {"peer", peerText(req)}});
    });
  }

  static std::string peerText(const httplib::Request& req) {
    std::string address = PeerAddress(req.remote_addr);
    if (address.find(':') != std::string::npos)
      address = "[" + address + "]";
    return address + ":" + std::to_string(req.remote_port);
  }

  using CaHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
  using ApiHandler =
      std::function<void(const Caller&, const httplib::Request&, httplib::Response&)>;

  httplib::Server::Handler ca(CaHandler handler) {
    return
        [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
          if (applyFault(req.path, res, Style::text))
            return;
          handler(req, res);
        };
  }

  // Faults come after the certificate check: they never let a caller without a
  // valid agent certificate through.
  httplib::Server::Handler api(ApiHandler handler) {
    return
        [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
          Result<State> state = store_.Read();
          if (!state)
            return refuse(res, Style::json, 500, "lab state: " + state.error().text());
          Result<std::optional<Caller>> caller = presentedAgent(req, material_.root.get(), *state);
          if (!caller)
            return refuse(res, Style::json, 403, caller.error().text());
          if (!*caller)
            return refuse(res, Style::json, 401, "no client certificate");
          if (applyFault(req.path, res, Style::json))
            return;
          handler(**caller, req, res);
        };
  }

  // True when a fault answered the request.
  bool applyFault(const std::string& path, httplib::Response& res, Style style) {
    Result<State> state = store_.Read();
    if (!state) {
      refuse(res, style, 500, "lab state: " + state.error().text());
      return true;
    }
    auto found = state->faults.find(path);
    if (found == state->faults.end())
      return false;
    Fault fault = found->second;
    if (fault.remaining > 0) {
      bool still_set = false;
      auto counted = store_.Update([&](State& current) -> Result<void> {
        auto it = current.faults.find(path);
        if (it == current.faults.end())
          return {};
        still_set = true;
        fault = it->second;
        if (it->second.remaining > 0 && --it->second.remaining == 0)
          current.faults.erase(it);
        return {};
      });
      if (!counted) {
        refuse(res, style, 500, "lab state: " + counted.error().text());
        return true;
      }
      if (!still_set)
        return false;
    }
    if (fault.delay > base::Duration::zero() && !stopper_.Sleep(fault.delay)) {
      refuse(res, style, 503, "lab stopping");
      return true;
    }
    if (fault.hang) {
      bool released = stopper_.Sleep(kHangLimit);
      refuse(res, style, released ? 504 : 503, released ? "hang limit reached" : "lab stopping");
      return true;
    }
    if (!fault.status)
      return false;
    std::string content_type = fault.content_type;
    if (content_type.empty()) {
      bool is_json = !json::parse(fault.body, nullptr, false).is_discarded();
      content_type = is_json ? "application/json" : "text/plain; charset=utf-8";
    }
    res.status = *fault.status;
    res.set_content(fault.body, content_type);
    return true;
  }

  // Certificate authority.

  void issue(const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return refuse(res, Style::text, 400, "request body is not a JSON object");
    }
    auto csr = body.find("csr");
    auto uri = body.find("uri");
    if (csr == body.end() || !csr->is_string()) {
      return refuse(res, Style::text, 400, "request has no \"csr\" string");
    }
    if (uri == body.end() || !uri->is_string()) {
      return refuse(res, Style::text, 400, "request has no \"uri\" string");
    }
    auto dns_names = body.find("dnsNames");
    if (dns_names != body.end() && !dns_names->is_null() &&
        !(dns_names->is_array() && dns_names->empty())) {
      return refuse(res, Style::text, 400, "DNS names are not certified for agents");
    }
    std::string requested = uri->get<std::string>();
    std::optional<AgentName> name = ParseAgentUri(requested);
    if (!name) {
      return refuse(res, Style::text, 400,
                    "uri " + base::Quote(requested) + " is not spiffe://" +
                        std::string(identity::TrustDomain) + "/t/<tenant>/pel/agent/<id>");
    }
    Result<base::X509ReqPtr> request = ParseSigningRequest(csr->get<std::string>());
    if (!request)
      return refuse(res, Style::text, 400, "csr: " + request.error().text());
    EVP_PKEY* public_key = X509_REQ_get0_pubkey(request->get());
    if (auto strong = CheckKeyStrength(public_key); !strong) {
      return refuse(res, Style::text, 400, "csr: " + strong.error().text());
    }

    std::string how;
    if (auto [status, message] = authorizeIssue(req, *name, requested, how); status != 0) {
      return refuse(res, Style::text, status, message);
    }

    base::Time now = base::Time::FromUnix(base::Time::Now().unix_seconds);
    Result<base::X509Ptr> cert = IssueClientCertificate(
        public_key, material_.root.get(), material_.root_key.get(),
        {.uri = requested, .not_before = now, .lifetime = options_.cert_lifetime});
    if (!cert)
      return refuse(res, Style::text, 500, "issue: " + cert.error().text());
    Result<std::string> pem = CertificatePem(cert->get());
    if (!pem)
      return refuse(res, Style::text, 500, "issue: " + pem.error().text());
    log_.Info("certificate issued", {{"uri", requested},
                                     {"serial", SerialHex(cert->get())},
                                     {"notAfter", NotAfter(cert->get())},
                                     {"auth", how}});
    reply(res, 201, json{{"cert", *pem}, {"chain", ""}});
  }

  // {0, ""} when the request may have its certificate; `how` names the credential.
  std::pair<int, std::string> authorizeIssue(const httplib::Request& req, const AgentName& name,
                                             const std::string& uri, std::string& how) {
    std::string authorization = req.get_header_value("Authorization");
    if (authorization.empty()) {
      how = "renewal";
      return authorizeRenewal(req, uri);
    }
    std::size_t space = authorization.find(' ');
    std::string scheme = authorization.substr(0, space);
    std::string secret =
        space == std::string::npos ? "" : base::TrimSpace(authorization.substr(space + 1));
    if (base::EqualsIgnoringCase(scheme, "bearer")) {
      how = "token";
      return consumeToken(secret, name);
    }
    if (base::EqualsIgnoringCase(scheme, "activation")) {
      how = "activation key";
      return checkActivationKey(secret, name);
    }
    return {401, "unsupported Authorization scheme (use Bearer or Activation)"};
  }

  std::pair<int, std::string> consumeToken(const std::string& token, const AgentName& name) {
    if (token.empty())
      return {401, "empty enrollment token"};
    std::pair<int, std::string> refusal{0, ""};
    auto updated = store_.Update([&](State& state) -> Result<void> {
      auto it = state.tokens.find(SecretDigest(token));
      if (it == state.tokens.end()) {
        refusal = {401, "unknown enrollment token"};
      } else if (it->second.used) {
        refusal = {403, "enrollment token already used"};
      } else if (it->second.tenant != name.tenant || it->second.id != name.id) {
        refusal = {403, "enrollment token is for agent " + it->second.id + " of tenant " +
                            it->second.tenant};
      } else {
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

  std::pair<int, std::string> checkActivationKey(const std::string& key, const AgentName& name) {
    if (key.empty())
      return {401, "empty activation key"};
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

  std::pair<int, std::string> authorizeRenewal(const httplib::Request& req,
                                               const std::string& uri) {
    Result<State> state = store_.Read();
    if (!state)
      return {500, "lab state: " + state.error().text()};
    Result<std::optional<Caller>> caller = presentedAgent(req, material_.root.get(), *state);
    if (!caller)
      return {403, caller.error().text()};
    if (!*caller) {
      return {401,
              "no credential: send \"Authorization: Bearer <token>\" or \"Authorization: "
              "Activation <key>\", or present the current certificate"};
    }
    if ((*caller)->uri != uri) {
      return {403, "client certificate is for " + (*caller)->uri + ", not " + uri};
    }
    return {0, ""};
  }

  void revoke(const httplib::Request& req, httplib::Response& res) {
    X509* peer = req.ssl != nullptr ? SSL_get0_peer_certificate(req.ssl) : nullptr;
    if (peer == nullptr)
      return refuse(res, Style::text, 401, "no client certificate to revoke");
    auto verified =
        VerifyClientCertificate(peer, SSL_get_peer_cert_chain(req.ssl), material_.root.get());
    if (!verified) {
      return refuse(res, Style::text, 403, "client certificate: " + verified.error().text());
    }
    std::string serial = SerialHex(peer);
    auto updated = store_.Update([&](State& state) -> Result<void> {
      state.revoked.insert(serial);
      return {};
    });
    if (!updated)
      return refuse(res, Style::text, 500, "lab state: " + updated.error().text());
    std::vector<std::string> uris = UriNames(peer);
    log_.Info("certificate revoked",
              {{"serial", serial}, {"uri", uris.empty() ? std::string() : uris[0]}});
    res.status = 204;
  }

  // DNS-update API.

  std::string recordName(const AgentName& name) const {
    return name.id + "." + name.tenant + "." + options_.zone + ".";
  }
  std::string apexName(const AgentName& name) const {
    return name.tenant + "." + options_.zone + ".";
  }

  void update(const Caller& caller, const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return refuse(res, Style::json, 400, "request body is not a JSON object");
    }
    std::string addresses[2];
    for (int family : {4, 6}) {
      const char* key = family == 4 ? "ipv4" : "ipv6";
      auto member = body.find(key);
      if (member == body.end() || member->is_null())
        continue;
      std::optional<std::string> address =
          member->is_string() ? CanonicalAddress(member->get<std::string>(), family) : std::nullopt;
      if (!address) {
        return refuse(res, Style::json, 400,
                      std::string(key) + " " + member->dump() + " is not an IPv" +
                          std::to_string(family) + " address");
      }
      addresses[family == 4 ? 0 : 1] = *address;
    }
    std::string observed = PeerAddress(req.remote_addr);
    if (addresses[0].empty() && addresses[1].empty()) {
      addresses[AddressFamily(observed) == 6 ? 1 : 0] = observed;
    }

    std::string name = recordName(caller.name);
    bool changed = false;
    std::string warning;
    auto updated = store_.Update([&](State& state) -> Result<void> {
      base::Time now = base::Time::Now();
      auto it = state.records.find(name);
      changed = it == state.records.end() || it->second.ipv4 != addresses[0] ||
                it->second.ipv6 != addresses[1];
      Record& record = state.records[name];
      record.ipv4 = addresses[0];
      record.ipv6 = addresses[1];
      record.updated = now;
      if (changed)
        record.changed = now;
      if (auto notice = state.notices.find(caller.name.tenant); notice != state.notices.end()) {
        warning = notice->second;
      }
      return {};
    });
    if (!updated)
      return refuse(res, Style::json, 500, "lab state: " + updated.error().text());
    log_.Info(
        "record updated",
        {{"fqdn", name}, {"ipv4", addresses[0]}, {"ipv6", addresses[1]}, {"changed", changed}});

    json answer = {{"fqdn", name}};
    if (!addresses[0].empty())
      answer["ipv4"] = addresses[0];
    if (!addresses[1].empty())
      answer["ipv6"] = addresses[1];
    answer["observed"] = observed;
    answer["changed"] = changed;
    answer["apex"] = apexName(caller.name);
    if (!warning.empty())
      answer["warning"] = warning;
    reply(res, 200, answer);
  }

  void whoami(const Caller& caller, const httplib::Request& req, httplib::Response& res) {
    std::string observed = PeerAddress(req.remote_addr);
    reply(res, 200,
          json{{"fqdn", recordName(caller.name)},
               {"observed", observed},
               {"observedPublic", IsPublic(observed)}});
  }

  void status(const Caller& caller, httplib::Response& res) {
    Result<State> state = store_.Read();
    if (!state)
      return refuse(res, Style::json, 500, "lab state: " + state.error().text());
    std::string name = recordName(caller.name);
    auto it = state->records.find(name);
    if (it == state->records.end())
      return refuse(res, Style::json, 404, "no record for " + name);
    json answer = json::object();
    if (!it->second.ipv4.empty())
      answer["ipv4"] = it->second.ipv4;
    if (!it->second.ipv6.empty())
      answer["ipv6"] = it->second.ipv6;
    answer["updatedAt"] = timeText(it->second.updated);
    answer["changedAt"] = timeText(it->second.changed);
    reply(res, 200, answer);
  }

  void deleteRecord(const Caller& caller, httplib::Response& res) {
    std::string name = recordName(caller.name);
    bool found = false;
    auto updated = store_.Update([&](State& state) -> Result<void> {
      found = state.records.erase(name) > 0;
      return {};
    });
    if (!updated)
      return refuse(res, Style::json, 500, "lab state: " + updated.error().text());
    if (!found)
      return refuse(res, Style::json, 404, "no record for " + name);
    log_.Info("record deleted", {{"fqdn", name}});
    res.status = 204;
  }

  void release(httplib::Response& res) {
    Result<State> state = store_.Read();
    if (!state)
      return refuse(res, Style::json, 500, "lab state: " + state.error().text());
    if (!state->release)
      return refuse(res, Style::json, 404, "no release published");
    res.status = 200;
    res.set_content(state->release->envelope, "application/json");
  }

  // Only the names of the current release are served, so no request path can
  // reach any other file.
  void download(const std::string& name, httplib::Response& res) {
    Result<State> state = store_.Read();
    if (!state)
      return refuse(res, Style::json, 500, "lab state: " + state.error().text());
    bool published = false;
    if (state->release) {
      for (const PublishedArtifact& artifact : state->release->artifacts) {
        published = published || artifact.name == name;
      }
    }
    if (!published)
      return refuse(res, Style::json, 404, "no artifact " + base::Quote(name));
    std::string path = layout_.artifact(name);
    auto file = std::make_shared<base::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (file->get() < 0 || ::fstat(file->get(), &info) != 0)
      return refuse(res, Style::json, 500, base::Error::Errno("open " + path, errno).text());
    res.status = 200;
    // Streamed from the file, so that artifacts of any size cost the lab little memory.
    res.set_content_provider(
        std::size_t(info.st_size), "application/octet-stream",
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          char buffer[kDownloadChunk];
          ssize_t count =
              ::pread(file->get(), buffer, std::min(length, sizeof buffer), off_t(offset));
          return count > 0 && sink.write(buffer, std::size_t(count));
        });
  }

  const ServeOptions& options_;
  Layout layout_;
  StateStore store_;
  const Material& material_;
  base::Logger& log_;
  Stopper& stopper_;
};

// A server with the address it listens on and the thread that runs it.
struct Service {
  std::string name;
  std::string scheme;
  std::unique_ptr<httplib::Server> server;
  ListenAddress address;
  std::thread thread;
  std::atomic<bool> ended_early{false};
};

// The library's default adds SO_REUSEPORT, with which a second lab could listen on
// the same port and take every other connection; SO_REUSEADDR alone refuses it.
void exclusiveAddress(socket_t socket) {
  int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

Result<void> listen(Service& service) {
  service.server->set_socket_options(exclusiveAddress);
  const ListenAddress& wanted = service.address;
  int port = wanted.port;
  if (port == 0) {
    port = service.server->bind_to_any_port(wanted.host);
  } else if (!service.server->bind_to_port(wanted.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    return Fail(service.name + ": cannot listen on " + HostPort(wanted) +
                " (address in use or not local?)");
  }
  service.address.port = port;
  return {};
}

// "fault /v1/update: status 503, body "down", for the next 2 requests"
std::string describeFault(const std::string& path, const Fault& fault) {
  std::vector<std::string> parts;
  if (fault.hang)
    parts.push_back("hang");
  if (fault.delay > base::Duration::zero())
    parts.push_back("delay " + base::FormatDuration(fault.delay));
  if (fault.status)
    parts.push_back("status " + std::to_string(*fault.status));
  if (!fault.body.empty())
    parts.push_back("body " + base::Quote(fault.body));
  if (!fault.content_type.empty())
    parts.push_back("content-type " + fault.content_type);
  parts.push_back(fault.remaining > 0 ? "for the next " + std::to_string(fault.remaining) +
                                            (fault.remaining == 1 ? " request" : " requests")
                                      : "until cleared");
  std::string text = "fault " + path + ":";
  for (std::size_t i = 0; i < parts.size(); ++i)
    text += (i == 0 ? " " : ", ") + parts[i];
  return text;
}

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

std::string sslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0)
    return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

}  // namespace

Result<void> Serve(const ServeOptions& options, std::ostream& out, base::Logger& log) {
  Layout layout{options.dir};
  Material material = TRY(loadMaterial(layout));
  State state = TRY(StateStore(options.dir).Read());

  // Stop signals are taken by sigwait below; blocking them before any thread
  // starts keeps them away from the server threads, which inherit the mask.
  sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Stopper stopper;
  Platform platform(options, material, log, stopper);
  std::vector<std::unique_ptr<Service>> services;
  auto add = [&](std::string name, std::string scheme, std::unique_ptr<httplib::Server> server,
                 const ListenAddress& address) -> Result<void> {
    if (!server->is_valid())
      return Fail(name + ": TLS setup failed: " + sslError());
    auto service = std::make_unique<Service>();
    service->name = std::move(name);
    service->scheme = std::move(scheme);
    service->server = std::move(server);
    service->address = address;
    services.push_back(std::move(service));
    return {};
  };
  TRY(add("ca", "https",
          std::make_unique<httplib::SSLServer>(tlsSetup(material, ClientCerts::optional)),
          options.ca));
  TRY(add("api", "https",
          std::make_unique<httplib::SSLServer>(tlsSetup(material, ClientCerts::required)),
          options.api));
  platform.InstallCa(*services[0]->server);
  platform.InstallApi(*services[1]->server);
  if (options.echo) {
    TRY(add("echo", "http", std::make_unique<httplib::Server>(), *options.echo));
    platform.InstallEcho(*services[2]->server);
  }

  for (auto& service : services)
    TRY(listen(*service));
  for (auto& service : services) {
    Service* running = service.get();
    running->thread = std::thread([running] {
      running->server->listen_after_bind();
      // Ending on its own means the server failed: wake the main thread.
      if (!running->ended_early.exchange(true))
        kill(getpid(), SIGTERM);
    });
  }
  // Announce only servers that accept: stop() before that would be lost.
  for (auto& service : services) {
    while (!service->server->is_running() && !service->ended_early) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  for (auto& service : services) {
    std::string url = ServiceUrl(service->scheme, service->address);
    out << service->name << ' ' << url << '\n';
    log.Info("serving", {{"service", service->name}, {"url", url}});
  }
  // Faults live in the lab's state, so one set before a restart is still in force.
  for (const auto& [path, fault] : state.faults)
    out << describeFault(path, fault) << '\n';
  out << "ready" << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  log.Info("lab stopping", {{"signal", std::string(received == SIGINT ? "SIGINT" : "SIGTERM")}});

  std::vector<std::string> failed;
  for (auto& service : services) {
    if (service->ended_early.exchange(true))
      failed.push_back(service->name);
  }
  stopper.Stop();
  for (auto& service : services)
    service->server->stop();
  for (auto& service : services)
    service->thread.join();
  if (!failed.empty()) {
    std::string names;
    for (const std::string& name : failed)
      names += (names.empty() ? "" : ", ") + name;
    return Fail("server stopped unexpectedly: " + names);
  }
  return {};
}

}  // namespace lab
