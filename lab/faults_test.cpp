// The lab's fault injection, driven with the curl program: faults answer in
// place of the CA and the API, count down, survive a restart and never keep the
// lab from stopping.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/lab_client.h"

namespace labtest {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One run covers an unlimited fault, a delayed fault limited to one request, a fault on the CA's
// issue path, and clearing one path and then all.
TEST_F(LabTest, FaultsAnswerInsteadOfTheService) {
  AgentKey key = NewAgentKey(scratch_.path(), "agent");
  std::string cert = enroll(key);

  ASSERT_TRUE(lab_->Fault("/v1/update", {"--status", "503", "--body", " maintenance \n"}));
  auto faulted = api("POST", "/v1/update", cert, key.key_path, "{}");
  ASSERT_TRUE(faulted);
  EXPECT_EQ(faulted->status, 503);
  // The body comes back byte for byte, its spaces and newline included.
  EXPECT_EQ(faulted->body, " maintenance \n");

  ASSERT_TRUE(lab_->Fault("/v1/status", {"--status", "500", "--body", R"({"error":"boom"})",
                                         "--delay", "10ms", "--times", "1"}));
  auto once = api("GET", "/v1/status", cert, key.key_path);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->status, 500);
  EXPECT_EQ(once->body, R"({"error":"boom"})");
  // After its one counted request the fault is gone, so the service answers this request itself,
  // here with 404.
  EXPECT_EQ(api("GET", "/v1/status", cert, key.key_path)->status, 404);

  ASSERT_TRUE(lab_->Fault("/v1/issue", {"--status", "502", "--body", "upstream down"}));
  AgentKey next = NewAgentKey(scratch_.path(), "next");
  auto token = lab_->Token(kTenant, "office-2");
  ASSERT_TRUE(token);
  auto issue_fault =
      issue(next, "Bearer " + *token, "spiffe://olvenar.net/t/acme/pel/agent/office-2");
  ASSERT_TRUE(issue_fault);
  EXPECT_EQ(issue_fault->status, 502);
  EXPECT_EQ(issue_fault->body, "upstream down");

  // Only the /v1/update fault goes; the /v1/issue fault stays until ClearFaults below.
  ASSERT_TRUE(lab_->Fault("/v1/update", {"--clear"}));
  EXPECT_EQ(api("POST", "/v1/update", cert, key.key_path, "{}")->status, 200);
  ASSERT_TRUE(lab_->ClearFaults());
  // The token survived the faulted request.
  auto issued = issue(next, "Bearer " + *token, "spiffe://olvenar.net/t/acme/pel/agent/office-2");
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->status, 201);
}

TEST_F(LabTest, FaultsInForceAreToldAtStart) {
  ASSERT_TRUE(lab_->Fault("/v1/update", {"--status", "503", "--body", "down", "--times", "2"}));
  ASSERT_TRUE(lab_->Fault("/v1/whoami", {"--hang"}));
  // No request was made, so the counted fault still shows 2 when the restarted lab reports the
  // faults it read from the state.
  ASSERT_TRUE(lab_->Restart());
  EXPECT_EQ(lab_->StartupNotes(),
            (std::vector<std::string>{
                "fault /v1/update: status 503, body \"down\", for the next 2 requests",
                "fault /v1/whoami: hang, until cleared"}));
  ASSERT_TRUE(lab_->ClearFaults());
  ASSERT_TRUE(lab_->Restart());
  // With every fault cleared the restart reports nothing.
  EXPECT_EQ(lab_->StartupNotes(), std::vector<std::string>{});
}

TEST_F(LabTest, HangingRequestDoesNotKeepTheLabFromStopping) {
  AgentKey key = NewAgentKey(scratch_.path(), "agent");
  std::string cert = enroll(key);
  ASSERT_TRUE(lab_->Fault("/v1/whoami", {"--hang"}));
  // curl gives up after one second, which is exit code 28, while the handler stays asleep on the
  // hang.
  auto hung = Curl(*lab_, {.url = lab_->api_url() + "/v1/whoami",
                           .cert = cert,
                           .key = key.key_path,
                           .extra = {"--max-time", "1"}});
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().text().starts_with("curl exit 28")) << hung.error().text();
  // Stop must return 0 without waiting out the ten-minute hang limit, since stopping wakes the
  // sleeping handler.
  auto stopped = lab_->Stop();
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(*stopped, 0);
}

}  // namespace
}  // namespace labtest
