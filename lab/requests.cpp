/*
 * Shared request handling for the lab's HTTP services. PrepareServer sets up a server's thread
 * pool, body limit, error refusals and request log. Reply and Refuse write JSON or plain-text
 * answers. PresentedAgent turns a connection's client certificate into a Caller by verifying it
 * against the root, checking the state's revocations and reading its single URI name.
 */
#include "lab/requests.h"

#include <openssl/ssl.h>

#include <memory>
#include <vector>

#include "lab/pki.h"

namespace lab {
namespace {

constexpr std::size_t kWorkerThreads = 16;
// Request bodies over 1 << 20 = 1048576 bytes are refused by the library, and reasonText turns its
// 413 into "request too large".
constexpr std::size_t kBodyLimit = 1 << 20;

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
      // Unlisted statuses get a generic text: 500 becomes "status 500".
      return "status " + std::to_string(status);
  }
}

std::string peerText(const httplib::Request& req) {
  std::string address = PeerAddress(req.remote_addr);
  // IPv6 addresses contain colons, so they are bracketed to keep the port apart: "::1" with port
  // 5000 gives "[::1]:5000".
  if (address.find(':') != std::string::npos)
    address = "[" + address + "]";
  return address + ":" + std::to_string(req.remote_port);
}

}  // namespace

void PrepareServer(httplib::Server& server, const std::string& service, Style style,
                   base::Logger& log) {
  server.new_task_queue = [] {
    // The server owns and deletes its task queue.
    return std::make_unique<httplib::ThreadPool>(kWorkerThreads).release();
  };
  server.set_payload_max_length(kBodyLimit);
  server.set_error_handler([style](const httplib::Request&, httplib::Response& res) {
    // Only answers the library left without a body are rewritten, so a handler's own body is kept
    // and the status is never changed.
    if (res.body.empty())
      Refuse(res, style, res.status, reasonText(res.status));
  });
  // The logger is captured by reference, so it must outlive the server.
  server.set_logger([&log, service](const httplib::Request& req, const httplib::Response& res) {
    log.Info("request", {{"service", service},
                         {"method", req.method},
                         {"path", req.path},
                         {"status", std::int64_t(res.status)},
                         {"peer", peerText(req)}});
  });
}

void Reply(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump() + "\n", "application/json");
}

void Refuse(httplib::Response& res, Style style, int status, const std::string& message) {
  if (style == Style::json) {
    Reply(res, status, nlohmann::ordered_json{{"error", message}});
    return;
  }
  res.status = status;
  res.set_content(message + "\n", "text/plain; charset=utf-8");
}

base::Result<std::optional<Caller>> PresentedAgent(const httplib::Request& req, X509* root,
                                                   const State& state) {
  // A plain-HTTP request has no SSL object and counts as presenting no certificate, as does a TLS
  // connection that sent none.
  X509* peer = req.ssl != nullptr ? SSL_get0_peer_certificate(req.ssl) : nullptr;
  if (peer == nullptr)
    return std::nullopt;
  if (auto verified = VerifyClientCertificate(peer, SSL_get_peer_cert_chain(req.ssl), root);
      !verified) {
    return base::Wrap("client certificate", verified.error());
  }
  std::string serial = SerialHex(peer);
  // Serials are compared in SerialHex's lowercase form, the form the state keeps revocations in.
  if (state.revoked.contains(serial))
    return base::Fail("client certificate " + serial + " is revoked");
  std::vector<std::string> uris = UriNames(peer);
  // Exactly one URI name is accepted; zero or several names, or one ParseAgentUri rejects, all
  // give the same failure.
  std::optional<AgentName> name = uris.size() == 1 ? ParseAgentUri(uris[0]) : std::nullopt;
  if (!name)
    return base::Fail("client certificate " + serial + " names no agent");
  return Caller{*name, uris[0], serial};
}

std::string TimeText(const base::Time& t) {
  return base::FormatRFC3339(t, base::Precision::nanoseconds_trimmed, base::Zone::utc);
}

}  // namespace lab
