// Longer than most files here on purpose: one transfer's libcurl callbacks, the
// options that install them and the loop that drives them all work on the
// private per-hop state; split up, that state would need a header only this
// file reads.
#include "base/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/quote.h"
#include "base/strings.h"

namespace base::http {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::string_view_literals;

// A client gives up after this many redirects: more means a loop.
constexpr int kMaxRedirects = 10;
// Of a redirect reply's body, this much is read and dropped before the connection is given up.
constexpr std::size_t kRedirectBodyDrain = 2048;
// Longest sleep in the transfer loop: curl's own timers wake it earlier when needed.
constexpr auto kMaxPollWait = std::chrono::milliseconds(1000);
// Idle transfer engines (each with its connection cache) a keep-alive client keeps.
constexpr std::size_t kMaxIdleMultis = 8;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// "GET" reads "Get" in error texts: `Get "https://host/": <cause>`.
std::string methodTitle(std::string_view method) {
  std::string title(method);
  for (std::size_t i = 0; i < title.size(); ++i) {
    title[i] = char(i == 0 ? std::toupper(static_cast<unsigned char>(title[i]))
                           : std::tolower(static_cast<unsigned char>(title[i])));
  }
  return title;
}

std::string errorPrefix(std::string_view method, std::string_view url) {
  return methodTitle(method) + " " + Quote(url);
}

// curl's messages start with a capital ("Failed to connect ..."); ours are lowercase.
// Leading acronyms ("SSL certificate problem") stay as they are.
std::string lowercaseFirst(std::string text) {
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  return line;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A URL the request can be built from, or a `parse "url": ...` error.
Result<void> checkUrl(const std::string& url) {
  UrlPtr handle(curl_url());
  if (!handle)
    return Fail("parse " + Quote(url) + ": out of memory");
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK)
    return Fail("parse " + Quote(url) + ": " + lowercaseFirst(curl_url_strerror(code)),
                Code::invalid_request);
  return {};
}

// Where a URL leads: its scheme, host and port (the scheme's default when none is
// written), as a redirect compares them. Empty for a URL curl cannot read.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;

  friend bool operator==(const Origin& a, const Origin& b) {
    return EqualsIgnoringCase(a.scheme, b.scheme) && EqualsIgnoringCase(a.host, b.host) &&
           a.port == b.port;
  }
};

std::string urlPart(CURLU* handle, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, flags) != CURLUE_OK)
    return "";
  std::string value(text);
  curl_free(text);
  return value;
}

Origin originOf(const std::string& url) {
  UrlPtr handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return {};
  return Origin{.scheme = urlPart(handle.get(), CURLUPART_SCHEME, 0),
                .host = urlPart(handle.get(), CURLUPART_HOST, 0),
                .port = urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

// The absolute URL a Location header names, resolved against the URL that sent it.
Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
  UrlPtr handle(curl_url());
  if (!handle)
    return Fail("out of memory");
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0);
  if (code == CURLUE_OK)
    code = curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0);
  char* resolved = nullptr;
  if (code == CURLUE_OK)
    code = curl_url_get(handle.get(), CURLUPART_URL, &resolved, 0);
  if (code != CURLUE_OK) {
    return Fail("failed to parse Location header " + Quote(location) + ": " +
                lowercaseFirst(curl_url_strerror(code)));
  }
  std::string result(resolved);
  curl_free(resolved);
  return result;
}

// What curl's callbacks share with the loop that drives one request/response exchange
// (one "hop" of a redirect chain).
struct Hop {
  Hop(const Request& request, const TlsSettings* tls, std::string_view upload, char* error_buffer)
      : request(request), tls(tls), upload(upload), error_buffer(error_buffer) {
    error_buffer[0] = '\0';
  }

  const Request& request;
  const TlsSettings* tls;
  std::string_view upload;  // the body sent on this hop
  std::size_t upload_offset = 0;

  Response response;
  std::string location;
  bool connected = false;      // a connection stood and the request went out
  bool headers_done = false;   // the final (non-1xx) header block arrived
  bool follow = false;         // this reply is a redirect the client follows
  std::size_t drained = 0;     // redirect body bytes dropped
  bool drain_stopped = false;  // the redirect body was longer than worth reading
  std::size_t body_received = 0;
  bool body_limit_reached = false;
  std::optional<Error> body_error;
  std::optional<Error> certificate_error;
  std::optional<Clock::time_point> awaiting_headers_since;
  std::optional<Clock::time_point> last_body_byte;  // or the end of the headers
  char* error_buffer;                               // CURL_ERROR_SIZE bytes, owned by the request
};

int onPrerequest(void* user, char*, char*, int, int) {
  auto* hop = static_cast<Hop*>(user);
  hop->connected = true;
  hop->awaiting_headers_since = Clock::now();
  return CURL_PREREQFUNC_OK;
}

size_t onUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::size_t n = std::min(size * count, hop->upload.size() - hop->upload_offset);
  std::memcpy(buffer, hop->upload.data() + hop->upload_offset, n);
  hop->upload_offset += n;
  // The wait for the reply starts once the last byte of the request is handed over.
  hop->awaiting_headers_since = Clock::now();
  return n;
}

int onSeek(void* user, curl_off_t offset, int origin) {
  auto* hop = static_cast<Hop*>(user);
  if (origin != SEEK_SET || offset < 0 || std::size_t(offset) > hop->upload.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  hop->upload_offset = std::size_t(offset);
  return CURL_SEEKFUNC_OK;
}

void beginResponse(Hop& hop, std::string_view status_line) {
  hop.response = Response{};
  hop.location.clear();
  hop.headers_done = false;
  hop.follow = false;
  // "HTTP/1.1 404 Not Found": the code and reason after the protocol, as callers show it.
  std::size_t space = status_line.find(' ');
  std::string_view status =
      space == std::string_view::npos ? std::string_view() : status_line.substr(space + 1);
  while (!status.empty() && status.front() == ' ')
    status.remove_prefix(1);
  hop.response.status_line = std::string(status);
  int code = 0;
  for (std::size_t i = 0;
       i < status.size() && i < 3 && std::isdigit(static_cast<unsigned char>(status[i])); ++i) {
    code = code * 10 + (status[i] - '0');
  }
  hop.response.status = code;
}

// False when the request's on_headers refused the reply.
bool endHeaders(Hop& hop) {
  if (hop.response.status >= 100 && hop.response.status < 200)
    return true;  // interim reply
  bool first = !hop.headers_done;
  hop.headers_done = true;
  hop.awaiting_headers_since.reset();
  hop.last_body_byte = Clock::now();
  hop.follow = isFollowedRedirect(hop.response.status) && !hop.location.empty();
  if (first && !hop.follow && hop.request.on_headers) {
    if (auto accepted = hop.request.on_headers(hop.response); !accepted) {
      hop.body_error = std::move(accepted).error();
      return false;
    }
  }
  return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::size_t n = size * count;
  std::string_view line = trimLineEnd(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    beginResponse(*hop, line);
  } else if (line.empty()) {
    if (!endHeaders(*hop))
      return 0;
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(trimBlanks(line.substr(0, colon)));
    std::string value(trimBlanks(line.substr(colon + 1)));
    if (EqualsIgnoringCase(name, "Location") && !hop->headers_done)
      hop->location = value;
    hop->response.headers.emplace_back(std::move(name), std::move(value));
  }
  return n;
}

// Returning fewer bytes than offered ends the transfer; the flags tell the loop
// whether that was a deliberate stop.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::size_t n = size * count;
  if (hop->follow) {
    hop->drained += n;
    if (hop->drained <= kRedirectBodyDrain)
      return n;
    hop->drain_stopped = true;
    return 0;
  }
  hop->last_body_byte = Clock::now();
  std::size_t room = hop->request.body_limit - hop->body_received;
  std::string_view chunk(data, std::min(n, room));
  if (!chunk.empty()) {
    if (hop->request.on_body) {
      if (auto delivered = hop->request.on_body(chunk); !delivered) {
        hop->body_error = std::move(delivered).error();
        return 0;
      }
    } else {
      hop->response.body.append(chunk);
    }
    hop->body_received += chunk.size();
  }
  if (hop->body_received >= hop->request.body_limit) {
    hop->body_limit_reached = true;
    return 0;
  }
  return n;
}

// Presents the certificate the settings' source gives at this handshake. Returning 0
// aborts the handshake; the error is kept so the request reports it.
int onCertificateRequest(SSL* ssl, void* user) {
  auto* hop = static_cast<Hop*>(user);
  auto certificate = hop->tls->get_certificate();
  if (!certificate) {
    hop->certificate_error = std::move(certificate).error();
    return 0;
  }
  const CertificatePtr& presented = *certificate;
  if (!presented || presented->empty())
    return 1;
  SSL_certs_clear(ssl);
  bool ok = SSL_use_certificate(ssl, presented->leaf()) == 1 &&
            SSL_use_PrivateKey(ssl, presented->key.get()) == 1;
  for (std::size_t i = 1; ok && i < presented->chain.size(); ++i) {
    ok = SSL_add1_chain_cert(ssl, presented->chain[i].get()) == 1;
  }
  if (!ok) {
    hop->certificate_error = OpenSslError("present client certificate");
    return 0;
  }
  return 1;
}

// The server name the settings ask for also goes into the ClientHello, as curl would
// otherwise send the URL's host. The handshake has not been written yet at this point.
void onHandshakeEvent(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0)
    return;
  auto* mutable_ssl = const_cast<SSL*>(ssl);
  const char* host = X509_VERIFY_PARAM_get0_host(SSL_get0_param(mutable_ssl), 0);
  if (host != nullptr)
    SSL_set_tlsext_host_name(mutable_ssl, host);
}

bool isIpLiteral(const std::string& name) {
  in6_addr address;
  return inet_pton(AF_INET, name.c_str(), &address) == 1 ||
         inet_pton(AF_INET6, name.c_str(), &address) == 1;
}

// Runs for every new TLS connection, before its handshake.
CURLcode onTlsContext(CURL*, void* ssl_context, void* user) {
  auto* hop = static_cast<Hop*>(user);
  auto* context = static_cast<SSL_CTX*>(ssl_context);
  // libcurl writes the session secrets to the file that SSLKEYLOGFILE names, for
  // anyone who can read it to decrypt the traffic, credentials included.
  SSL_CTX_set_keylog_callback(context, nullptr);
  if (hop->tls == nullptr)
    return CURLE_OK;
  // A kept-alive connection outlives the request that opened it. A renegotiation or
  // a TLS 1.3 post-handshake certificate request would run the certificate callback
  // with that request gone, so neither is allowed.
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_post_handshake_auth(context, 0);
  if (hop->tls->get_certificate)
    SSL_CTX_set_cert_cb(context, onCertificateRequest, hop);
  const std::string& name = hop->tls->server_name;
  if (name.empty())
    return CURLE_OK;
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
  if (isIpLiteral(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
      return CURLE_SSL_CONNECT_ERROR;
    return CURLE_OK;
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) {
    return CURLE_SSL_CONNECT_ERROR;
  }
  SSL_CTX_set_info_callback(context, onHandshakeEvent);
  return CURLE_OK;
}

// Sets options on one easy handle, remembering the first failure.
class EasyOptions {
 public:
  explicit EasyOptions(CURL* easy) : easy_(easy) {}

  template <typename T>
  void Set(CURLoption option, T value) {
    CURLcode code = curl_easy_setopt(easy_, option, value);
    if (first_failure_ == CURLE_OK)
      first_failure_ = code;
  }

  Result<void> Check() const {
    if (first_failure_ != CURLE_OK)
      return Fail(curl_easy_strerror(first_failure_));
    return {};
  }

 private:
  CURL* easy_;
  CURLcode first_failure_ = CURLE_OK;
};

bool hasHeader(const Request& request, std::string_view name) {
  return std::ranges::any_of(
      request.headers, [&](const auto& header) { return EqualsIgnoringCase(header.first, name); });
}

// Headers that authenticate the sender: they go only to the origin they were meant for.
bool isCredential(std::string_view name) {
  return EqualsIgnoringCase(name, "Authorization") || EqualsIgnoringCase(name, "Cookie");
}

// The request's headers, and blank entries that keep curl from adding headers of its
// own (Accept, Expect, a form Content-Type) that the platform does not expect.
Result<SlistPtr> headerList(const Request& request, bool keep_alive, bool with_credentials) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers) {
    if (!with_credentials && isCredential(name))
      continue;
    // A line break in a name or value would end the header early and start another.
    if (name.empty() || name.find_first_of(" \t\r\n:;\0"sv) != std::string::npos) {
      return Fail("invalid header field name " + Quote(name));
    }
    if (value.find_first_of("\r\n\0"sv) != std::string::npos) {
      return Fail("invalid header field value for " + Quote(name));
    }
    // "Name;" is curl's notation for a header sent with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!hasHeader(request, name))
      lines.push_back(std::string(name) + ":");
  }
  if (!keep_alive && !hasHeader(request, "Connection"))
    lines.push_back("Connection: close");
  SlistPtr list;
  for (const std::string& line : lines) {
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (extended == nullptr)
      return Fail("out of memory");
    list.release();
    list.reset(extended);
  }
  return list;
}

long ipResolve(Family family) {
  switch (family) {
    case Family::ipv4:
      return CURL_IPRESOLVE_V4;
    case Family::ipv6:
      return CURL_IPRESOLVE_V6;
    case Family::any:
      break;
  }
  return CURL_IPRESOLVE_WHATEVER;
}

// Settings that stay the same for every hop of a request.
Result<void> configureClient(CURL* easy, const ClientOptions& options) {
  EasyOptions set(easy);
  set.Set(CURLOPT_NOSIGNAL, 1L);
  // A transfer that ends while a name is being resolved would otherwise wait for the
  // resolver's thread, which returns only when the system's resolver gives up (tens
  // of seconds with a silent name server); the thread is left to finish alone.
  set.Set(CURLOPT_QUICK_EXIT, 1L);
  // Never a proxy: an empty proxy overrides the environment's, "*" bypasses any left.
  set.Set(CURLOPT_PROXY, "");
  set.Set(CURLOPT_NOPROXY, "*");
  set.Set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  set.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  set.Set(CURLOPT_IPRESOLVE, ipResolve(options.family));
  set.Set(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  if (!options.keep_alive) {
    set.Set(CURLOPT_FORBID_REUSE, 1L);
    set.Set(CURLOPT_FRESH_CONNECT, 1L);
  }
  set.Set(CURLOPT_HEADERFUNCTION, onHeader);
  set.Set(CURLOPT_WRITEFUNCTION, onBody);
  set.Set(CURLOPT_READFUNCTION, onUpload);
  set.Set(CURLOPT_SEEKFUNCTION, onSeek);
  set.Set(CURLOPT_PREREQFUNCTION, onPrerequest);
  // Also for the system's roots: the callback turns the key log off.
  set.Set(CURLOPT_SSL_CTX_FUNCTION, onTlsContext);
  if (options.tls) {
    const std::string& roots = options.tls->roots_pem;
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
    set.Set(CURLOPT_CAINFO_BLOB, &blob);
    // The blob replaces the CA file, but curl would still consult the system's CA
    // directory next to it.
    set.Set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    // A resumed session carries the certificate of the handshake it came from; a
    // renewed certificate must be presented on the next new connection.
    set.Set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (!options.tls->server_name.empty()) {
      // The name is checked by OpenSSL against server_name instead (onTlsContext).
      set.Set(CURLOPT_SSL_VERIFYHOST, 0L);
    }
  }
  return set.Check();
}

bool expectsBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

Result<void> configureHop(CURL* easy, Hop& hop, const std::string& url, const std::string& method,
                          bool send_body, curl_slist* headers) {
  EasyOptions set(easy);
  set.Set(CURLOPT_URL, url.c_str());
  set.Set(CURLOPT_HTTPHEADER, headers);
  set.Set(CURLOPT_ERRORBUFFER, hop.error_buffer);
  set.Set(CURLOPT_HEADERDATA, &hop);
  set.Set(CURLOPT_WRITEDATA, &hop);
  set.Set(CURLOPT_READDATA, &hop);
  set.Set(CURLOPT_SEEKDATA, &hop);
  set.Set(CURLOPT_PREREQDATA, &hop);
  set.Set(CURLOPT_SSL_CTX_DATA, &hop);
  set.Set(CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  if (method == "HEAD") {
    set.Set(CURLOPT_NOBODY, 1L);
  } else if (send_body || expectsBody(method)) {
    set.Set(CURLOPT_POST, 1L);
    set.Set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(hop.upload.size()));
    if (method != "POST")
      set.Set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    set.Set(CURLOPT_HTTPGET, 1L);
    if (method != "GET")
      set.Set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return set.Check();
}

std::optional<CURLcode> finishedResult(CURLM* multi, CURL* easy) {
  int remaining = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &remaining)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
      return message->data.result;
  }
  return std::nullopt;
}

Error requestTimeoutError(const Hop& hop, Duration timeout) {
  std::string phase = !hop.connected      ? "connecting"
                      : !hop.headers_done ? "awaiting headers"
                                          : "reading body";
  return Error("client timeout " + FormatDuration(timeout) + " exceeded while " + phase,
               Code::deadline_exceeded);
}

Error transportError(CURLcode code, const Hop& hop) {
  std::string text = hop.error_buffer[0] != '\0' ? hop.error_buffer : curl_easy_strerror(code);
  Code kind = Code::unavailable;
  if (code == CURLE_OPERATION_TIMEDOUT)
    kind = Code::deadline_exceeded;
  return Error(lowercaseFirst(std::move(text)), kind);
}

struct Limits {
  Clock::time_point request_deadline = Clock::time_point::max();
  Duration request_timeout{0};
  Duration connect_timeout{0};
  Duration header_timeout{0};
  Duration stall_timeout{0};
};

// Drives one exchange until it completes, fails, or a time limit or the context ends it.
// curl_multi_poll sleeps between steps; a cancellation wakes it at once. Every limit
// is kept here rather than by curl's own timers, which wait for a pending name lookup.
Result<void> drive(const Context& ctx, CURLM* multi, CURL* easy, Hop& hop, const Limits& limits,
                   const std::string& prefix) {
  Clock::time_point connect_deadline = Clock::time_point::max();
  if (limits.connect_timeout > Duration::zero())
    connect_deadline = Clock::now() + limits.connect_timeout;
  if (CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) {
    return Wrap(prefix, Error(curl_multi_strerror(added)));
  }
  std::optional<CURLcode> result;
  std::optional<Error> stopped;
  {
    Context::Subscription wake_on_cancel = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
    while (true) {
      int running = 0;
      if (CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
        stopped = Error(curl_multi_strerror(code));
        break;
      }
      if ((result = finishedResult(multi, easy)))
        break;
      if (auto ended = ctx.Err()) {
        stopped = std::move(*ended);
        break;
      }
      Clock::time_point now = Clock::now();
      if (now >= limits.request_deadline) {
        stopped = requestTimeoutError(hop, limits.request_timeout);
        break;
      }
      Clock::time_point wake = std::min(limits.request_deadline, now + kMaxPollWait);
      if (auto deadline = ctx.Deadline())
        wake = std::min(wake, *deadline);
      if (!hop.connected) {
        if (now >= connect_deadline) {
          stopped = Error("timeout connecting (" + FormatDuration(limits.connect_timeout) + ")",
                          Code::deadline_exceeded);
          break;
        }
        wake = std::min(wake, connect_deadline);
      }
      if (limits.header_timeout > Duration::zero() && hop.awaiting_headers_since) {
        Clock::time_point header_deadline = *hop.awaiting_headers_since + limits.header_timeout;
        if (now >= header_deadline) {
          stopped = Error(
              "timeout awaiting response headers (" + FormatDuration(limits.header_timeout) + ")",
              Code::deadline_exceeded);
          break;
        }
        wake = std::min(wake, header_deadline);
      }
      if (limits.stall_timeout > Duration::zero() && hop.last_body_byte) {
        Clock::time_point stall_deadline = *hop.last_body_byte + limits.stall_timeout;
        if (now >= stall_deadline) {
          stopped = Error(
              "no body byte for " + FormatDuration(limits.stall_timeout) + " while reading body",
              Code::deadline_exceeded);
          break;
        }
        wake = std::min(wake, stall_deadline);
      }
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
      curl_multi_poll(multi, nullptr, 0, int(std::max<std::int64_t>(0, wait.count())), nullptr);
    }
  }
  curl_multi_remove_handle(multi, easy);

  // Once the reply's headers are in, a failure is one of reading its body: like any
  // failed read it comes without the request prefix, and it carries the reply's status.
  auto fail = [&](Error cause) -> Result<void> {
    if (hop.headers_done && !hop.follow)
      return Fail(std::move(cause).WithHttpStatus(hop.response.status));
    return Wrap(prefix, std::move(cause));
  };
  if (stopped)
    return fail(std::move(*stopped));
  if (*result == CURLE_OK)
    return {};
  if (hop.body_error)
    return Fail(std::move(*hop.body_error));
  if (*result == CURLE_WRITE_ERROR && (hop.body_limit_reached || hop.drain_stopped))
    return {};
  if (hop.certificate_error)
    return fail(std::move(*hop.certificate_error));
  return fail(transportError(*result, hop));
}

}  // namespace

struct Client::Impl {
  explicit Impl(ClientOptions client_options) : options(std::move(client_options)) {}

  Result<Response> Do(const Context& ctx, const Request& request);

  // A transfer engine with its connection cache. Keep-alive clients hand them from
  // one request to the next; no two requests use one at the same time.
  MultiPtr AcquireMulti();
  void ReleaseMulti(MultiPtr multi);

  class Lease {
   public:
    explicit Lease(Impl& impl) : impl_(impl), multi_(impl.AcquireMulti()) {}
    ~Lease() { impl_.ReleaseMulti(std::move(multi_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURLM* get() const { return multi_.get(); }

   private:
    Impl& impl_;
    MultiPtr multi_;
  };

  const ClientOptions options;
  std::mutex mutex;
  std::vector<MultiPtr> idle_multis;  // guarded by mutex
};

MultiPtr Client::Impl::AcquireMulti() {
  if (options.keep_alive) {
    std::lock_guard lock(mutex);
    if (!idle_multis.empty()) {
      MultiPtr multi = std::move(idle_multis.back());
      idle_multis.pop_back();
      return multi;
    }
  }
  return MultiPtr(curl_multi_init());
}

void Client::Impl::ReleaseMulti(MultiPtr multi) {
  if (!options.keep_alive || !multi)
    return;
  std::lock_guard lock(mutex);
  if (idle_multis.size() < kMaxIdleMultis)
    idle_multis.push_back(std::move(multi));
}

Result<Response> Client::Impl::Do(const Context& ctx, const Request& request) {
  std::string method = request.method.empty() ? "GET" : request.method;
  std::string url = request.url;
  TRY(checkUrl(url));
  if (auto ended = ctx.Err())
    return Wrap(errorPrefix(method, url), std::move(*ended));

  // Declared in this order so that the easy handle is gone before its engine goes
  // back to the pool, and its error buffer and header list outlive it.
  Lease multi(*this);
  if (multi.get() == nullptr)
    return Wrap(errorPrefix(method, url), Error("curl_multi_init failed"));
  // Credentials go to the origin of the request alone, never to one a redirect names.
  auto headers = headerList(request, options.keep_alive, /*with_credentials=*/true);
  if (!headers)
    return Wrap(errorPrefix(method, url), std::move(headers).error());
  auto headers_elsewhere = headerList(request, options.keep_alive, /*with_credentials=*/false);
  if (!headers_elsewhere)
    return Wrap(errorPrefix(method, url), std::move(headers_elsewhere).error());
  const Origin origin = originOf(url);
  char error_buffer[CURL_ERROR_SIZE];
  EasyPtr easy(curl_easy_init());
  if (!easy)
    return Wrap(errorPrefix(method, url), Error("curl_easy_init failed"));
  if (auto configured = configureClient(easy.get(), options); !configured) {
    return Wrap(errorPrefix(method, url), std::move(configured).error());
  }

  Limits limits{.request_timeout = request.timeout.value_or(options.request_timeout),
                .connect_timeout = options.connect_timeout,
                .header_timeout = options.response_header_timeout,
                .stall_timeout = request.stall_timeout};
  if (limits.request_timeout > Duration::zero()) {
    limits.request_deadline = Clock::now() + limits.request_timeout;
  }
  bool send_body = request.body.has_value();
  for (int redirects = 0;; ++redirects) {
    std::string prefix = errorPrefix(method, url);
    Hop hop(request, options.tls ? &*options.tls : nullptr,
            send_body ? std::string_view(*request.body) : std::string_view(), error_buffer);
    curl_slist* hop_headers = originOf(url) == origin ? headers->get() : headers_elsewhere->get();
    if (auto configured = configureHop(easy.get(), hop, url, method, send_body, hop_headers);
        !configured) {
      return Wrap(prefix, std::move(configured).error());
    }
    TRY(drive(ctx, multi.get(), easy.get(), hop, limits, prefix));
    if (!hop.follow)
      return std::move(hop.response);

    auto next = resolveLocation(url, hop.location);
    if (!next)
      return Wrap(prefix, std::move(next).error());
    // Nothing that was sent over TLS goes on in the clear.
    if (std::string scheme = originOf(*next).scheme;
        EqualsIgnoringCase(originOf(url).scheme, "https") && !EqualsIgnoringCase(scheme, "https")) {
      return Wrap(prefix, Error("refusing redirect from https to " + scheme + ": " + Quote(*next)));
    }
    // 301 and 302 turn a POST into a GET, 303 turns everything but HEAD
    // into a GET; only 307 and 308 send the body again.
    int status = hop.response.status;
    if (((status == 301 || status == 302) && method == "POST") ||
        (status == 303 && method != "HEAD")) {
      method = "GET";
    }
    if (status != 307 && status != 308)
      send_body = false;
    if (redirects == kMaxRedirects) {
      return Fail(Error::Wrap(errorPrefix(method, *next), Error("stopped after 10 redirects")));
    }
    url = std::move(*next);
  }
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, const Request& request) {
  return impl_->Do(ctx, request);
}

}  // namespace base::http
