// The background updater: its schedule on its own, then its checks and
// installations against the lab, alone and started by Run, with the first check
// at once and the period shortened.
#include "agent/updater.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "agent/agent_test_peer.h"
#include "base/json.h"
#include "support/captured_log.h"
#include "support/eventually.h"
#include "support/lab_process.h"
#include "support/release_signer.h"
#include "support/shared_lab.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Eventually;
using testsupport::ReadFile;
using Clock = std::chrono::steady_clock;

// Default timings give 120 s plus 0 to 59 whole seconds; with 3000 draws all 60 values are
// expected to appear, from 120 s to 179 s.
TEST(UpdateSchedule, FirstCheckComesTwoToThreeMinutesAfterTheStartInWholeSeconds) {
  UpdateSchedule schedule({}, base::Duration::zero());
  std::set<base::Duration> seen;
  for (int draw = 0; draw < 3000; ++draw) {
    base::Duration first = schedule.First();
    // Spread is drawn in seconds, so no draw carries a sub-second part.
    ASSERT_EQ(first % 1s, 0ns) << first.count();
    seen.insert(first);
  }
  EXPECT_EQ(seen.size(), 60u);
  EXPECT_EQ(*seen.begin(), 120s);
  EXPECT_EQ(*seen.rbegin(), 179s);
}

TEST(UpdateSchedule, LaterChecksComeAPeriodPlusUpToATenthApart) {
  struct Case {
    base::Duration interval;
    base::Duration low;
    base::Duration high;
  };
  // Zero and negative intervals fall back to 6 h, whose tenth is 36 min; 10 min allows up to 1 min
  // of jitter.
  const Case cases[] = {{0ns, 6h, 6h + 36min}, {-1s, 6h, 6h + 36min}, {10min, 10min, 11min}};
  for (const Case& c : cases) {
    SCOPED_TRACE(base::FormatDuration(c.interval));
    UpdateSchedule schedule({}, c.interval);
    std::set<base::Duration> seen;
    for (int draw = 0; draw < 1000; ++draw) {
      base::Duration next = schedule.Next();
      ASSERT_GE(next, c.low);
      ASSERT_LE(next, c.high);
      seen.insert(next);
    }
    // The jitter is drawn in nanoseconds over a range of minutes, so repeats among 1000 draws are
    // rare.
    EXPECT_GT(seen.size(), 900u) << "the checks of many agents spread out";
  }

  // Both bounds are drawn: with 10 ns, a tenth of the period is one nanosecond.
  UpdateSchedule tiny({}, 10ns);
  std::set<base::Duration> seen;
  for (int draw = 0; draw < 100; ++draw)
    seen.insert(tiny.Next());
  // With 100 draws from two values, the chance of never seeing one of them is negligible.
  EXPECT_EQ(seen, (std::set<base::Duration>{10ns, 11ns}));
}

constexpr const char* kOldAgent = "#!/bin/sh\necho old\n";
// The two contents differ, so the installed file shows which version is there; this one's length
// appears in the expected mismatch message.
constexpr const char* kNewAgent = "#!/bin/sh\necho 1.3.0\n";
constexpr const char* kRelease = "/v1/agent/release";
// The path the lab serves this platform's v1.3.0 artifact under, where download faults are put.
const std::string kDownload =
    "/v1/agent/download/" + labtest::PublishedAgentName("v1.3.0", version::kPlatform);

// Agents running as v1.2.0 against a lab that publishes v1.3.0, each with its own
// status and install directories.
class UpdaterTest : public labtest::SharedLabTest {
 protected:
  // The lab is shared by every test in the suite, so the release is published once here, with
  // kNewAgent as its artifact.
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(StartSharedLab());
    auto keys = release::ParsePublicKeysPEM(ReadFile(lab_->release_public_key_pem()));
    ASSERT_TRUE(keys) << keys.error().text();
    // Each Agent gets these keys, so manifests the lab signs verify in the updater.
    lab_keys_ = *keys;
    testsupport::TempDir source;
    auto published = lab_->Run({"publish", lab_->dir(), "--version", "v1.3.0",
                                labtest::PublishAgentFlag(version::kPlatform),
                                source.Write("agent", kNewAgent)});
    ASSERT_TRUE(published) << published.error().text();
  }

  void TearDown() override {
    // Cancelling first makes every updater thread leave its wait or request; joining them before
    // the base teardown keeps them off a lab that is going away.
    ctx_.Cancel();
    for (std::thread& thread : threads_) {
      if (thread.joinable())
        thread.join();
    }
    SharedLabTest::TearDown();
  }

  // An enrolled agent `id` running as `running`, with an install directory
  // holding the old executable; its checks come every `period`.
  Agent& enrolled(const std::string& id, base::Duration period = 1h,
                  const std::string& running = "v1.2.0", const std::string& auto_update = "") {
    Config config;
    config.Server = lab_->api_url();
    config.CA = lab_->ca_url();
    config.Tenant = "acme";
    config.ID = id;
    // A token the lab refuses leaves it empty; Enroll then fails and the EXPECT below reports it.
    config.Token = lab_->Token("acme", id).value_or("");
    config.BundleFile = lab_->root_pem();
    config.StateDir = temp_.file(id + "/state");
    config.IPv4 = {.Mode = "static", .Address = "203.0.113.7"};
    config.IPv6.Mode = "off";
    config.UpdateInterval = period;  // below what a configuration file would use
    config.AutoUpdate = auto_update;
    auto built = Agent::New(config, log_.logger(), {.keys = lab_keys_, .running_version = running});
    EXPECT_TRUE(built) << built.error().text();
    // The agents are held by unique_ptr, so the returned reference stays valid as the vector
    // grows.
    Agent& agent = *agents_.emplace_back(std::move(*built));
    auto certificate = agent.Enroll(ctx_);
    EXPECT_TRUE(certificate) << certificate.error().text();

    fs::create_directories(installDir(id));
    std::ofstream(installDir(id) + "/pelicor-agent") << kOldAgent;
    ::chmod((installDir(id) + "/pelicor-agent").c_str(), 0755);
    return agent;
  }

  std::string installDir(const std::string& id) const { return temp_.file(id + "/bin"); }
  std::string statusPath(const std::string& id) const {
    return temp_.file(id + "/status/status.json");
  }

  // The update section of the agent's status file; empty before the first write.
  nlohmann::json update(const std::string& id) const {
    auto parsed = base::json::Parse(ReadFile(statusPath(id)));
    // A file not yet written or not parsable gives an empty object, so Eventually can poll from
    // the start.
    if (!parsed || !parsed->contains("update"))
      return nlohmann::json::object();
    return (*parsed)["update"];
  }
  // The same without the time of the check.
  nlohmann::json findings(const std::string& id) const {
    nlohmann::json section = update(id);
    // checkedAt changes with every check, so removing it lets the section be compared with a fixed
    // expectation.
    section.erase("checkedAt");
    return section;
  }

  // Runs the updater alone until it ends or the test does; the first check at once.
  void startUpdater(Agent& agent, bool apply, base::Duration first_check = 0s) {
    // The context is copied into the thread, so ctx_ can be replaced after a join; cancelling ctx_
    // still reaches the copy, as the cancellation test shows.
    threads_.emplace_back([ctx = ctx_, &agent, apply, first_check] {
      // A spread of 0 s makes the first check come exactly after first_check.
      AgentTestPeer::service(agent).RunUpdater(ctx, apply,
                                               {.first_check = first_check, .first_spread = 0s});
    });
  }

  // The number of requests for `path` the lab has served so far.
  static int served(const std::string& path) {
    std::string log = lab_->Log();
    std::string needle = " path=" + path;
    int found = 0;
    // Counts each occurrence of " path=<path>" in the lab log; a prefix such as
    // "/v1/agent/download/" counts every download.
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
      ++found;
    return found;
  }

  // Makes the lab answer the release check with a manifest it signed.
  void serveManifest(const std::string& version, std::string_view platform_key) {
    // Signed with the lab's release key, so the manifest verifies against lab_keys_.
    auto envelope = labtest::SignedEnvelope(lab_->dir() + "/release.key",
                                            labtest::PlaceholderManifest(version, platform_key));
    ASSERT_TRUE(envelope) << envelope.error().text();
    ASSERT_TRUE(lab_->Fault(kRelease, {"--status", "200", "--body", *envelope}));
  }

  static std::vector<release::PublicKey> lab_keys_;
  testsupport::TempDir temp_;
  testsupport::CapturedLog log_;
  std::vector<std::unique_ptr<Agent>> agents_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::vector<std::thread> threads_;  // declared last: joined before the agents go
};

std::vector<release::PublicKey> UpdaterTest::lab_keys_;

TEST_F(UpdaterTest, CheckModeRecordsEachOutcomeAndNeverDownloads) {
  // A 30 ms period lets each step wait only for the next check to show the lab's new answer.
  Agent& agent = enrolled("checker", 30ms);
  int downloads = served("/v1/agent/download/");
  startUpdater(agent, /*apply=*/false);

  using Json = nlohmann::json;
  struct Step {
    std::string name;
    std::function<void()> serve;
    Json expected;  // the update section without checkedAt
  };
  // The order matters: each expectation builds on what the step before left, as the 500 keeping
  // latest v1.3.0 from the first step.
  const Step steps[] = {
      {"newer release", [] {}, {{"latest", "v1.3.0"}, {"available", true}, {"state", "available"}}},
      {"failed check keeps what was found",
       [] {
         ASSERT_TRUE(lab_->Fault(kRelease, {"--status", "500", "--body", R"({"error":"down"})"}));
       },
       {{"latest", "v1.3.0"},
        {"available", true},
        {"state", "error"},
        {"error", "agent: GET /v1/agent/release: 500 Internal Server Error: down"}}},
      {"no release keeps the latest version",
       [] {
         ASSERT_TRUE(lab_->Fault(
             kRelease, {"--status", "404", "--body", R"({"error":"no release published"})"}));
       },
       {{"latest", "v1.3.0"}, {"available", false}, {"state", "up-to-date"}}},
      {"same version",
       [&] { serveManifest("v1.2.0", version::kPlatform); },
       {{"latest", "v1.2.0"}, {"available", false}, {"state", "up-to-date"}}},
      {"newer for another platform only",
       [&] { serveManifest("v9.0.0", labtest::kOtherPlatform); },
       {{"latest", "v9.0.0"}, {"available", false}, {"state", "up-to-date"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.serve();
    // Waits until a check reflects this step; on a timeout the section that was read is printed.
    ASSERT_TRUE(Eventually([&] { return findings("checker") == step.expected; }))
        << findings("checker").dump();
    EXPECT_TRUE(update("checker").contains("checkedAt"));
  }

  std::vector<std::string> failed = log_.lines("msg=\"update check failed\"");
  // The first logged failure must be the 500 answer, at WARN level.
  ASSERT_FALSE(failed.empty());
  EXPECT_TRUE(failed[0].find("level=WARN msg=\"update check failed\" err=\"agent: GET "
                             "/v1/agent/release: 500 Internal Server Error: down\"") !=
              std::string::npos)
      << failed[0];
  // Check mode fetched no artifact in any step, even while v1.3.0 was available.
  EXPECT_EQ(served("/v1/agent/download/"), downloads);
  EXPECT_EQ(log_.count("applying update"), 0);
  EXPECT_EQ(ReadFile(installDir("checker") + "/pelicor-agent"), kOldAgent);
}

TEST_F(UpdaterTest, DevelopmentBuildNeverDownloadsEvenInApplyMode) {
  // Running version "dev" with the restart hook failing the test: the updater must neither install
  // nor restart.
  Agent& agent = enrolled("developer", 30ms, "dev");
  agent.SetUpdateHooks(installDir("developer"), [] { ADD_FAILURE() << "restarted"; });
  int downloads = served("/v1/agent/download/");
  startUpdater(agent, /*apply=*/true);

  ASSERT_TRUE(Eventually([&] { return update("developer").contains("checkedAt"); }));
  std::string first_check = update("developer")["checkedAt"];
  // A second distinct checkedAt proves a later check also stopped before any download.
  ASSERT_TRUE(Eventually([&] { return update("developer")["checkedAt"] != first_check; }));
  EXPECT_EQ(findings("developer"),
            nlohmann::json({{"latest", "v1.3.0"}, {"available", false}, {"state", "dev-build"}}));
  EXPECT_EQ(served("/v1/agent/download/"), downloads);
  EXPECT_EQ(log_.count("applying update"), 0);
  EXPECT_EQ(ReadFile(installDir("developer") + "/pelicor-agent"), kOldAgent);
}

// The first download fails verification; the next check installs the release,
// publishes "applied" and hands over to the restart hook, and the updater ends.
TEST_F(UpdaterTest, ApplyModeRetriesAFailedInstallationThenRestarts) {
  // The 300 ms delay on the tampered download keeps "downloading" long enough for the polling
  // below to see it.
  Agent& agent = enrolled("applier", 300ms);
  std::atomic<int> restarts = 0;
  nlohmann::json at_restart;
  agent.SetUpdateHooks(installDir("applier"), [&] {
    at_restart = update("applier");
    ++restarts;
  });
  ASSERT_TRUE(lab_->Fault(
      kDownload, {"--delay", "300ms", "--status", "200", "--body", "tampered", "--times", "1"}));
  startUpdater(agent, /*apply=*/true);

  std::vector<std::string> states;  // each state the file showed, in order
  nlohmann::json failed;
  ASSERT_TRUE(Eventually([&] {
    nlohmann::json section = update("applier");
    std::string state = section.value("state", "");
    // Only changes of state are recorded, so repeated reads of the same state collapse to one
    // entry.
    if (!state.empty() && (states.empty() || states.back() != state))
      states.push_back(state);
    if (state == "error")
      failed = section;
    return state == "applied";
  }));
  // RunUpdater returns after the restart hook, so the join does not hang.
  threads_.back().join();  // it ends by itself after the installation

  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[0], "downloading");
  EXPECT_EQ(states[1], "error");
  // The expected size in the message is the length of kNewAgent; 8 is the length of "tampered".
  const std::string size = std::to_string(std::string_view(kNewAgent).size());
  const std::string mismatch = "agent binary: artifact " +
                               labtest::PublishedAgentName("v1.3.0", version::kPlatform) +
                               " failed verification (size 8, expected " + size + ")";
  failed.erase("checkedAt");
  EXPECT_EQ(
      failed,
      nlohmann::json(
          {{"latest", "v1.3.0"}, {"available", true}, {"state", "error"}, {"error", mismatch}}));

  EXPECT_EQ(restarts, 1);
  // Equal to the final file: nothing was written after the hook ran.
  EXPECT_EQ(at_restart, update("applier")) << "the restart comes after the last write";
  EXPECT_EQ(at_restart["state"], "applied");
  EXPECT_EQ(at_restart["available"], true);
  EXPECT_EQ(at_restart["latest"], "v1.3.0");
  EXPECT_TRUE(at_restart.contains("appliedAt"));
  EXPECT_FALSE(at_restart.contains("error"));
  EXPECT_EQ(ReadFile(installDir("applier") + "/pelicor-agent"), kNewAgent);
  // The replaced executable is kept beside the new one with the suffix .old.
  EXPECT_EQ(ReadFile(installDir("applier") + "/pelicor-agent.old"), kOldAgent);

  // Logged once for each attempt: the failed one and the successful one.
  EXPECT_EQ(log_.count("level=INFO msg=\"applying update\" from=v1.2.0 to=v1.3.0"), 2);
  std::vector<std::string> failures = log_.lines("msg=\"update failed\"");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].ends_with(" level=WARN msg=\"update failed\" err=\"" + mismatch + "\""))
      << failures[0];
  std::vector<std::string> applied = log_.lines("msg=\"update applied; restarting\"");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_TRUE(
      applied[0].ends_with(" level=INFO msg=\"update applied; restarting\" "
                           "files=[pelicor-agent]"))
      << applied[0];
}

TEST_F(UpdaterTest, CancelledWhileWaitingEndsWithoutAnotherCheckOrWrite) {
  int checks = served(kRelease);
  Agent& sleeper = enrolled("sleeper");
  // With the first check an hour away, the updater is still waiting when cancelled.
  startUpdater(sleeper, /*apply=*/false, /*first_check=*/1h);
  std::this_thread::sleep_for(50ms);
  Clock::time_point start = Clock::now();
  ctx_.Cancel();
  threads_.back().join();
  // A wait that honoured the cancel ends well under a second.
  EXPECT_LT(Clock::now() - start, 1s);
  // Neither a check nor a status write happened before the stop.
  EXPECT_FALSE(fs::exists(statusPath("sleeper")));
  EXPECT_EQ(served(kRelease), checks);

  // After a check, the wait for the next one ends the same way.
  ctx_ = base::Context::Background().WithCancel();
  Agent& waiter = enrolled("waiter");
  startUpdater(waiter, /*apply=*/false);
  ASSERT_TRUE(Eventually([&] { return update("waiter").contains("state"); }));
  std::string written = ReadFile(statusPath("waiter"));
  ctx_.Cancel();
  threads_.back().join();
  EXPECT_EQ(ReadFile(statusPath("waiter")), written);
  // Exactly one more check: cancelling during the wait started no second one.
  EXPECT_TRUE(Eventually([&] { return served(kRelease) == checks + 1; }));
  EXPECT_EQ(served(kRelease), checks + 1);
}

// A check or a download cut short by the service's stop is no failed update.
TEST_F(UpdaterTest, AStopDuringACheckOrADownloadRecordsNoError) {
  {
    SCOPED_TRACE("during the check");
    // The lab holds the first release request open, so the check is still in flight at the cancel.
    ASSERT_TRUE(lab_->Fault(kRelease, {"--hang", "--times", "1"}));
    Agent& checker = enrolled("stopped-checker");
    startUpdater(checker, /*apply=*/false);
    std::this_thread::sleep_for(300ms);  // the check is on its way
    ctx_.Cancel();
    threads_.back().join();
    // A check ended by the stop writes no status at all, not even "error".
    EXPECT_FALSE(fs::exists(statusPath("stopped-checker")));
  }
  {
    SCOPED_TRACE("during the download");
    ctx_ = base::Context::Background().WithCancel();
    // The download hangs once, so the cancel arrives while the state is "downloading".
    ASSERT_TRUE(lab_->Fault(kDownload, {"--hang", "--times", "1"}));
    Agent& installer = enrolled("stopped-installer");
    installer.SetUpdateHooks(installDir("stopped-installer"), [] { ADD_FAILURE() << "restarted"; });
    startUpdater(installer, /*apply=*/true);
    ASSERT_TRUE(Eventually([&] { return update("stopped-installer")["state"] == "downloading"; }))
        << update("stopped-installer").dump();
    ctx_.Cancel();
    threads_.back().join();
    // The stop returns the section to what the check found, with no error recorded.
    EXPECT_EQ(findings("stopped-installer"),
              nlohmann::json({{"available", true}, {"latest", "v1.3.0"}, {"state", "available"}}));
    EXPECT_EQ(ReadFile(installDir("stopped-installer") + "/pelicor-agent"), kOldAgent);
  }
  // Neither stop logged a warning; if one did, the first is printed.
  EXPECT_TRUE(log_.lines("level=WARN").empty()) << log_.lines("level=WARN").front();
}

TEST_F(UpdaterTest, RunStartsTheUpdaterInTheModeAutoUpdateNames) {
  struct Case {
    std::string mode;
    std::string state;  // empty: no updater
  };
  // With "off" no updater runs; "check" finds the release; "apply" installs it.
  const Case cases[] = {{"off", ""}, {"check", "available"}, {"apply", "applied"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string id = "auto-" + c.mode;
    Agent& agent = enrolled(id, 30ms, "v1.2.0", c.mode);
    std::atomic<int> restarts = 0;
    agent.SetUpdateHooks(installDir(id), [&] { ++restarts; });
    int checks = served(kRelease);
    int downloads = served("/v1/agent/download/");
    base::Context ctx = base::Context::Background().WithCancel();
    // An hourly watch poll with a constant snapshot avoids change-driven cycles; the updater
    // checks at once.
    RunTimings timings{.trigger_poll = 20ms,
                       .retry_base = 20ms,
                       .watch = {.poll = 1h, .snapshot = [] { return std::string("quiet"); }},
                       .updater = {.first_check = 0s, .first_spread = 0s}};
    // Run returns true once ctx is cancelled.
    std::thread runner([&] { EXPECT_TRUE(agent.Run(ctx, timings)); });

    if (c.state.empty()) {
      std::this_thread::sleep_for(300ms);  // ten periods
      // Only the run loop wrote the file, and its update section holds "available" alone.
      EXPECT_EQ(update(id), nlohmann::json({{"available", false}}));
      EXPECT_EQ(served(kRelease), checks);
    } else {
      EXPECT_TRUE(Eventually([&] { return update(id).value("state", "") == c.state; }))
          << update(id).dump();
    }
    if (c.mode == "check") {
      // Every check finds the release again.
      nlohmann::json first = update(id);
      EXPECT_TRUE(Eventually([&] {
        nlohmann::json next = update(id);
        // A later check with a new checkedAt also reports "available".
        return next["checkedAt"] != first["checkedAt"] && next["state"] == "available";
      }));
    }
    ctx.Cancel();
    runner.join();
    EXPECT_EQ(restarts, c.mode == "apply" ? 1 : 0);
    // Only apply mode downloads, and exactly once.
    int downloaded = c.mode == "apply" ? 1 : 0;
    EXPECT_TRUE(
        Eventually([&] { return served("/v1/agent/download/") == downloads + downloaded; }));
    EXPECT_EQ(ReadFile(installDir(id) + "/pelicor-agent"),
              c.mode == "apply" ? kNewAgent : kOldAgent);
  }
}

}  // namespace
}  // namespace agent
