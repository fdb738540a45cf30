// The HTTP client against local servers. Long on purpose: the plain and TLS
// cases share the local server, its request logs and the limits they exercise,
// and read best next to each other.
#include "base/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A local server on a free port, answering on its own thread until destroyed.
// Handlers that hold a request wait on Hold(), which ends when the server stops.
class LocalServer {
 public:
  // Each kept-alive connection serves up to 1000 requests and is closed after 1 idle second
  // (httplib counts in seconds). This lets the keep-alive tests reuse a single connection for all
  // their requests.
  explicit LocalServer(std::unique_ptr<httplib::Server> server, std::string host = "127.0.0.1",
                       std::string scheme = "http")
      : server_(std::move(server)), host_(std::move(host)), scheme_(std::move(scheme)) {
    server_->set_keep_alive_max_count(1000);
    server_->set_keep_alive_timeout(1);
  }

  // stopping_ is set under the lock and waiters are woken before stop() and join. Handlers blocked
  // in Hold can then return at once, instead of holding up the join until their own limit (5s in
  // these tests) runs out.
  ~LocalServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    // There is a thread only when Start bound a port. A server whose bind failed is neither
    // stopped nor joined.
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  httplib::Server& server() { return *server_; }

  // False when the address cannot be bound (no IPv6 on this host).
  bool Start() {
    // Binds a port chosen by the system; a negative result (for example, no ::1 to bind) makes
    // Start report false.
    port_ = server_->bind_to_any_port(host_);
    if (port_ <= 0)
      return false;
    // listen_after_bind serves on this thread until stop() is called from the destructor.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A server stopped before it listens would listen on and never stop.
    for (int i = 0; i < 2000 && !server_->is_running(); ++i)
      std::this_thread::sleep_for(1ms);
    return true;
  }

  std::string Url(std::string_view path) const {
    std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return scheme_ + "://" + host + ":" + std::to_string(port_) + std::string(path);
  }

  // Returns when the destructor sets stopping_ or after at_most, whichever comes first. The
  // predicate also covers a stop that happened before the wait began.
  void Hold(Clock::duration at_most) {
    std::unique_lock lock(mutex_);
    released_.wait_for(lock, at_most, [this] { return stopping_; });
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string host_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;  // guarded by mutex_
};

Clock::duration elapsedSince(Clock::time_point start) {
  return Clock::now() - start;
}

// The handler runs on the server's thread, so what it records is shared with the test through
// mutex.
TEST(HttpClient, ReadsStatusHeadersAndBody) {
  LocalServer local(std::make_unique<httplib::Server>());
  std::mutex mutex;
  httplib::Headers seen;
  std::string seen_body;
  local.server().Post("/echo", [&](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(mutex);
      seen = request.headers;
      seen_body = request.body;
    }
    response.set_header("X-Reply", "yes");
    response.set_content("got " + std::to_string(request.body.size()), "text/plain");
  });
  local.server().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content("nothing here", "text/plain");
  });
  ASSERT_TRUE(local.Start());
  Client client({});
  Context ctx = Context::Background().WithTimeout(10s);

  std::string big(5000, 'x');
  auto posted = client.Do(ctx, {.method = "POST",
                                .url = local.Url("/echo"),
                                .headers = {{"User-Agent", "tester"}},
                                .body = big});
  ASSERT_TRUE(posted) << posted.error().text();
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->status_line, "200 OK");
  EXPECT_EQ(posted->body, "got 5000");
  // Headers are compared as exact name and value pairs, as the server sent them.
  auto reply =
      std::ranges::find(posted->headers, std::pair<std::string, std::string>("X-Reply", "yes"));
  EXPECT_NE(reply, posted->headers.end());
  {
    std::lock_guard lock(mutex);
    // The body reached the server in full; the reply "got 5000" confirms the same from the
    // server's side.
    EXPECT_EQ(seen_body, big);
    EXPECT_EQ(seen.find("User-Agent")->second, "tester");
    // Only what the caller asked for: no Accept, no Expect: 100-continue, no form type.
    EXPECT_EQ(seen.count("Accept"), 0u);
    EXPECT_EQ(seen.count("Expect"), 0u);
    EXPECT_EQ(seen.count("Content-Type"), 0u);
  }

  // A 404 is a successful Do: only transport failures are errors, and the status and body come
  // back as sent.
  auto missing = client.Do(ctx, {.url = local.Url("/missing")});
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->status_line, "404 Not Found");
  EXPECT_EQ(missing->body, "nothing here");
}

// No server is started at all: the space in the host makes the URL unparsable. The failure is
// invalid_request, with a "parse" prefix instead of the method prefix.
TEST(HttpClient, RejectsUnparsableUrlWithoutSending) {
  Client client({});
  auto response = client.Do(Context::Background(), {.url = "http://exa mple/"});
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().text().starts_with("parse \"http://exa mple/\": "))
      << response.error().text();
  EXPECT_EQ(response.error().code(), Code::invalid_request);
}

TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
  LocalServer local(std::make_unique<httplib::Server>());
  std::atomic<int> requests = 0;
  local.server().Get("/", [&](const httplib::Request&, httplib::Response& response) {
    ++requests;
    response.set_content("ok", "text/plain");
  });
  ASSERT_TRUE(local.Start());
  Client client({});
  // A CR or LF in a value or name, and an empty name, are all refused. The value "abc" is checked
  // to stay out of the error text.
  const std::pair<std::string, std::string> bad_headers[] = {
      {"Authorization", "Bearer abc\r\nX-Injected: 1"},
      {"Authorization", "Bearer abc\nX-Injected: 1"},
      {"X-Bad\r\nX-Injected", "1"},
      {"", "1"},
  };
  for (const auto& header : bad_headers) {
    auto response = client.Do(Context::Background(), {.url = local.Url("/"), .headers = {header}});
    ASSERT_FALSE(response) << header.first;
    EXPECT_TRUE(
        response.error().text().starts_with("Get \"" + local.Url("/") + "\": invalid header field"))
        << response.error().text();
    EXPECT_EQ(response.error().text().find("abc"), std::string::npos)
        << "values stay out of errors";
  }
  // A zero count shows that each refusal happened before any request reached the server.
  EXPECT_EQ(requests, 0);
}

TEST(HttpClient, FollowsRedirects) {
  LocalServer local(std::make_unique<httplib::Server>());
  std::mutex mutex;
  int loop_hits = 0;
  // Every redirect reply carries 10000 bytes of body. Each final body compared below is the end
  // handler's short text only, so no redirect body ends up in Response::body.
  auto redirect = [](int status, std::string location) {
    return [status, location](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      if (!location.empty())
        response.set_header("Location", location);
      response.set_content(std::string(10000, 'r'), "text/plain");
    };
  };
  // Echoes the method and body it received, so each case can tell whether a redirect kept the POST
  // and its data.
  auto final_handler = [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.method + " " + request.body, "text/plain");
  };
  for (int status : {301, 302, 303, 307, 308}) {
    std::string path = "/r" + std::to_string(status);
    local.server().Get(path, redirect(status, "/final"));
    local.server().Post(path, redirect(status, "/final"));
  }
  local.server().Get("/relative/start", redirect(302, "next"));
  local.server().Get("/relative/next", final_handler);
  local.server().Get("/final", final_handler);
  local.server().Post("/final", final_handler);
  local.server().Get("/no-location", redirect(302, ""));
  local.server().Get("/loop", [&](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex);
    ++loop_hits;
    response.set_redirect("/loop", 302);
  });
  ASSERT_TRUE(local.Start());
  Client client({});
  Context ctx = Context::Background().WithTimeout(10s);

  struct Case {
    std::string method;
    std::string path;
    std::string body;
  };
  // 301, 302 and 303 turn a POST into a body-less GET (the reply is "GET "). 307 and 308 resend
  // the POST with its body ("POST data"). The relative Location "next" resolves against
  // /relative/start to /relative/next.
  const std::vector<Case> cases = {
      {"GET", "/r301", "GET "},           {"GET", "/r302", "GET "},
      {"GET", "/r303", "GET "},           {"GET", "/r307", "GET "},
      {"GET", "/r308", "GET "},           {"POST", "/r301", "GET "},
      {"POST", "/r302", "GET "},          {"POST", "/r303", "GET "},
      {"POST", "/r307", "POST data"},     {"POST", "/r308", "POST data"},
      {"GET", "/relative/start", "GET "},
  };
  for (const Case& test : cases) {
    Request request{.method = test.method, .url = local.Url(test.path)};
    if (test.method == "POST")
      request.body = "data";
    auto response = client.Do(ctx, request);
    ASSERT_TRUE(response) << test.method << " " << test.path << ": " << response.error().text();
    EXPECT_EQ(response->status, 200) << test.method << " " << test.path;
    EXPECT_EQ(response->body, test.body) << test.method << " " << test.path;
  }

  // A redirect status without a Location is not followed; the 302 itself is the result.
  auto unfollowed = client.Do(ctx, {.url = local.Url("/no-location")});
  ASSERT_TRUE(unfollowed) << unfollowed.error().text();
  EXPECT_EQ(unfollowed->status, 302);

  auto looping = client.Do(ctx, {.url = local.Url("/loop")});
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().text(),
            "Get " + std::string("\"") + local.Url("/loop") + "\": stopped after 10 redirects");
  std::lock_guard lock(mutex);
  // 11 hits: the first request plus the 10 redirects followed before the client gives up.
  EXPECT_EQ(loop_hits, 11);
}

// The credentials a server received, per path.
class CredentialLog {
 public:
  // Stores "Authorization|Cookie" under the path; a missing header reads as empty, so "|" means
  // the request arrived with neither.
  httplib::Server::Handler Recorder() {
    return [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      seen_[request.path] =
          request.get_header_value("Authorization") + "|" + request.get_header_value("Cookie");
      response.set_content("landed", "text/plain");
    };
  }
  // nullopt means the path was never requested, which differs from arriving without credentials.
  std::optional<std::string> Seen(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto found = seen_.find(path);
    if (found == seen_.end())
      return std::nullopt;
    return found->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> seen_;  // guarded by mutex_
};

// The Location is computed when the request arrives, because a server's port, and so its URL, is
// known only after Start.
httplib::Server::Handler redirectTo(std::function<std::string()> location) {
  return [location](const httplib::Request&, httplib::Response& response) {
    response.status = 308;
    response.set_header("Location", location());
  };
}

TEST(HttpClient, RedirectsCarryCredentialsOnlyToTheirOrigin) {
  CredentialLog log;
  LocalServer other(std::make_unique<httplib::Server>());
  other.server().Get("/landing", log.Recorder());
  ASSERT_TRUE(other.Start());
  LocalServer origin(std::make_unique<httplib::Server>());
  origin.server().Get("/home", log.Recorder());
  origin.server().Get("/same", redirectTo([&] { return "/home"; }));
  origin.server().Get("/other-port", redirectTo([&] { return other.Url("/landing"); }));
  origin.server().Get("/other-host", redirectTo([&] {
                        std::string by_name = origin.Url("/home");
                        return by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
                      }));
  ASSERT_TRUE(origin.Start());
  Client client({.family = Family::ipv4});
  Context ctx = Context::Background().WithTimeout(10s);
  // The cookie name is lowercase on purpose: it must still be withheld from other origins like
  // "Cookie".
  const std::vector<std::pair<std::string, std::string>> credentials = {
      {"Authorization", "Bearer olvtok_secret"}, {"cookie", "session=1"}};

  struct Case {
    std::string start;
    std::string landing;
    std::string seen;
  };
  // The same origin gets both headers. A different port, or the same address reached under another
  // host name, gets neither.
  const Case cases[] = {
      {"/same", "/home", "Bearer olvtok_secret|session=1"},
      {"/other-port", "/landing", "|"},
      {"/other-host", "/home", "|"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.start);
    auto response = client.Do(ctx, {.url = origin.Url(test.start), .headers = credentials});
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->body, "landed");
    EXPECT_EQ(log.Seen(test.landing), test.seen);
  }
}

TEST(HttpClient, TimeLimits) {
  LocalServer local(std::make_unique<httplib::Server>());
  local.server().Get("/no-headers", [&](const httplib::Request&, httplib::Response& response) {
    // Withholds the headers for up to 5s, well beyond every client limit used on this path.
    local.Hold(5s);
    response.set_content("late", "text/plain");
  });
  local.server().Get("/stalled-body", [&](const httplib::Request&, httplib::Response& response) {
    // The status and headers go out first, then 5 body bytes, then the body stalls.
    response.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      local.Hold(5s);
      sink.done();
      return true;
    });
  });
  ASSERT_TRUE(local.Start());
  Context ctx = Context::Background().WithTimeout(10s);

  Client header_limited({.response_header_timeout = 200ms});
  auto start = Clock::now();
  auto no_headers = header_limited.Do(ctx, {.url = local.Url("/no-headers")});
  ASSERT_FALSE(no_headers);
  // The 200ms header limit, not the 10s context, ended the request.
  EXPECT_LT(elapsedSince(start), 1500ms);
  EXPECT_EQ(no_headers.error().text(),
            "Get \"" + local.Url("/no-headers") + "\": timeout awaiting response headers (200ms)");
  EXPECT_TRUE(no_headers.error().Is(Code::deadline_exceeded));

  // The 200ms header limit has already been met once the stalled reply's headers arrive. Only the
  // 400ms whole-request limit can end it, so the elapsed time is at least 400ms.
  Client whole_limited({.response_header_timeout = 200ms, .request_timeout = 400ms});
  start = Clock::now();
  auto stalled = whole_limited.Do(ctx, {.url = local.Url("/stalled-body")});
  ASSERT_FALSE(stalled);
  EXPECT_GE(elapsedSince(start), 400ms);
  EXPECT_LT(elapsedSince(start), 1500ms);
  // A failure while reading the body reads like a failed read, tagged with the reply's status.
  EXPECT_EQ(stalled.error().text(), "client timeout 400ms exceeded while reading body");
  EXPECT_TRUE(stalled.error().Is(Code::deadline_exceeded));
  EXPECT_EQ(stalled.error().HttpStatus(), 200);
}

TEST(HttpClient, ContextEndsTransferPromptly) {
  LocalServer local(std::make_unique<httplib::Server>());
  local.server().Get("/slow", [&](const httplib::Request&, httplib::Response& response) {
    local.Hold(5s);
    response.set_content("late", "text/plain");
  });
  ASSERT_TRUE(local.Start());
  Client client({});

  // The cancellable context has no deadline, so only Cancel() can end this request early.
  Context cancelable = Context::Background().WithCancel();
  auto start = Clock::now();
  std::jthread canceler([&] {
    // Late enough that curl's own connection timers have fired: only the wake-up
    // on cancellation ends the wait now.
    std::this_thread::sleep_for(400ms);
    cancelable.Cancel();
  });
  auto canceled = client.Do(cancelable, {.url = local.Url("/slow")});
  auto took = elapsedSince(start);
  ASSERT_FALSE(canceled);
  EXPECT_GE(took, 400ms);
  // The transfer loop sleeps up to a second between checks; a cancellation that
  // did not wake it would end only then.
  EXPECT_LT(took, 900ms) << "cancellation must not wait for the next poll timeout";
  EXPECT_EQ(canceled.error().text(), "Get \"" + local.Url("/slow") + "\": context canceled");
  EXPECT_EQ(canceled.error().code(), Code::canceled);

  start = Clock::now();
  // A deadline that passes ends the request with deadline_exceeded, well before the handler's 5s
  // hold.
  auto expired = client.Do(Context::Background().WithTimeout(150ms), {.url = local.Url("/slow")});
  ASSERT_FALSE(expired);
  EXPECT_LT(elapsedSince(start), 1s);
  EXPECT_EQ(expired.error().text(),
            "Get \"" + local.Url("/slow") + "\": context deadline exceeded");
  EXPECT_EQ(expired.error().code(), Code::deadline_exceeded);

  // The context was already cancelled above. The prefix shows the method written with only its
  // first letter capitalised: "DELETE" becomes "Delete".
  auto already = client.Do(cancelable, {.method = "DELETE", .url = local.Url("/slow")});
  ASSERT_FALSE(already);
  EXPECT_EQ(already.error().text(), "Delete \"" + local.Url("/slow") + "\": context canceled");
}

// Runs `body` in a child process that has a network namespace of its own (only
// the loopback interface) and a mount namespace in which /etc/resolv.conf names
// a nameserver on loopback that takes every query and never answers. Returns
// what `body` returned, or why the child could not be set up.
std::string withSilentNameserver(const std::function<std::string()>& body) {
  testsupport::TempDir dir;
  // The resolver waits 15s on a single attempt, longer than every case's limit, so only the
  // client's own limits or the context can end the lookup.
  std::string resolv =
      dir.Write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:15 attempts:1\n");
  // The child writes its single report into the pipe; the parent reads it until end of file.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0)
    return "setup: pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Every path in the child ends here. _exit leaves the child without running the test runner's
    // exit handlers or returning into gtest.
    auto report = [&](const std::string& text) {
      (void)!::write(pipe_fds[1], text.data(), text.size());
      ::_exit(0);
    };
    // The new network namespace makes loopback the only interface. Without root this fails, and
    // the "setup:" report turns into a skipped test.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
      report("setup: unshare: " + ErrnoText(errno));
    // Mounts are made private first, so the bind over /etc/resolv.conf stays inside the child and
    // the host's file is untouched.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      report("setup: mount: " + ErrnoText(errno));
    }
    // Loopback starts down in a new network namespace; the flags are set through an ordinary
    // socket, which ioctl needs.
    int control = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    loopback.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0)
      report("setup: loopback up: " + ErrnoText(errno));
    // The socket is bound to port 53 but never read. Queries are queued and go unanswered, so
    // lookups hang instead of failing at once with port unreachable.
    int nameserver = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(nameserver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      report("setup: bind nameserver: " + ErrnoText(errno));
    report(body());
  }
  ::close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  // Reads until end of file, which comes when the child exits and its write end closes. A
  // two-minute silence also ends the wait.
  for (;;) {
    pollfd readable{pipe_fds[0], POLLIN, 0};
    if (::poll(&readable, 1, 120'000) <= 0)
      break;
    ssize_t count = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (count <= 0)
      break;
    output.append(buffer, std::size_t(count));
  }
  ::close(pipe_fds[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return output;
}

// "<milliseconds taken> <error code> <error text>" of one request for a name
// nobody answers for.
std::string timedLookup(const ClientOptions& options, const Context& ctx) {
  // Each call builds its own Client with the case's limits. The name is under .test, so only the
  // silent nameserver is asked about it.
  Client client(options);
  auto start = Clock::now();
  auto response = client.Do(ctx, {.url = "http://echo.pelicor.test/"});
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(elapsedSince(start));
  if (response)
    return "answered";
  // The error code is printed as its integer, so expectEndedWithin can compare it with the Code it
  // expects.
  return std::to_string(took.count()) + " " + std::to_string(int(response.error().code())) + " " +
         response.error().text();
}

void expectEndedWithin(const std::string& outcome, std::chrono::milliseconds limit, Code code,
                       const std::string& cause) {
  std::istringstream fields(outcome);
  // -1 stays when the outcome does not start with a number (for example "answered"), so ASSERT_GE
  // fails the case.
  long took = -1;
  int code_number = -1;
  std::string text;
  fields >> took >> code_number;
  // getline after skipping spaces keeps the whole error text, including its inner spaces.
  std::getline(fields >> std::ws, text);
  ASSERT_GE(took, 0) << outcome;
  EXPECT_LT(took, limit.count()) << outcome;
  EXPECT_EQ(code_number, int(code)) << outcome;
  EXPECT_EQ(text, "Get \"http://echo.pelicor.test/\": " + cause);
}

TEST(HttpClient, LimitsHoldWhileNameResolutionHangs) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for private network and mount namespaces";
  struct Case {
    std::string name;
    Duration connect_timeout;
    Duration request_timeout;
    std::optional<std::chrono::milliseconds> cancel_after;
    std::chrono::milliseconds limit;
    Code code;
    std::string cause;
  };
  // Each limit is about a second beyond the client limit or cancel delay it tests. For example,
  // the 500ms connect limit must end the request within 1500ms.
  const Case cases[] = {
      {"connect limit",
       500ms,
       0s,
       {},
       1500ms,
       Code::deadline_exceeded,
       "timeout connecting (500ms)"},
      {"request limit",
       0s,
       700ms,
       {},
       1700ms,
       Code::deadline_exceeded,
       "client timeout 700ms exceeded while connecting"},
      {"cancelled context", 0s, 0s, 300ms, 800ms, Code::canceled, "context canceled"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::string outcome = withSilentNameserver([&] {
      // The 60s deadline lies far beyond every case, so it cannot be what ends the lookup.
      Context ctx = Context::Background().WithTimeout(60s).WithCancel();
      // Declared after ctx, so the canceller thread is joined before ctx is destroyed.
      std::jthread canceler;
      if (test.cancel_after) {
        canceler = std::jthread([&] {
          std::this_thread::sleep_for(*test.cancel_after);
          ctx.Cancel();
        });
      }
      return timedLookup(
          {.connect_timeout = test.connect_timeout, .request_timeout = test.request_timeout}, ctx);
    });
    // A setup failure means the host cannot run the namespaces, not that the client failed.
    if (outcome.starts_with("setup: "))
      GTEST_SKIP() << outcome;
    expectEndedWithin(outcome, test.limit, test.code, test.cause);
  }
}

TEST(HttpClient, BodyLimitStopsEndlessChunkedReply) {
  LocalServer local(std::make_unique<httplib::Server>());
  local.server().Get("/endless", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      // Each 1000-byte chunk repeats one letter chosen from its offset: offset 0 gives 'a' and
      // offset 1000 gives 'b'.
      std::string chunk(1000, char('a' + (offset / 1000) % 26));
      // Bounded so that a client ignoring its limit fails the test instead of hanging it.
      if (offset > 50'000'000) {
        sink.done();
        return true;
      }
      return sink.write(chunk.data(), chunk.size());
    });
  });
  ASSERT_TRUE(local.Start());
  Client client({.request_timeout = 5s});
  Context ctx = Context::Background().WithTimeout(10s);

  auto start = Clock::now();
  auto limited = client.Do(ctx, {.url = local.Url("/endless"), .body_limit = 1500});
  ASSERT_TRUE(limited) << limited.error().text();
  // The reply is endless, so ending within 1s shows the transfer stopped at the limit rather than
  // reading on.
  EXPECT_LT(elapsedSince(start), 1s);
  // A limit of 1500 keeps the whole first chunk (1000 'a') and half of the second (500 'b').
  EXPECT_EQ(limited->body, std::string(1000, 'a') + std::string(500, 'b'));

  std::string streamed;
  auto streaming = client.Do(ctx, {.url = local.Url("/endless"),
                                   .body_limit = 2500,
                                   .on_body = [&](std::string_view chunk) -> Result<void> {
                                     streamed.append(chunk);
                                     return {};
                                   }});
  ASSERT_TRUE(streaming) << streaming.error().text();
  // With on_body set, the bytes go only to the callback: Response::body stays empty while exactly
  // 2500 bytes are streamed.
  EXPECT_EQ(streaming->body, "");
  EXPECT_EQ(streamed.size(), 2500u);

  auto refused = client.Do(
      ctx, {.url = local.Url("/endless"), .on_body = [](std::string_view) -> Result<void> {
              return Fail("write download: disk full");
            }});
  ASSERT_FALSE(refused);
  // The callback's error is returned unchanged, with no request prefix.
  EXPECT_EQ(refused.error().text(), "write download: disk full");
}

TEST(HttpClient, OnHeadersSeesTheFinalReplyBeforeItsBody) {
  LocalServer local(std::make_unique<httplib::Server>());
  local.server().Get("/moved", [](const httplib::Request&, httplib::Response& response) {
    // The 302 is followed, so on_headers must see only the 206 reply it leads to.
    response.set_redirect("/partial", 302);
  });
  local.server().Get("/partial", [](const httplib::Request&, httplib::Response& response) {
    response.status = 206;
    response.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      return sink.write("x", 1);  // endless: a refused reply must not be read
    });
  });
  ASSERT_TRUE(local.Start());
  Client client({.request_timeout = 5s});
  Context ctx = Context::Background().WithTimeout(10s);

  std::vector<std::string> heads;
  std::size_t body_bytes = 0;
  auto refused = client.Do(ctx, {.url = local.Url("/moved"),
                                 .on_body = [&](std::string_view chunk) -> Result<void> {
                                   body_bytes += chunk.size();
                                   return {};
                                 },
                                 .on_headers = [&](const Response& head) -> Result<void> {
                                   heads.push_back(head.status_line);
                                   return Fail("download x: " + head.status_line);
                                 }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "download x: 206 Partial Content");
  // A single entry shows that the redirect's head was not reported.
  EXPECT_EQ(heads, std::vector<std::string>{"206 Partial Content"});
  // Zero bytes show the refusal happened before any body was handed over.
  EXPECT_EQ(body_bytes, 0u);
}

// Remote ports the server saw, one per connection.
class ConnectionLog {
 public:
  // Each TCP connection has its own client port, so the number of distinct ports counts
  // connections.
  void Record(const httplib::Request& request) {
    std::lock_guard lock(mutex_);
    ports_.insert(request.remote_port);
  }
  std::size_t Connections() {
    std::lock_guard lock(mutex_);
    return ports_.size();
  }

 private:
  std::mutex mutex_;
  std::set<int> ports_;  // guarded by mutex_
};

TEST(HttpClient, KeepAliveClientSharedByTwoThreads) {
  LocalServer local(std::make_unique<httplib::Server>());
  ConnectionLog log;
  local.server().Get("/n", [&](const httplib::Request& request, httplib::Response& response) {
    log.Record(request);
    response.set_content(request.get_param_value("i"), "text/plain");
  });
  ASSERT_TRUE(local.Start());
  Context ctx = Context::Background().WithTimeout(20s);
  {
    Client client({.keep_alive = true});
    std::atomic<int> failures = 0;
    // The offsets 0 and 1000 keep the two threads' numbers apart. A reply delivered to the wrong
    // thread would then fail its comparison.
    auto run = [&](int base) {
      for (int i = 0; i < 25; ++i) {
        std::string expected = std::to_string(base + i);
        auto response = client.Do(ctx, {.url = local.Url("/n?i=" + expected)});
        if (!response || response->body != expected)
          ++failures;
      }
    };
    std::jthread first(run, 0);
    std::jthread second(run, 1000);
    first.join();
    second.join();
    EXPECT_EQ(failures, 0);
    // Two threads can each hold a connection at the same time. A count of at most 2 for 50
    // requests shows that connections were reused.
    EXPECT_LE(log.Connections(), 2u);
  }

  // A separate log for a new path, so the closing client's connections are counted from zero.
  ConnectionLog fresh_log;
  local.server().Get("/fresh", [&](const httplib::Request& request, httplib::Response& response) {
    fresh_log.Record(request);
    response.set_content("ok", "text/plain");
  });
  Client closing({.keep_alive = false});
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(closing.Do(ctx, {.url = local.Url("/fresh")}));
  // Without keep-alive, each of the 4 requests opens its own connection.
  EXPECT_EQ(fresh_log.Connections(), 4u);
}

// Sets proxy variables for its lifetime and restores what was there.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    // Saves each variable that exists and then points all six at the given proxy.
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name))
        saved_[name] = value;
      setenv(name, proxy.c_str(), 1);
    }
  }
  // Restores saved values and removes the variables that were not set before.
  ~ProxyEnvironment() {
    for (const char* name : kNames) {
      if (auto found = saved_.find(name); found != saved_.end()) {
        setenv(name, found->second.c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }

 private:
  // Both lower- and upper-case spellings are set, since the environment may use either.
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY",
                                           "ALL_PROXY",  "all_proxy",   "HTTP_PROXY"};
  std::map<std::string, std::string> saved_;
};

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
  // Binding to port 0 lets the kernel pick a free port. Closing the socket leaves nothing
  // listening there, so a proxy at that port refuses connections.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

TEST(HttpClient, IgnoresProxyEnvironment) {
  LocalServer local(std::make_unique<httplib::Server>());
  local.server().Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("direct", "text/plain");
  });
  ASSERT_TRUE(local.Start());
  // A client that honoured these variables would fail to connect to the proxy; the "direct" body
  // shows it went straight to the server.
  ProxyEnvironment proxy("http://127.0.0.1:" + std::to_string(closedPort()));
  Client client({.request_timeout = 5s});
  auto response = client.Do(Context::Background(), {.url = local.Url("/")});
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->body, "direct");
}

TEST(HttpClient, KeepsToItsAddressFamily) {
  auto handler = [](const httplib::Request&, httplib::Response& response) {
    response.set_content("hi", "text/plain");
  };
  LocalServer v4(std::make_unique<httplib::Server>());
  v4.server().Get("/", handler);
  ASSERT_TRUE(v4.Start());
  LocalServer v6(std::make_unique<httplib::Server>(), "::1");
  v6.server().Get("/", handler);
  if (!v6.Start())
    GTEST_SKIP() << "no IPv6 loopback on this host";

  Context ctx = Context::Background().WithTimeout(10s);
  Client ipv4({.family = Family::ipv4, .connect_timeout = 2s});
  Client ipv6({.family = Family::ipv6, .connect_timeout = 2s});
  EXPECT_TRUE(ipv4.Do(ctx, {.url = v4.Url("/")}));
  EXPECT_TRUE(ipv6.Do(ctx, {.url = v6.Url("/")}));
  // An ipv4-only client cannot reach [::1]. The failure is reported with the usual request prefix.
  auto wrong_v4 = ipv4.Do(ctx, {.url = v6.Url("/")});
  ASSERT_FALSE(wrong_v4);
  EXPECT_TRUE(wrong_v4.error().text().starts_with("Get \"" + v6.Url("/") + "\": "));
  EXPECT_FALSE(ipv6.Do(ctx, {.url = v4.Url("/")}));
}

// A certificate with its key, made for the TLS tests.
struct Issued {
  X509Ptr certificate;
  EvpPkeyPtr key;

  // The PEM is written into a memory BIO. BIO_get_mem_data points into that BIO's buffer, so the
  // text is copied before bio is freed.
  std::string Pem() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate.get());
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, length);
  }
};

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject are set in the context so the extension is built for this pair of
  // certificates.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  ASSERT_NE(extension, nullptr) << value;
  // X509_add_ext stores its own copy, so the parsed extension is freed right after.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A CA when issuer is null (self-signed), otherwise a leaf with the given names.
Issued issue(const std::string& common_name, const Issued* issuer, const std::string& names = "") {
  Issued issued{X509Ptr(X509_new()), EvpPkeyPtr(EVP_EC_gen("P-256"))};
  X509* certificate = issued.certificate.get();
  // Version value 2 means an X.509 v3 certificate, which extensions need.
  X509_set_version(certificate, 2);
  // The counter is shared by every call, so no two certificates issued in a test run share a
  // serial number.
  static std::atomic<long> serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
  // Valid from one hour before now until one hour after.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // With no issuer, the certificate names itself as issuer and is signed with its own key.
  X509* signer = issuer ? issuer->certificate.get() : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(signer));
  X509_set_pubkey(certificate, issued.key.get());
  if (issuer == nullptr) {
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Leaves allow both serverAuth and clientAuth, so the same function issues server and client
    // certificates. Only servers are given names.
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, signer, NID_ext_key_usage, "serverAuth,clientAuth");
    if (!names.empty())
      addExtension(certificate, signer, NID_subject_alt_name, names);
  }
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : issued.key.get();
  X509_sign(certificate, signing_key, EVP_sha256());
  return issued;
}

// Both the chain and the key take their own reference, so the Certificate and the Issued each free
// what they hold.
CertificatePtr asClientCertificate(const Issued& issued) {
  auto certificate = std::make_shared<Certificate>();
  X509_up_ref(issued.certificate.get());
  certificate->chain.emplace_back(issued.certificate.get());
  EVP_PKEY_up_ref(issued.key.get());
  certificate->key.reset(issued.key.get());
  return certificate;
}

std::string commonName(X509* certificate) {
  // The buffer starts zeroed, so a certificate without a common name gives an empty string.
  char buffer[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, buffer,
                            sizeof buffer);
  return buffer;
}

// The certificate source of a client, swapped by the test between requests.
class CertificateSlot {
 public:
  void Set(Result<CertificatePtr> next) {
    std::lock_guard lock(mutex_);
    current_ = std::move(next);
  }
  // Each call hands out the value current when it is called. A Set between requests therefore
  // takes effect at the next handshake.
  GetCertificate Source() {
    return [this] {
      std::lock_guard lock(mutex_);
      return current_;
    };
  }

 private:
  std::mutex mutex_;
  // Starts as a null pointer, which the first request of
  // PresentsTheCurrentCertificateOnEachNewConnection expects to be answered "nobody".
  Result<CertificatePtr> current_ = CertificatePtr();  // guarded by mutex_
};

// The parameter is the server's highest TLS version, so every TLS case runs once under TLS 1.2 and
// once under 1.3.
class HttpTls : public testing::TestWithParam<int> {
 protected:
  // A TLS server presenting `server`, asking for (not requiring) a client
  // certificate, and recording whom each request came from.
  std::unique_ptr<LocalServer> StartServer(const Issued& server) {
    int max_version = GetParam();
    auto tls = std::make_unique<httplib::SSLServer>([&server, max_version](SSL_CTX& context) {
      SSL_CTX_use_certificate(&context, server.certificate.get());
      SSL_CTX_use_PrivateKey(&context, server.key.get());
      SSL_CTX_set_max_proto_version(&context, max_version);
      // SSL_VERIFY_PEER without FAIL_IF_NO_PEER_CERT asks for a client certificate without
      // requiring one. The callback accepts any certificate, so the handler can report whoever
      // presented one.
      SSL_CTX_set_verify(&context, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
      return true;
    });
    tls->Get("/who", [this](const httplib::Request& request, httplib::Response& response) {
      // The peer certificate and SNI are read from this request's TLS session; a request without a
      // certificate is answered "nobody".
      X509* peer = SSL_get0_peer_certificate(request.ssl);
      const char* sni = SSL_get_servername(request.ssl, TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(mutex_);
      last_sni_ = sni ? sni : "";
      response.set_content(peer ? commonName(peer) : "nobody", "text/plain");
    });
    // The "https" scheme makes Url build https URLs for this server.
    auto local = std::make_unique<LocalServer>(std::move(tls), "127.0.0.1", "https");
    EXPECT_TRUE(local->Start());
    return local;
  }

  std::string LastSni() {
    std::lock_guard lock(mutex_);
    return last_sni_;
  }

  // The members are initialised in declaration order, so root_ and other_root_ exist before the
  // leaves they sign.
  Issued root_ = issue("Test Root A", nullptr);
  Issued other_root_ = issue("Test Root B", nullptr);
  Issued server_ = issue("server", &root_, "DNS:localhost,IP:127.0.0.1");
  Issued named_server_ = issue("named server", &root_, "DNS:platform.test");
  Issued foreign_server_ = issue("foreign server", &other_root_, "DNS:localhost,IP:127.0.0.1");
  Issued client_one_ = issue("client-one", &root_);
  Issued client_two_ = issue("client-two", &root_);
  Context ctx_ = Context::Background().WithTimeout(20s);

 private:
  std::mutex mutex_;
  std::string last_sni_;  // guarded by mutex_
};

TEST_P(HttpTls, TrustsOnlyThePrivateRoots) {
  auto foreign = StartServer(foreign_server_);
  Client trusting_a({.tls = TlsSettings{.roots_pem = root_.Pem()}});
  // foreign_server_ is signed by the other root, which this client does not trust.
  auto rejected = trusting_a.Do(ctx_, {.url = foreign->Url("/who")});
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().text().starts_with("Get \"" + foreign->Url("/who") + "\": "));

  Client trusting_b({.tls = TlsSettings{.roots_pem = other_root_.Pem()}});
  auto accepted = trusting_b.Do(ctx_, {.url = foreign->Url("/who")});
  ASSERT_TRUE(accepted) << accepted.error().text();
  // With no certificate source, the client presents nothing, and the server answers "nobody".
  EXPECT_EQ(accepted->body, "nobody");
}

TEST_P(HttpTls, ServerNameReplacesTheUrlHost) {
  auto named = StartServer(named_server_);
  Client by_url({.tls = TlsSettings{.roots_pem = root_.Pem()}});
  EXPECT_FALSE(by_url.Do(ctx_, {.url = named->Url("/who")}));

  Client wrong_name({.tls = TlsSettings{.roots_pem = root_.Pem(), .server_name = "other.test"}});
  EXPECT_FALSE(wrong_name.Do(ctx_, {.url = named->Url("/who")}));

  Client by_name({.tls = TlsSettings{.roots_pem = root_.Pem(), .server_name = "platform.test"}});
  auto response = by_name.Do(ctx_, {.url = named->Url("/who")});
  ASSERT_TRUE(response) << response.error().text();
  // The name sent in SNI is server_name, not the URL's host.
  EXPECT_EQ(LastSni(), "platform.test");
}

TEST_P(HttpTls, PresentsTheCurrentCertificateOnEachNewConnection) {
  auto server = StartServer(server_);
  CertificateSlot slot;
  // Without keep-alive, each request makes a new handshake, which asks the slot again.
  Client client({.keep_alive = false,
                 .tls = TlsSettings{.roots_pem = root_.Pem(), .get_certificate = slot.Source()}});
  auto who = [&] {
    auto response = client.Do(ctx_, {.url = server->Url("/who")});
    return response ? response->body : response.error().text();
  };

  EXPECT_EQ(who(), "nobody");
  slot.Set(asClientCertificate(client_one_));
  EXPECT_EQ(who(), "client-one");
  EXPECT_EQ(who(), "client-one");
  slot.Set(asClientCertificate(client_two_));
  EXPECT_EQ(who(), "client-two");

  slot.Set(Fail("enroll: no certificate yet (call Ensure first)"));
  // The source's error text follows the usual request prefix.
  EXPECT_EQ(who(),
            "Get \"" + server->Url("/who") + "\": enroll: no certificate yet (call Ensure first)");
  // A source's own invalid_argument is a failure to send, not a request that could not be built.
  slot.Set(Fail("enroll: no credential", Code::invalid_argument));
  auto refused = client.Do(ctx_, {.url = server->Url("/who")});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().code(), Code::invalid_request);

  Client without_source({.tls = TlsSettings{.roots_pem = root_.Pem()}});
  auto anonymous = without_source.Do(ctx_, {.url = server->Url("/who")});
  ASSERT_TRUE(anonymous) << anonymous.error().text();
  EXPECT_EQ(anonymous->body, "nobody");
}

TEST_P(HttpTls, RefusesRedirectFromHttpsToHttp) {
  CredentialLog log;
  LocalServer plain(std::make_unique<httplib::Server>());
  plain.server().Get("/landing", log.Recorder());
  ASSERT_TRUE(plain.Start());
  auto tls = StartServer(server_);
  tls->server().Get("/leave", redirectTo([&] { return plain.Url("/landing"); }));
  Client client({.tls = TlsSettings{.roots_pem = root_.Pem()}});

  auto response = client.Do(
      ctx_, {.url = tls->Url("/leave"), .headers = {{"Authorization", "Bearer olvtok_secret"}}});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "Get \"" + tls->Url("/leave") +
                                         "\": refusing redirect from https to http: \"" +
                                         plain.Url("/landing") + "\"");
  // nullopt means the plain server was never asked at all, so the Authorization header did not
  // leave over http.
  EXPECT_EQ(log.Seen("/landing"), std::nullopt);
}

// libcurl opens the file named by SSLKEYLOGFILE when it is initialised; this
// initialises it again with the variable set, and restores the usual setup.
class KeyLogEnvironment {
 public:
  // curl reads SSLKEYLOGFILE during initialisation, so it is shut down and set up again with the
  // variable set.
  explicit KeyLogEnvironment(const std::string& path) {
    curl_global_cleanup();
    setenv("SSLKEYLOGFILE", path.c_str(), 1);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
  // Sets curl up again without the variable, so the tests that follow run as before.
  ~KeyLogEnvironment() {
    curl_global_cleanup();
    unsetenv("SSLKEYLOGFILE");
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
};

TEST_P(HttpTls, WritesNoKeyLog) {
  auto server = StartServer(server_);
  testsupport::TempDir dir;
  std::string key_log = dir.file("keys.log");
  KeyLogEnvironment environment(key_log);

  Client private_roots({.tls = TlsSettings{.roots_pem = root_.Pem()}});
  auto trusted = private_roots.Do(ctx_, {.url = server->Url("/who")});
  ASSERT_TRUE(trusted) << trusted.error().text();
  // The system's roots do not know this server, but the handshake gets far enough
  // to derive secrets.
  Client system_roots({});
  // A handshake that fails verification also produces secrets, so this case checks the failing
  // path as well as the successful one.
  EXPECT_FALSE(system_roots.Do(ctx_, {.url = server->Url("/who")}));
  EXPECT_EQ(testsupport::ReadFile(key_log), "");
}

INSTANTIATE_TEST_SUITE_P(Versions, HttpTls, testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const testing::TestParamInfo<int>& info) {
                           // Names each instance after its TLS version, so a failure shows which
                           // version it ran under.
                           return info.param == TLS1_2_VERSION ? "Tls12" : "Tls13";
                         });

}  // namespace
}  // namespace base::http
