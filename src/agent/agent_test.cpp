#include "agent/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "agent/agent_test_peer.h"
#include "support/captured_log.h"
#include "support/lab_process.h"
#include "support/shared_lab.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class AgentTest : public labtest::SharedLabTest {
 protected:
  // A configuration for a fresh agent of tenant "acme", enrolled with a new token.
  Config labConfig(const std::string& id) {
    // Every agent here starts from a fresh state directory, so each run enrolls anew with the
    // token issued for its id.
    Config config;
    config.Server = lab_->api_url();
    config.CA = lab_->ca_url();
    config.Tenant = "acme";
    config.ID = id;
    // A failed token request is recorded, but the configuration is still returned with an empty
    // token so that later steps fail on their own.
    auto token = lab_->Token("acme", id);
    EXPECT_TRUE(token) << token.error().text();
    config.Token = token.value_or("");
    config.BundleFile = lab_->root_pem();
    config.StateDir = (dir_ / "state").string();
    config.IPv4.Mode = "static";
    config.IPv4.Address = "203.0.113.7";
    config.IPv6.Mode = "off";
    return config;
  }

  // The agent is returned even when Enroll fails. That failure is recorded, and the test goes on
  // to fail at its first platform call.
  std::unique_ptr<Agent> enrolled(Config& config) {
    auto built = Agent::New(config, log_.logger());
    EXPECT_TRUE(built) << built.error().text();
    if (!built)
      return nullptr;
    auto certificate = (*built)->Enroll(ctx_);
    EXPECT_TRUE(certificate) << certificate.error().text();
    return std::move(*built);
  }

  testsupport::TempDir temp_;
  // This must be declared after temp_, because member initialisation follows declaration order.
  fs::path dir_{temp_.path()};
  testsupport::CapturedLog log_;
  base::Context ctx_ = base::Context::Background().WithTimeout(60s);
};

// The three calls check the order New reports problems in. A validation error leaves no state
// directory behind, while a bundle error comes after the directory was made. The last case gives
// IPv6 a static address that is really IPv4.
TEST_F(AgentTest, NewReportsConfigurationBeforeTouchingTheDisk) {
  Config config = labConfig("order-1");
  config.Tenant.clear();
  auto built = Agent::New(config, log_.logger());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(), "agent: invalid config: tenant and id are required");
  EXPECT_FALSE(fs::exists(dir_ / "state"));

  config = labConfig("order-2");
  config.BundleFile = (dir_ / "missing.pem").string();
  built = Agent::New(config, log_.logger());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text().rfind("mtls: read bundle: ", 0), 0u) << built.error().text();
  EXPECT_TRUE(fs::is_directory(dir_ / "state")) << "the state directory comes before the bundle";

  config = labConfig("order-3");
  config.IPv6 = {.Mode = "static", .Address = "192.0.2.1"};
  built = Agent::New(config, log_.logger());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(),
            "agent: static address \"192.0.2.1\" is not a valid IPv6 address");
}

// The nested path shows that missing parent directories are created too.
TEST_F(AgentTest, NewCreatesStateDirectoryPrivatelyAndKeepsAnExistingOne) {
  Config config = labConfig("dirs-1");
  config.StateDir = (dir_ / "a" / "b" / "state").string();
  auto built = Agent::New(config, log_.logger());
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(fs::status(config.StateDir).permissions(), fs::perms::owner_all);
  // StatusDir is derived from the state directory's parent, so "a/b/state" gives "a/b/status".
  EXPECT_EQ(AgentTestPeer::config(**built).StatusDir, (dir_ / "a" / "b" / "status").string())
      << "defaults applied to the agent's own configuration";
  EXPECT_EQ(config.StatusDir, "") << "the caller's configuration is left as it was";

  fs::create_directories(dir_ / "open");
  ::chmod((dir_ / "open").c_str(), 0755);
  config.StateDir = (dir_ / "open").string();
  ASSERT_TRUE(Agent::New(config, log_.logger()));
  EXPECT_EQ(fs::status(dir_ / "open").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
}

// The first cycle pushes because there is no previous push. The second has the same addresses
// within the heartbeat and sends nothing. The forced third cycle pushes anyway, with Changed
// false.
TEST_F(AgentTest, OnceFollowsThePushRule) {
  Config config = labConfig("rule-1");
  auto agent = enrolled(config);
  ASSERT_TRUE(agent);

  auto first = agent->Once(ctx_, false);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->result.has_value());
  EXPECT_EQ(first->result->IPv4, "203.0.113.7");
  EXPECT_EQ(first->result->Source, "static");
  EXPECT_TRUE(first->result->Changed);
  EXPECT_EQ(first->result->FQDN.rfind("rule-1.acme.", 0), 0u) << first->result->FQDN;

  auto unchanged = agent->Once(ctx_, false);
  ASSERT_TRUE(unchanged) << unchanged.error().text();
  EXPECT_FALSE(unchanged->result.has_value()) << "same addresses within the heartbeat send nothing";
  EXPECT_FALSE(unchanged->result);

  auto forced = agent->Once(ctx_, true);
  ASSERT_TRUE(forced) << forced.error().text();
  ASSERT_TRUE(forced->result.has_value());
  EXPECT_FALSE(forced->result->Changed);
}

// A notice set on the tenant through the lab command comes back in the push result's Warning.
TEST_F(AgentTest, SubscriptionNoticeTravelsWithTheResult) {
  Config config = labConfig("notice-1");
  config.Tenant = "noticed";
  auto token = lab_->Token("noticed", "notice-1");
  ASSERT_TRUE(token) << token.error().text();
  config.Token = *token;
  auto agent = enrolled(config);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(lab_->Run({"notice", lab_->dir(), "--tenant", "noticed", "renew by Friday"}));
  auto outcome = agent->Once(ctx_, true);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->result->Warning, "renew by Friday");
}

// A 1ns heartbeat has always expired by the next cycle, so the second cycle pushes even though the
// addresses are unchanged.
TEST_F(AgentTest, HeartbeatPushesUnchangedAddresses) {
  Config config = labConfig("heartbeat-1");
  config.Heartbeat = 1ns;
  auto agent = enrolled(config);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->Once(ctx_, false));
  auto again = agent->Once(ctx_, false);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->result.has_value());
}

// In observed mode every cycle pushes. Observed is the address the platform reports, which is
// loopback against the lab.
TEST_F(AgentTest, ObservedModePushesEveryCycleWithoutAddresses) {
  Config config = labConfig("observed-1");
  config.IPv4 = {.Mode = "observed"};
  auto agent = enrolled(config);
  ASSERT_TRUE(agent);
  for (int cycle = 0; cycle < 2; ++cycle) {
    auto outcome = agent->Once(ctx_, false);
    ASSERT_TRUE(outcome) << outcome.error().text();
    ASSERT_TRUE(outcome->result.has_value());
    EXPECT_EQ(outcome->result->Source, "observed");
    EXPECT_EQ(outcome->result->Observed, "127.0.0.1");
  }
}

// The cycle still succeeds when one family fails detection. The failure appears once in the log,
// and the working family's address is pushed.
TEST_F(AgentTest, OneFailingFamilyDegradesTheCycle) {
  Config config = labConfig("degraded-1");
  config.IPv4 = {.Mode = "interface", .Interface = "nosuchif0"};
  config.IPv6 = {.Mode = "static", .Address = "2001:db8::7"};
  auto agent = enrolled(config);
  ASSERT_TRUE(agent);
  auto outcome = agent->Once(ctx_, true);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->result->IPv6, "2001:db8::7");
  EXPECT_EQ(outcome->result->Source, "static");
  EXPECT_EQ(log_.count("msg=\"address detection degraded\""), 1);
  EXPECT_EQ(log_.count("err=\"agent: interface nosuchif0:"), 1);
}

// When both families fail, the error starts with the IPv4 cause and holds the IPv6 cause on a
// later line. No degraded message is logged, because the cycle fails instead.
TEST_F(AgentTest, NoAddressAtAllFailsWithEveryCause) {
  Config config = labConfig("nothing-1");
  config.IPv4 = {.Mode = "interface", .Interface = "nosuchif0"};
  config.IPv6 = {.Mode = "interface", .Interface = "nosuchif1"};
  auto agent = enrolled(config);
  ASSERT_TRUE(agent);
  auto outcome = agent->Once(ctx_, true);
  ASSERT_FALSE(outcome);
  const std::string& text = outcome.error().text();
  EXPECT_EQ(
      text.rfind("agent: could not determine any public address: agent: interface nosuchif0: ", 0),
      0u)
      << text;
  EXPECT_NE(text.find("\nagent: interface nosuchif1: "), std::string::npos) << text;
  EXPECT_EQ(log_.count("address detection degraded"), 0);
}

// Each injected reply shows how a refusal becomes text. A non-empty JSON "error" is shown after
// the status line; otherwise the trimmed body is shown. A 200 reply with an empty or non-object
// body fails as a decode error.
TEST_F(AgentTest, RefusedUpdatesReadAsTheirReply) {
  Config config = labConfig("refused-1");
  auto agent = enrolled(config);
  ASSERT_TRUE(agent);
  struct Case {
    std::string status, body, expected;
  };
  const Case cases[] = {
      {"403", R"({"error":"subscription expired"})",
       "agent: POST /v1/update: 403 Forbidden: subscription expired"},
      {"500", "  boom \n", "agent: POST /v1/update: 500 Internal Server Error: boom"},
      {"400", R"({"error":""})", R"(agent: POST /v1/update: 400 Bad Request: {"error":""})"},
      {"400", R"({"message":"x"})", R"(agent: POST /v1/update: 400 Bad Request: {"message":"x"})"},
      {"200", "", "unexpected end of JSON input"},
      {"200", "[1,2]", "json: cannot unmarshal array into a record"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(lab_->Fault("/v1/update", {"--status", c.status, "--body", c.body}));
    auto outcome = agent->Once(ctx_, true);
    ASSERT_FALSE(outcome) << c.status;
    EXPECT_EQ(outcome.error().text(), c.expected);
  }
  ASSERT_TRUE(lab_->ClearFaults());
  // After the faults are cleared, even a cycle that is not forced pushes.
  auto recovered = agent->Once(ctx_, false);
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_TRUE(recovered->result.has_value())
      << "a failed push leaves the next cycle seeing a change";
}

// A hanging update with a 500ms deadline must fail with the request named and deadline_exceeded as
// the error code.
TEST_F(AgentTest, CancelledPushNamesTheRequest) {
  Config config = labConfig("cancel-1");
  auto agent = enrolled(config);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(lab_->Fault("/v1/update", {"--hang"}));
  base::Context ctx = ctx_.WithTimeout(500ms);
  auto outcome = agent->Once(ctx, true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text().rfind("agent: POST /v1/update: ", 0), 0u);
  EXPECT_TRUE(outcome.error().Is(base::Code::deadline_exceeded)) << outcome.error().text();
}

// Before any push, Status reports no record. The serial follows serialText's form: lowercase hex
// with no leading zero. The certificate's expiry lies in the future.
TEST_F(AgentTest, StatusShowsIdentityCertificateAndRecord) {
  Config config = labConfig("status-1");
  auto agent = enrolled(config);
  ASSERT_TRUE(agent);

  auto before = agent->Status(ctx_);
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(before->Identity, "spiffe://olvenar.net/t/acme/pel/agent/status-1");
  EXPECT_FALSE(before->Record) << "404 means no record yet";
  EXPECT_EQ(before->Observed, "127.0.0.1");
  EXPECT_FALSE(before->ObservedPublic);
  EXPECT_FALSE(before->CertSerial.empty());
  EXPECT_EQ(before->CertSerial.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(before->CertSerial[0], '0');
  EXPECT_GT(before->CertNotAfter, base::Time::Now());

  ASSERT_TRUE(agent->Once(ctx_, true));
  auto after = agent->Status(ctx_);
  ASSERT_TRUE(after) << after.error().text();
  ASSERT_TRUE(after->Record);
  EXPECT_EQ(after->Record->IPv4, "203.0.113.7");
  EXPECT_FALSE(after->Record->UpdatedAt.IsZero());

  // Only the reply's status decides "no record": digits in a message do not.
  ASSERT_TRUE(lab_->Fault("/v1/status", {"--status", "500", "--body", R"({"error":"code 404"})"}));
  // The 500 reply's text is passed through as the error and is not taken as a missing record.
  auto failed = agent->Status(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "agent: GET /v1/status: 500 Internal Server Error: code 404");
}

// The first Deregister succeeds. The second repeats with revocation refused by an injected 403 and
// checks that both failures are reported.
TEST_F(AgentTest, DeregisterRemovesRecordAndRevokesCertificate) {
  Config config = labConfig("dereg-1");
  auto agent = enrolled(config);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->Once(ctx_, true));
  auto removed = agent->Deregister(ctx_);
  ASSERT_TRUE(removed) << removed.error().text();

  // The API now refuses the revoked certificate; the revocation is still tried and
  // its refusal reported with the status line alone, record first.
  ASSERT_TRUE(lab_->Fault("/v1/cert", {"--status", "403", "--body", "no"}));
  auto again = agent->Deregister(ctx_);
  ASSERT_FALSE(again);
  const std::string& text = again.error().text();
  EXPECT_EQ(text.rfind("record: agent: DELETE /v1/record: 403 Forbidden: ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("\ncertificate: 403 Forbidden")) << text;
}

// With no token, building still succeeds because New touches only the disk. Deregister then fails
// at the certificate step before any request is sent.
TEST_F(AgentTest, DeregisterWithoutCertificateSendsNothing) {
  Config config = labConfig("dereg-2");
  config.Token.clear();
  auto agent = Agent::New(config, log_.logger());
  ASSERT_TRUE(agent) << agent.error().text();
  auto removed = (*agent)->Deregister(ctx_);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(),
            "no certificate to deregister with: enroll: no cached certificate and enrollment "
            "failed: enroll: no certificate to renew and no enrollment token or activation key "
            "configured \u2014 obtain one from the operator");
}

}  // namespace
}  // namespace agent
