// The agent's main job from end to end: the built program against the lab platform.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "support/lab_process.h"
#include "support/shared_lab.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class OnceTest : public labtest::SharedLabTest {
 protected:
  // The echo service is started with a fixed answer, so every record produced through
  // `echoSources()` carries A=198.51.100.7.
  static void SetUpTestSuite() { StartSharedLab({.echo = true, .echo_answer = "198.51.100.7"}); }

  // Writes agent.yaml for a new agent `id` of tenant "acme" with a fresh token;
  // `sources` holds the ipv4/ipv6 sections.
  std::string writeConfig(const std::string& id, const std::string& sources,
                          const std::string& server = "") {
    // A failed token request only records a test failure; the file is still written, with an empty
    // token, so the test fails later at the agent run instead of stopping here.
    auto token = lab_->Token("acme", id);
    EXPECT_TRUE(token) << token.error().text();
    std::string path = (dir_ / "agent.yaml").string();
    // The ofstream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the path is returned and the agent reads it. An empty `server` falls back to the lab
    // API URL; a given one sends the agent elsewhere.
    std::ofstream(path) << "server: " << (server.empty() ? lab_->api_url() : server) << "\n"
                        << "ca: " << lab_->ca_url() << "\n"
                        << "tenant: acme\nid: " << id << "\n"
                        << "token: " << token.value_or("") << "\n"
                        << "bundleFile: " << lab_->root_pem() << "\n"
                        << "stateDir: " << (dir_ / "state").string() << "\n"
                        << sources;
    return path;
  }

  // IPv4 detection asks only the lab echo service and IPv6 is turned off, so records built from
  // these sources show an A value and "AAAA=-".
  std::string echoSources() const {
    return "ipv4:\n    mode: auto\n    urls:\n        - " + lab_->echo_url() +
           "\nipv6:\n    mode: \"off\"\n";
  }

  // Prepends the built binary from BinDir to `args` and runs it through RunProcess with 90 s and
  // the extra environment entries. If the process cannot be run, the failure is recorded and exit
  // status -1 with empty output is returned, so the caller's own checks fail rather than crash.
  static labtest::ProcessResult agent(std::vector<std::string> args,
                                      const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), labtest::BinDir() + "/pelicor-agent");
    auto result = labtest::RunProcess(args, 90s, env);
    if (!result) {
      ADD_FAILURE() << result.error().text();
      return {-1, "", ""};
    }
    return *result;
  }

  testsupport::TempDir temp_;
  fs::path dir_{temp_.path()};
};

// The first run spends the token, enrolls and stores agent.crt under stateDir. The second run uses
// the single-dash `-config=` spelling, so both flag forms are exercised and both must print the
// same record line.
TEST_F(OnceTest, EnrollsPushesAndReusesTheCachedCertificate) {
  std::string config = writeConfig("laptop", echoSources());
  // A TLS key log asked for through the environment is never written, nor even created.
  std::string key_log = (dir_ / "keys.log").string();
  auto first = agent({"once", "--config", config}, {"SSLKEYLOGFILE=" + key_log});
  EXPECT_EQ(first.exit_status, 0) << first.err;
  // Checked after the first run, the one that did TLS with SSLKEYLOGFILE set in its environment.
  EXPECT_FALSE(fs::exists(key_log));
  EXPECT_EQ(first.out,
            "record       laptop.acme.lab.pelicor.test A=198.51.100.7 AAAA=- (source detected, "
            "seen from 127.0.0.1)\n");
  EXPECT_TRUE(fs::exists(dir_ / "state" / "agent.crt"));

  // The token is spent: a second run can only succeed with the cached certificate.
  auto second = agent({"once", "-config=" + config});
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
}

TEST_F(OnceTest, IgnoresProxySettingsOfTheEnvironment) {
  std::string config = writeConfig("proxied", echoSources());
  auto run = agent({"once", "--config", config},
                   {"http_proxy=http://127.0.0.1:9", "https_proxy=http://127.0.0.1:9",
                    "HTTPS_PROXY=http://127.0.0.1:9", "ALL_PROXY=http://127.0.0.1:9"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
}

TEST_F(OnceTest, ObservedModeLetsThePlatformTakeTheAddress) {
  std::string config =
      writeConfig("observer", "ipv4:\n    mode: observed\nipv6:\n    mode: \"off\"\n");
  auto run = agent({"once", "--config", config});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out,
            "record       observer.acme.lab.pelicor.test A=127.0.0.1 AAAA=- (source observed, seen "
            "from 127.0.0.1)\n");
}

// IPv4 detection points at a local port-1 URL and fails, while IPv6 is static. The run still exits
// 0 and publishes only the AAAA value.
TEST_F(OnceTest, FailingFamilyGivesOneWarning) {
  std::string config =
      writeConfig("halfway",
                  "ipv4:\n    mode: auto\n    urls:\n        - http://127.0.0.1:1\n"
                  "ipv6:\n    mode: static\n    address: 2001:db8::5\n");
  auto run = agent({"once", "--config", config});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out,
            "record       halfway.acme.lab.pelicor.test A=- AAAA=2001:db8::5 (source static, seen "
            "from 127.0.0.1)\n");
  // The pattern is unanchored and sregex_iterator counts each non-overlapping match, so exactly
  // one stderr line may report the missing IPv4 echo; a repeated warning would make the count 2.
  std::regex warning("level=WARN msg=\"address detection degraded\" err=\"agent: no IPv4 echo");
  auto lines = std::distance(std::sregex_iterator(run.err.begin(), run.err.end(), warning),
                             std::sregex_iterator());
  EXPECT_EQ(lines, 1) << run.err;
}

TEST_F(OnceTest, RefusalsAreReportedOnOneErrorLine) {
  std::string config = writeConfig("refused", echoSources());
  // This run enrolls, so every faulted run below fails at the update call and not at enrollment.
  ASSERT_EQ(agent({"once", "--config", config}).exit_status, 0);
  struct Case {
    std::vector<std::string> fault;
    std::string expected;
  };
  // Each case pairs the lab's fault arguments for /v1/update with the exact stderr. The JSON error
  // field, or a plain-text body without its trailing newline, ends the line. An empty 200 body
  // yields only the parser's message behind "error: ".
  const Case cases[] = {
      {{"--status", "403", "--body", R"({"error":"subscription expired"})"},
       "error: agent: POST /v1/update: 403 Forbidden: subscription expired\n"},
      {{"--status", "502", "--body", "upstream down\n"},
       "error: agent: POST /v1/update: 502 Bad Gateway: upstream down\n"},
      {{"--status", "200", "--body", ""}, "error: unexpected end of JSON input\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(lab_->Fault("/v1/update", c.fault));
    auto run = agent({"once", "--config", config});
    EXPECT_EQ(run.exit_status, 1);
    // A refused update prints no record line at all.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.expected);
  }
}

TEST_F(OnceTest, UnreachableOrHangingApiFailsWithinItsLimit) {
  std::string config = writeConfig("stuck", echoSources(), "https://127.0.0.1:1");
  auto unreachable = agent({"once", "--config", config});
  EXPECT_EQ(unreachable.exit_status, 1);
  // rfind(..., 0) == 0 is a prefix test, so the transport's own wording may follow the quoted
  // request.
  EXPECT_EQ(unreachable.err.rfind(
                "error: agent: POST /v1/update: Post \"https://127.0.0.1:1/v1/update\": ", 0),
            0u)
      << unreachable.err;

  // A hanging update must end between 29 and 45 s. The lower bound shows the 30 s request limit
  // was used. The upper bound shows the agent did not run on toward the 90 s given by `agent()`.
  config = writeConfig("hung", echoSources());
  ASSERT_TRUE(lab_->Fault("/v1/update", {"--hang"}));
  auto start = std::chrono::steady_clock::now();
  auto hung = agent({"once", "--config", config});
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(hung.exit_status, 1);
  EXPECT_EQ(hung.err.rfind("error: agent: POST /v1/update: ", 0), 0u) << hung.err;
  EXPECT_LT(elapsed, 45s);
  EXPECT_GE(elapsed, 29s) << "the 30 s request limit, not a shorter one";
}

TEST_F(OnceTest, StatusShowsTheRecordOnceThereIsOne) {
  std::string config = writeConfig("watcher", echoSources());
  // Before any push, status already prints identity, fqdn (trailing dot optional), certificate and
  // observed address, with "record none yet". regex_match must cover the whole output.
  auto before = agent({"status", "--config", config});
  ASSERT_EQ(before.exit_status, 0) << before.err;
  std::regex lines(
      "identity     spiffe://olvenar\\.net/t/acme/pel/agent/watcher\n"
      "fqdn         watcher\\.acme\\.lab\\.pelicor\\.test\\.?\n"
      "certificate  serial=[0-9a-f]+ notAfter=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n"
      "observed     127\\.0\\.0\\.1 \\(private \\(NAT/proxy in the path\\)\\)\n"
      "record       none yet\n");
  EXPECT_TRUE(std::regex_match(before.out, lines)) << before.out;

  ASSERT_EQ(agent({"once", "--config", config}).exit_status, 0);
  auto after = agent({"status", "--config", config}, {"TZ=UTC"});
  ASSERT_EQ(after.exit_status, 0) << after.err;
  // The pattern ends in "\n$" and is used with regex_search, so the record line must be the last
  // line of the output.
  std::regex record(
      "record       A=198\\.51\\.100\\.7 AAAA=- updated=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ "
      "changed=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n$");
  EXPECT_TRUE(std::regex_search(after.out, record)) << after.out;

  // The error field passes through verbatim into the single stderr line, with an empty stdout and
  // exit 1.
  ASSERT_TRUE(
      lab_->Fault("/v1/status", {"--status", "500", "--body", R"({"error":"shard 404 down"})"}));
  auto failed = agent({"status", "--config", config});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err,
            "error: agent: GET /v1/status: 500 Internal Server Error: shard 404 down\n");
}

}  // namespace
