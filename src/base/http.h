// An HTTP/1.1 client on libcurl for every network exchange of the agent: echo
// services, the platform API, the certificate authority and downloads.
//
// Each Client has its own settings and its own connections. Do() may be called
// from several threads at once; cancelling the request's Context aborts the
// transfer promptly.
//
//   http::Client client({.family = http::Family::ipv4, .request_timeout = 8s});
//   auto response = TRY(client.Do(ctx, {.method = "GET", .url = url, .body_limit = 256}));
//   if (response.status != 200) ...
//
// curl_global_init is called once, by main (or the test main), before any Client exists.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/openssl.h"

namespace base::http {

// A client certificate as a TLS handshake presents it: the chain (leaf first) and
// its private key. Published certificates are never changed; an empty chain means
// "present no certificate".
struct Certificate {
  std::vector<X509Ptr> chain{};
  EvpPkeyPtr key{};

  bool empty() const { return chain.empty(); }
  X509* leaf() const { return chain.empty() ? nullptr : chain.front().get(); }
};
using CertificatePtr = std::shared_ptr<const Certificate>;

// Asked at each handshake in which the server requests a client certificate. An
// error aborts the handshake, and its text becomes the request's error text.
using GetCertificate = std::function<Result<CertificatePtr>()>;

struct TlsSettings {
  // PEM text of the only trusted roots; the system trust store is not consulted.
  std::string roots_pem{};
  // Source of the client certificate; empty: never present one.
  GetCertificate get_certificate{};
  // Name the server certificate must match; empty: the URL's host.
  std::string server_name{};
};

enum class Family { any, ipv4, ipv6 };

struct ClientOptions {
  Family family = Family::any;
  // Zero means no limit of that kind.
  Duration connect_timeout{0};          // TCP connect and TLS handshake
  Duration response_header_timeout{0};  // from the end of the request to the headers
  Duration request_timeout{0};          // the whole exchange, body included
  bool keep_alive = true;
  // Private roots and client certificate; nullopt: the system trust store, no certificate.
  std::optional<TlsSettings> tls{};
};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> body{};
  // At most this many body bytes are read; the rest is left unread.
  std::size_t body_limit = std::numeric_limits<std::size_t>::max();
  // Replaces the client's request_timeout for this request (zero: no limit).
  std::optional<Duration> timeout{};
  // Ends the transfer when no body byte has arrived for this long (zero: no such limit).
  Duration stall_timeout{0};
  // When set, body bytes are handed here as they arrive instead of being kept in
  // Response::body; an error ends the transfer with that error.
  std::function<Result<void>(std::string_view chunk)> on_body{};
  // When set, called once with the final reply's status and headers, before its
  // first body byte; an error ends the transfer with that error.
  std::function<Result<void>(const Response& head)> on_headers{};
};

struct Response {
  int status = 0;
  std::string status_line{};  // "404 Not Found": the code and the server's reason phrase
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the reply (redirects followed, at most 10; never
  // from https to another scheme, and the Authorization and Cookie headers only to
  // the scheme, host and port of the request's own URL).
  // Transport failures read like `Get "https://host/": <cause>`; a cancelled or
  // expired context gives an error with Code::canceled or Code::deadline_exceeded.
  // The client's own time limits give Code::deadline_exceeded as well, however long
  // a name lookup takes; other connection failures give Code::unavailable, a URL no
  // request can be built from Code::invalid_request (and nothing is sent). A failure
  // after the reply's headers arrived is one of reading the body: it has no request
  // prefix and carries the reply's HttpStatus(). An error from on_headers or on_body
  // is returned as it is.
  Result<Response> Do(const Context& ctx, const Request& request);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::http
