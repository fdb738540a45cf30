// The long-running agent from end to end: the built program's run command
// against the lab platform, stopped by signals as a service manager would.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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

// Steps one character past each hit, so overlapping matches count: "aaa" with "aa" gives 2. An
// empty `part` matches at every position, giving text.size() + 1.
int occurrences(const std::string& text, const std::string& part) {
  int found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++found;
  return found;
}

// Fields are initialised in declaration order. `temp_` comes before the path members, so it exists
// when they call temp_.file.
class RunCommandTest : public labtest::SharedLabTest {
 protected:
  static void SetUpTestSuite() { StartSharedLab({.echo = true, .echo_answer = "198.51.100.7"}); }

  // agent.yaml for a new agent `id` with a fresh token (none when `token` is false).
  std::string writeConfig(const std::string& id, bool token = true) {
    // With `token` false the file has no credential line. The agent then has neither a token nor a
    // cached certificate.
    std::string credential;
    if (token) {
      auto issued = lab_->Token("acme", id);
      EXPECT_TRUE(issued) << issued.error().text();
      credential = "token: " + issued.value_or("") + "\n";
    }
    // Besides the ipv4/ipv6 sections this also sets logFile, so stopping messages can be checked
    // both in agent.log and in the process output. The temporary stream closes the file at the end
    // of the statement.
    std::ofstream(config_) << "server: " << lab_->api_url() << "\nca: " << lab_->ca_url()
                           << "\ntenant: acme\nid: " << id << "\n"
                           << credential << "bundleFile: " << lab_->root_pem()
                           << "\nstateDir: " << temp_.file("state")
                           << "\nlogFile: " << temp_.file("agent.log")
                           << "\nipv4:\n    mode: auto\n    urls:\n        - " << lab_->echo_url()
                           << "\nipv6:\n    mode: \"off\"\n";
    return config_;
  }

  // The process output goes to `output_`. On a start failure the failure is recorded and nullptr
  // is returned, so callers ASSERT_TRUE on the pointer.
  std::unique_ptr<labtest::BackgroundProcess> startRun() {
    auto started = labtest::BackgroundProcess::Start(
        {labtest::BinDir() + "/pelicor-agent", "run", "--config", config_}, output_);
    EXPECT_TRUE(started) << started.error().text();
    return started ? std::move(*started) : nullptr;
  }

  // A missing or unparsable status.json yields a null json. Polls such as contains("fqdn") are
  // then false, and no exception is thrown, until the agent has written the file.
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
  // Each case needs its own id because each enrollment spends a fresh token. The end of the loop
  // removes status, state, log and output, so the second case starts clean.
  for (const Case& c : {Case{SIGTERM, "runner-term"}, Case{SIGINT, "runner-int"}}) {
    SCOPED_TRACE(c.id);
    writeConfig(c.id);
    auto agent = startRun();
    ASSERT_TRUE(agent);
    // A status with "fqdn" marks the first completed push; by then the token must be gone from
    // agent.yaml.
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
      // Creating status/update-now is the request. The agent deleting the file within 3 s shows it
      // was taken up.
      ASSERT_TRUE(Eventually([&] { return !fs::exists(temp_.file("status/update-now")); }, 3s));
      ASSERT_TRUE(Eventually([&] { return occurrences(lab_->Log(), record) == pushes + 1; }));
      EXPECT_EQ(occurrences(output(), "msg=\"update requested locally\""), 1);
      EXPECT_TRUE(Eventually([&] { return status()["lastPush"] != first["lastPush"]; }));
    }

    // The process must exit 0 within a second and leave running=false. "agent stopping" must be
    // written once to agent.log and once to the process output.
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

// With no token and no cached certificate, the run must exit 1 with an enroll error within 30 s,
// before creating the status directory.
TEST_F(RunCommandTest, WithoutCertificateOrCredentialFailsBeforeAnyStatusFile) {
  writeConfig("runner-bare", /*token=*/false);
  auto agent = startRun();
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->Wait(30000ms), 1);
  EXPECT_TRUE(output().starts_with("error: enroll: ")) << output();
  EXPECT_FALSE(fs::exists(temp_.file("status")));
}

// With updates failing with 500, the agent must log one warning with retryIn=30s, still be running
// 300 ms later, keep the message as lastError, and exit 0 on SIGTERM.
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
  // Wait returns nullopt while the process is still running after the given time.
  EXPECT_EQ(agent->Wait(300ms), std::nullopt) << "still running";
  EXPECT_EQ(status()["lastError"], "agent: POST /v1/update: 500 Internal Server Error: busy");
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(1000ms), 0) << output();
}

// The first push hangs. SIGTERM must end the process within 1 s with exit 0, no WARN line and no
// lastError.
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
  // The push was cut short by the stop, which is no failure.
  EXPECT_EQ(output().find("level=WARN"), std::string::npos) << output();
  EXPECT_FALSE(status().contains("lastError")) << status().dump();
}

// The token is spent once its request is out: SIGTERM then waits for the reply,
// keeps the certificate, removes the token from the file and ends as a stop.
TEST_F(RunCommandTest, SigtermDuringTheFirstEnrollmentKeepsTheTokensCertificate) {
  writeConfig("runner-enrolling");
  // /v1/issue is delayed 2 s, once. The signal, sent about 300 ms after agent.key.tmp appears,
  // therefore lands while the issue request is pending. Up to 10 s is allowed for the reply.
  ASSERT_TRUE(lab_->Fault("/v1/issue", {"--delay", "2s", "--times", "1"}));
  auto agent = startRun();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(Eventually([&] { return fs::exists(temp_.file("state/agent.key.tmp")); }))
      << output();
  std::this_thread::sleep_for(300ms);  // the request is out
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0) << output();
  EXPECT_TRUE(fs::exists(temp_.file("state/agent.crt")));
  std::string saved = testsupport::ReadFile(config_);
  EXPECT_EQ(saved.find("\ntoken:"), std::string::npos) << saved;
  EXPECT_EQ(output().find("error:"), std::string::npos) << output();
  EXPECT_EQ(occurrences(output(), "msg=\"agent stopping\""), 1) << output();

  // The config no longer holds a token, and the delay fault applied only once, so this start must
  // come up from the cached certificate alone.
  auto again = startRun();
  ASSERT_TRUE(again);
  ASSERT_TRUE(Eventually([&] { return status().contains("fqdn"); })) << output();
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(1000ms), 0) << output();
}

// Should the thread that reads the two signals fail, they would stay blocked for
// good; the process stops instead.
TEST_F(RunCommandTest, AFailingSignalReaderStopsTheAgent) {
  if (!labtest::kFaultShimUsable)
    GTEST_SKIP() << "the fault library is not preloaded into sanitized programs";
  writeConfig("runner-deaf");
  // The environment tells the fault library which operation to fail and with what error. No signal
  // is sent, so the agent must stop on its own, exit 0 within 20 s, and log one "agent stopping".
  auto started = labtest::BackgroundProcess::Start(
      {labtest::BinDir() + "/pelicor-agent", "run", "--config", config_}, output_,
      labtest::FaultShimEnv({"PELICOR_FAULT_OP=poll-signalfd", "PELICOR_FAULT_DO=ENOMEM"}));
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ((*started)->Wait(20s), 0) << output();
  EXPECT_EQ(occurrences(output(), "msg=\"agent stopping\""), 1) << output();
}

// The bootstrap credential leaves agent.yaml in a rewrite that a kill at any of
// its steps leaves whole: the old text with the token, or the new one without.
// As root the file is replaced through a sibling; as the service account, which
// may not create files beside it, it is rewritten in place.
TEST_F(RunCommandTest, TheConfigurationSurvivesAKillAtEveryStepOfItsRewrite) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run the agent as another user";
  if (!labtest::kFaultShimUsable)
    GTEST_SKIP() << "the fault library is not preloaded into sanitized programs";
  // Mode 0755 lets the other account reach files in the directory. Because the directory stays
  // root's, that account cannot create agent.yaml.tmp beside the config.
  ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
  struct Case {
    const char* id;
    bool as_nobody;
  };
  for (const Case& c : {Case{"runner-rewrite-root", false}, Case{"runner-rewrite-nobody", true}}) {
    SCOPED_TRACE(c.id);
    // State and status are removed so each case enrolls afresh with its own token. `old_text`
    // keeps the file with that token.
    fs::remove_all(temp_.file("state"));
    fs::remove_all(temp_.file("status"));
    std::string old_text = testsupport::ReadFile(writeConfig(c.id));
    std::vector<std::string> run = {labtest::BinDir() + "/pelicor-agent", "run", "--config",
                                    config_};
    std::string shim = labtest::FaultShim();
    if (c.as_nobody) {
      // The build may lie where only root can reach it (below /root, say): the
      // account runs copies of the program and the library.
      fs::copy_file(run[0], temp_.file("pelicor-agent"), fs::copy_options::overwrite_existing);
      run[0] = temp_.file("pelicor-agent");
      shim = temp_.file("fault_shim.so");
      fs::copy_file(labtest::FaultShim(), shim, fs::copy_options::overwrite_existing);
      fs::copy_file(lab_->root_pem(), temp_.file("root.pem"), fs::copy_options::overwrite_existing);
      // The bundle path in the config is swapped for the copy, and the rewritten text becomes
      // `old_text` for the restores below.
      old_text.replace(old_text.find(lab_->root_pem()), lab_->root_pem().size(),
                       temp_.file("root.pem"));
      std::ofstream(config_, std::ios::trunc) << old_text;
      // State, status and the log file are created in advance and handed, with agent.yaml, to
      // uid/gid 65534, which cannot create them itself.
      for (const char* dir : {"state", "status"})
        fs::create_directories(temp_.file(dir));
      std::ofstream(temp_.file("agent.log")) << "";
      for (const char* owned : {"state", "status", "agent.log", "agent.yaml"})
        ASSERT_EQ(::chown(temp_.file(owned).c_str(), 65534, 65534), 0) << owned;
      // setpriv switches to uid and gid 65534 and clears supplementary groups before running the
      // agent.
      run.insert(run.begin(),
                 {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    // The fault library watches both the config and its .tmp sibling, given as one ":"-separated
    // list.
    const std::string watched = "PELICOR_FAULT_PATH=" + config_ + ":" + config_ + ".tmp";
    // Puts the token text back and removes any .tmp left by a killed run. In the 65534 case,
    // ownership is set back in case root had to create the file.
    auto restore = [&] {
      std::ofstream(config_, std::ios::trunc) << old_text;
      fs::remove(config_ + ".tmp");
      if (c.as_nobody) {
        ASSERT_EQ(::chown(config_.c_str(), 65534, 65534), 0);
      }
    };

    // A clean run: the certificate is cached, the new text and the steps are known.
    std::string steps_log = temp_.file("steps");
    std::ofstream(steps_log, std::ios::trunc) << "";
    if (c.as_nobody) {
      ASSERT_EQ(::chown(steps_log.c_str(), 65534, 65534), 0);
    }
    auto clean = labtest::BackgroundProcess::Start(
        run, output_, labtest::FaultShimEnv({watched, "PELICOR_FAULT_LOG=" + steps_log}, shim));
    ASSERT_TRUE(clean) << clean.error().text();
    ASSERT_TRUE(Eventually([&] { return status().contains("fqdn"); })) << output();
    (*clean)->Signal(SIGTERM);
    ASSERT_EQ((*clean)->Wait(2s), 0) << output();
    std::string new_text = testsupport::ReadFile(config_);
    ASSERT_EQ(new_text.find("\ntoken:"), std::string::npos) << new_text;
    std::string steps_text = testsupport::ReadFile(steps_log);
    int steps = occurrences(steps_text, "\n");
    SCOPED_TRACE(steps_text);
    if (std::getenv("SHOW_STEPS"))
      std::cerr << steps_text;
    // At least 4 steps are expected for the rewrite. SHOW_STEPS prints them.
    ASSERT_GE(steps, 4) << testsupport::ReadFile(steps_log);

    // Run n is killed at the n-th watched operation ("any"), so every step is tried once. Exit 128
    // + SIGKILL shows the kill happened.
    for (int step = 1; step <= steps; ++step) {
      SCOPED_TRACE("killed at step " + std::to_string(step));
      restore();
      auto killed = labtest::BackgroundProcess::Start(
          run, output_,
          labtest::FaultShimEnv(
              {watched, "PELICOR_FAULT_OP=any", "PELICOR_FAULT_AT=" + std::to_string(step),
               "PELICOR_FAULT_DO=kill"},
              shim));
      ASSERT_TRUE(killed) << killed.error().text();
      ASSERT_EQ((*killed)->Wait(20s), 128 + SIGKILL) << output();
      std::string text = testsupport::ReadFile(config_);
      // `padded_new` accepts the new text followed only by '\n' characters. find_first_not_of also
      // returns npos when nothing follows, so an exact copy of `new_text` passes too.
      bool padded_new = text.starts_with(new_text) &&
                        text.find_first_not_of('\n', new_text.size()) == std::string::npos;
      EXPECT_TRUE(text == old_text || padded_new) << text;
    }
    restore();
  }
}

}  // namespace
