// The long-running agent from end to end: the built program's run command
// against the lab platform, stopped by signals as a service manager would.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "support/eventually.h"
#include "support/lab_process.h"
#include "support/shared_lab.h"
#include "support/temp_dir.h"

namespace {

using testsupport::Eventually;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int occurrences(const std::string& text, const std::string& part) {
  int found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++found;
  return found;
}

class RunCommandTest : public labtest::SharedLabTest {
 protected:
  static void SetUpTestSuite() { StartSharedLab({.echo = true, .echo_answer = "198.51.100.7"}); }

  // agent.yaml for a new agent `id` with a fresh token (none when `token` is false).
  std::string writeConfig(const std::string& id, bool token = true) {
    std::string credential;
    if (token) {
      auto issued = lab_->Token("acme", id);
      EXPECT_TRUE(issued) << issued.error().text();
      credential = "token: " + issued.value_or("") + "\n";
    }
    std::ofstream(config_) << "server: " << lab_->api_url() << "\nca: " << lab_->ca_url()
                           << "\ntenant: acme\nid: " << id << "\n"
                           << credential << "bundleFile: " << lab_->root_pem()
                           << "\nstateDir: " << temp_.file("state")
                           << "\nlogFile: " << temp_.file("agent.log")
                           << "\nipv4:\n    mode: auto\n    urls:\n        - " << lab_->echo_url()
                           << "\nipv6:\n    mode: \"off\"\n";
    return config_;
  }

  std::unique_ptr<labtest::BackgroundProcess> startRun() {
    auto started = labtest::BackgroundProcess::Start(
        {labtest::BinDir() + "/pelicor-agent", "run", "--config", config_}, output_);
    EXPECT_TRUE(started) << started.error().text();
    return started ? std::move(*started) : nullptr;
  }

  nlohmann::json status() const {
    auto parsed = base::json::Parse(testsupport::ReadFile(status_));
    return parsed.value_or(nlohmann::json());
  }
  std::string output() const { return testsupport::ReadFile(output_); }

  testsupport::TempDir temp_;
  std::string config_ = temp_.file("agent.yaml");
  std::string output_ = temp_.file("output");
  std::string status_ = temp_.file("status/status.json");
};

TEST_F(RunCommandTest, PublishesHonoursTheTriggerAndStopsOnEitherSignal) {
  struct Case {
    int signal;
    const char* id;
  };
  for (const Case& c : {Case{SIGTERM, "runner-term"}, Case{SIGINT, "runner-int"}}) {
    SCOPED_TRACE(c.id);
    writeConfig(c.id);
    auto agent = startRun();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(Eventually([&] { return status().contains("fqdn"); })) << output();
    nlohmann::json first = status();
    EXPECT_EQ(first["running"], true);
    EXPECT_EQ(first["ipv4"], "198.51.100.7");
    std::string saved = testsupport::ReadFile(config_);
    EXPECT_EQ(saved.find("\ntoken:"), std::string::npos) << saved;
    EXPECT_TRUE(saved.starts_with("#") && occurrences(saved, "\n#") == 1)
        << "the two header lines stay: " << saved;

    if (c.signal == SIGTERM) {
      // The tray program's request: one forced push although nothing changed.
      std::string record = "msg=\"record updated\" fqdn=" + std::string(c.id) + ".";
      int pushes = occurrences(lab_->Log(), record);
      std::ofstream(temp_.file("status/update-now")) << "";
      ASSERT_TRUE(Eventually([&] { return !fs::exists(temp_.file("status/update-now")); }, 3s));
      ASSERT_TRUE(Eventually([&] { return occurrences(lab_->Log(), record) == pushes + 1; }));
      EXPECT_EQ(occurrences(output(), "msg=\"update requested locally\""), 1);
      EXPECT_TRUE(Eventually([&] { return status()["lastPush"] != first["lastPush"]; }));
    }

    agent->Signal(c.signal);
    EXPECT_EQ(agent->Wait(1000ms), 0) << output();
    EXPECT_EQ(status()["running"], false);
    std::string log_file = testsupport::ReadFile(temp_.file("agent.log"));
    EXPECT_EQ(occurrences(log_file, "msg=\"agent stopping\""), 1) << log_file;
    EXPECT_EQ(occurrences(output(), "msg=\"agent stopping\""), 1) << "standard error too";
    fs::remove_all(temp_.file("status"));
    fs::remove_all(temp_.file("state"));
    fs::remove(temp_.file("agent.log"));
    fs::remove(output_);
  }
}

TEST_F(RunCommandTest, WithoutCertificateOrCredentialFailsBeforeAnyStatusFile) {
  writeConfig("runner-bare", /*token=*/false);
  auto agent = startRun();
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->Wait(30000ms), 1);
  EXPECT_TRUE(output().starts_with("error: enroll: ")) << output();
  EXPECT_FALSE(fs::exists(temp_.file("status")));
}

TEST_F(RunCommandTest, ServerErrorsAreRetriedAndTheAgentKeepsRunning) {
  writeConfig("runner-500");
  ASSERT_TRUE(lab_->Fault("/v1/update", {"--status", "500", "--body", "{\"error\":\"busy\"}"}));
  auto agent = startRun();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(Eventually([&] { return occurrences(output(), "update failed") == 1; })) << output();
  EXPECT_NE(output().find("level=WARN msg=\"update failed\" err=\"agent: POST /v1/update: 500 "
                          "Internal Server Error: busy\" retryIn=30s\n"),
            std::string::npos)
      << output();
  EXPECT_EQ(agent->Wait(300ms), std::nullopt) << "still running";
  EXPECT_EQ(status()["lastError"], "agent: POST /v1/update: 500 Internal Server Error: busy");
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(1000ms), 0) << output();
}

TEST_F(RunCommandTest, StopsWithinASecondWhileARequestHangs) {
  writeConfig("runner-hung");
  ASSERT_TRUE(lab_->Fault("/v1/update", {"--hang"}));
  auto agent = startRun();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(Eventually([&] { return status()["running"] == true; })) << output();
  std::this_thread::sleep_for(300ms);  // the first push is on its way
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(1000ms), 0) << output();
  EXPECT_EQ(status()["running"], false);
  EXPECT_NE(output().find("msg=\"update failed\" err=\"agent: POST /v1/update: Post "),
            std::string::npos)
      << "the push was cut short: " << output();
  EXPECT_NE(output().find("context canceled"), std::string::npos) << output();
}

}  // namespace
