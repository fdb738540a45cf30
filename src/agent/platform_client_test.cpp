// The platform client's requests and its reading of replies, against a plain
// HTTP server on 127.0.0.1 that answers what each case says.
#include "agent/platform_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

namespace agent {
namespace {

using namespace std::chrono_literals;

// Records the last request and answers every one with the reply set last.
class StubPlatform {
 public:
  // One record per request, taken whole under the lock, so a test reads the method, path, headers
  // and body of a single request rather than a mix of two. A header the request lacked reads as an
  // empty string.
  struct Seen {
    std::string method;
    std::string path;
    std::string user_agent;
    std::string content_type;
    std::string body;
  };

  // Binding to any free loopback port before listening makes url() known at once. Waiting for
  // is_running keeps a test's first request from arriving before the server listens.
  StubPlatform() {
    // GET, POST and DELETE share this handler: it records the request, then answers with whatever
    // status and body Answer set last. The reply is labelled as JSON even when the body is not,
    // which the plain-body refusal case relies on.
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      // The server's thread runs this handler while the test thread calls Answer or seen(), so
      // both sides take the same mutex.
      std::lock_guard lock(mutex_);
      seen_ = {request.method, request.path, request.get_header_value("User-Agent"),
               request.get_header_value("Content-Type"), request.body};
      response.status = status_;
      response.set_content(body_, "application/json");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Delete(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::sleep_for(1ms);
  }
  // stop() must come before join(): listen_after_bind returns only once the server stops, so the
  // join would otherwise wait forever.
  ~StubPlatform() {
    server_.stop();
    thread_.join();
  }

  // Holds for every later request until the next call; a stub never answered replies 200 with an
  // empty object.
  void Answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  Seen seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  Seen seen_;
  int status_ = 200;
  std::string body_ = "{}";
};

// The running version given here, v1.2.0, is what the user-agent checks below expect.
PlatformClient clientOf(const std::string& url) {
  return PlatformClient(url, "v1.2.0",
                        std::make_unique<base::http::Client>(base::http::ClientOptions{}));
}

// Members are built in declaration order, so the stub already has its port when the client is made
// from its url.
class PlatformClientTest : public testing::Test {
 protected:
  StubPlatform platform_;
  PlatformClient client_ = clientOf(platform_.url());
  base::Context ctx_ = base::Context::Background().WithTimeout(30s);
};

TEST_F(PlatformClientTest, PushSendsTheAgentAndItsAddressesAndReadsTheReply) {
  platform_.Answer(200, R"({"fqdn":"office.acme.example.","ipv4":"203.0.113.7","changed":true,
                            "apex":"acme.example.","warning":"trial ends soon"})");
  auto pushed = client_.Push(ctx_, "203.0.113.7", "", "static");
  ASSERT_TRUE(pushed) << pushed.error().text();
  EXPECT_EQ(pushed->FQDN, "office.acme.example.");
  EXPECT_TRUE(pushed->Changed);
  EXPECT_EQ(pushed->Warning, "trial ends soon");
  // Source comes from Push's own argument; the reply above has no such member.
  EXPECT_EQ(pushed->Source, "static");

  StubPlatform::Seen seen = platform_.seen();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/v1/update");
  EXPECT_EQ(seen.user_agent, "olvenar-pelicor-agent/v1.2.0");
  EXPECT_EQ(seen.content_type, "application/json");
  auto body = nlohmann::ordered_json::parse(seen.body);
  // One byte past HOST_NAME_MAX, zeroed, keeps host terminated even for a name of the longest
  // length.
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host);
  EXPECT_EQ(body["agent"]["version"], "v1.2.0");
  EXPECT_EQ(body["agent"]["hostname"], host);
  EXPECT_EQ(body["agent"]["source"], "static");
  EXPECT_EQ(body["ipv4"], "203.0.113.7");
  EXPECT_FALSE(body.contains("ipv6")) << "an empty address is left out";
}

TEST_F(PlatformClientTest, RefusalsReadAsTheirStatusAndMessage) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;
  };
  // A 404 from whoami is a refusal like any other; only Record and Release read a 404 as none. The
  // plain-body case shows a body with no error member used as the message, stripped of its
  // surrounding spaces and newline.
  const Case cases[] = {
      {"error member", 403, R"({"error":"certificate revoked"})",
       "agent: GET /v1/whoami: 403 Forbidden: certificate revoked"},
      {"plain body", 502, "  upstream down\n",
       "agent: GET /v1/whoami: 502 Bad Gateway: upstream down"},
      {"not found", 404, R"({"error":"no such agent"})",
       "agent: GET /v1/whoami: 404 Not Found: no such agent"},
      {"a reply that is no object", 200, "[1]", "json: cannot unmarshal array into a record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Answer(c.status, c.body);
    auto whoami = client_.Whoami(ctx_);
    ASSERT_FALSE(whoami);
    // rfind(c.error, 0) == 0 holds when the text starts with c.error, so each expected text is a
    // prefix and the decoding error may go on after it.
    EXPECT_EQ(whoami.error().text().rfind(c.error, 0), 0u) << whoami.error().text();
    // Only a refusal carries a status; the JSON case answered 200.
    if (c.status >= 300)
      EXPECT_EQ(whoami.error().HttpStatus(), c.status);
  }
}

// "None" is the platform's 404 and nothing else, whatever a message says.
TEST_F(PlatformClientTest, RecordAndReleaseAreNoneOnlyOnA404) {
  platform_.Answer(404, R"({"error":"no record"})");
  auto record = client_.Record(ctx_);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_FALSE(*record);
  auto release = client_.Release(ctx_);
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_FALSE(*release);
  EXPECT_EQ(platform_.seen().path, "/v1/agent/release");

  // The message mentions 404 but the status is 500, so both calls fail: none is decided by the
  // status alone.
  platform_.Answer(500, R"({"error":"code 404"})");
  record = client_.Record(ctx_);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().text(), "agent: GET /v1/status: 500 Internal Server Error: code 404");
  EXPECT_FALSE(client_.Release(ctx_));

  platform_.Answer(200, R"({"ipv4":"203.0.113.7","updatedAt":"2026-09-06T17:19:19Z"})");
  record = client_.Record(ctx_);
  // The message says "none" when the call succeeded but found no record.
  ASSERT_TRUE(record && *record) << (record ? "none" : record.error().text());
  EXPECT_EQ((*record)->IPv4, "203.0.113.7");

  // A JSON null reply is accepted, since DeleteRecord asks for no decoded object.
  platform_.Answer(200, "null");
  ASSERT_TRUE(client_.DeleteRecord(ctx_));
  EXPECT_EQ(platform_.seen().method, "DELETE");
  EXPECT_EQ(platform_.seen().path, "/v1/record");
}

TEST_F(PlatformClientTest, AFailureToSendNamesTheRequest) {
  // The stub is destroyed when the block ends, so its server is stopped before the request to its
  // url is sent.
  std::string url;
  {
    StubPlatform gone;
    url = gone.url();
  }
  PlatformClient client = clientOf(url);
  auto pushed = client.Push(ctx_, "203.0.113.7", "", "static");
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().text().rfind("agent: POST /v1/update: ", 0), 0u)
      << pushed.error().text();
  // With no reply there is no status to carry.
  EXPECT_FALSE(pushed.error().HttpStatus());
}

// A download's reply is the caller's to judge: a refusal is no error here.
TEST_F(PlatformClientTest, DownloadHandsBackTheReplyAsItIs) {
  platform_.Answer(404, "gone");
  base::http::Request request;
  std::string received;
  // Chunks arrive through the request's own callback, so the body reaches the test and not the
  // result.
  request.on_body = [&](std::string_view chunk) -> base::Result<void> {
    received += chunk;
    return {};
  };
  auto response = client_.Download(ctx_, "/v1/agent/download/x", std::move(request));
  ASSERT_TRUE(response) << response.error().text();
  // A 404 comes back as a response, not an error, and its body still reaches on_body.
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(received, "gone");
  EXPECT_EQ(platform_.seen().path, "/v1/agent/download/x");
  EXPECT_EQ(platform_.seen().user_agent, "olvenar-pelicor-agent/v1.2.0");
}

}  // namespace
}  // namespace agent
