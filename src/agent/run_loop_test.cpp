// The run loop: its schedule on its own, then Run against the lab platform with
// the loop's periods shortened.
#include "agent/run_loop.h"

#include <gtest/gtest.h>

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
#include "support/shared_lab.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using testsupport::Eventually;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Event = LoopEvents::Event;
namespace fs = std::filesystem;

TEST(Backoff, DoublesFromThirtySecondsSixTimesAndNeverExceedsTheInterval) {
  // Failures 0 to 6 give 30 s times 1, 2, 4 … 64. Failure 7 clamps to six doublings, so it is 32
  // min again; the one-hour cap never applies.
  const base::Duration expected_hourly[] = {30s, 1min, 2min, 4min, 8min, 16min, 32min, 32min};
  for (int failures = 0; failures < 8; ++failures) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(backoff(failures, 1h), expected_hourly[failures]);
  }
  // With a five-minute interval the cap takes over at failures 4, where 30 s × 16 = 8 min exceeds
  // 5 min. These strings also fix FormatDuration's style.
  const char* expected_default[] = {"30s", "1m0s", "2m0s", "4m0s", "5m0s", "5m0s", "5m0s"};
  for (int failures = 0; failures < 7; ++failures)
    EXPECT_EQ(base::FormatDuration(backoff(failures, 5min)), expected_default[failures]);
  // A huge count is clamped before the shift, so it still gives the six-doubling value.
  EXPECT_EQ(backoff(1000, 1h), 32min);
  // The base is a parameter: 10 ms doubled twice is 40 ms.
  EXPECT_EQ(backoff(2, 1h, 10ms), 40ms);
}

class LoopEventsTest : public testing::Test {
 protected:
  // Each test gets its own cancellable context and an empty change signal; the one-hour periods
  // below keep the ticker quiet.
  base::Context ctx_ = base::Context::Background().WithCancel();
  ChangeSignal change_;
};

TEST_F(LoopEventsTest, TimerFiresAtOnceThenOnlyWhenSetAgain) {
  // The constructor sets the timer to now, so the first Next returns timer without waiting.
  LoopEvents events(ctx_, 1h, change_);
  EXPECT_EQ(events.Next(), Event::timer);
  events.SetTimer(30ms);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(events.Next(), Event::timer);
  // Next waited on the change signal until the timer deadline, so at least 30 ms passed.
  EXPECT_GE(Clock::now() - start, 30ms);

  // The fired timer sits at time_point::max, leaving the hour-long tick as the only deadline, so
  // only the cancel can end this wait.
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    ctx_.Cancel();
  });
  EXPECT_EQ(events.Next(), Event::stop) << "a fired timer stays quiet until it is set";
  stopper.join();
}

TEST_F(LoopEventsTest, TicksMissedWhileBusyCountOnce) {
  LoopEvents events(ctx_, 10ms, change_);
  ASSERT_EQ(events.Next(), Event::timer);
  // No Next is called during the sleep, so the ticker's deadline falls far behind now.
  std::this_thread::sleep_for(100ms);  // a long cycle: ten ticks fall into it
  Clock::time_point after_cycle = Clock::now();
  // take moves tick_ by whole periods past now, so the backlog yields one trigger, and the other
  // two wait for later deadlines; the timer stays at max meanwhile.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(events.Next(), Event::trigger);
  // One tick was pending; the two others came a period apart each.
  EXPECT_GE(Clock::now() - after_cycle, 15ms);
}

TEST_F(LoopEventsTest, ChangesDuringACycleGiveOneEvent) {
  LoopEvents events(ctx_, 1h, change_);
  ASSERT_EQ(events.Next(), Event::timer);
  // Two offers before Next leave a single pending change, held in the signal's one slot.
  change_.Offer();
  change_.Offer();
  EXPECT_EQ(events.Next(), Event::change);
  ctx_.Cancel();
  EXPECT_EQ(events.Next(), Event::stop);
  // Taking the change event cleared the signal, so nothing stays pending after the stop.
  EXPECT_FALSE(change_.Pending());
}

TEST_F(LoopEventsTest, ReadyEventsAreTakenWithoutPriority) {
  // All four events are ready in every trial: the context is cancelled, the timer fires at
  // construction, the 1 ns tick is past after the 1 µs sleep, and a change is offered.
  ctx_.Cancel();
  std::set<Event> seen;
  for (int trial = 0; trial < 100; ++trial) {
    // A fresh signal and LoopEvents each trial, since taking an event consumes it. With a uniform
    // pick among four, missing one over 100 trials has odds near 4 × 0.75^100, below one in a
    // billion.
    ChangeSignal change;
    change.Offer();
    LoopEvents events(ctx_, 1ns, change);
    std::this_thread::sleep_for(1us);
    seen.insert(events.Next());
  }
  EXPECT_EQ(seen.size(), 4u);
}

// Run against the lab, with a fast trigger poll and retry delay and a watcher
// that sees nothing unless a test scripts its listings.
class RunTest : public labtest::SharedLabTest {
 protected:
  void TearDown() override {
    // Joins the run thread before the base class tears down; a std::thread still joinable when
    // destroyed would call std::terminate.
    stop();
    SharedLabTest::TearDown();
  }

  // A saved configuration for a new agent `id` with a fresh token.
  void configure(const std::string& id, const std::string& tenant = "acme") {
    config_.Server = lab_->api_url();
    config_.CA = lab_->ca_url();
    config_.Tenant = tenant;
    config_.ID = id;
    // The lab issues a token for this tenant and id, which the first enrollment spends.
    auto token = lab_->Token(tenant, id);
    ASSERT_TRUE(token) << token.error().text();
    config_.Token = *token;
    config_.BundleFile = lab_->root_pem();
    // The key and certificate files are written under this directory in the test's temp dir.
    config_.StateDir = temp_.file("state");
    config_.IPv4 = {.Mode = "static", .Address = "203.0.113.7"};
    config_.IPv6.Mode = "off";
    // Saved to disk because the run rewrites this file when it removes the token, and the tests
    // read it back.
    ASSERT_TRUE(config_.Save(temp_.file("agent.yaml")));
    auto built = Agent::New(config_, log_.logger(base::Level::debug));
    ASSERT_TRUE(built) << built.error().text();
    agent_ = std::move(*built);
    // Read back from the agent so that fields filled in by defaults, such as StatusDir and the 5
    // min interval, are what the helpers below use.
    config_ = AgentTestPeer::config(*agent_);  // with its defaults
  }

  void start() {
    // result_ is read only after stop has joined this thread.
    runner_ = std::thread([this] { result_ = agent_->Run(ctx_, timings_); });
  }

  // Cancels the run and waits for it; how long that took.
  Clock::duration stop() {
    // Timed from the cancel to the end of the join, so tests can bound how long shutdown takes.
    Clock::time_point start = Clock::now();
    ctx_.Cancel();
    if (runner_.joinable())
      runner_.join();
    return Clock::now() - start;
  }

  std::string statusPath() const { return config_.StatusDir + "/status.json"; }

  nlohmann::json status() const {
    auto parsed = base::json::Parse(testsupport::ReadFile(statusPath()));
    // Anything that does not parse becomes a null json, on which contains() is false, so
    // Eventually keeps polling instead of failing.
    return parsed.value_or(nlohmann::json());
  }

  // The update-now file in the status directory is the local trigger; the agent deletes it when it
  // consumes it.
  void trigger() const { std::ofstream(config_.StatusDir + "/update-now") << "now"; }

  // The logged time of a record, to the millisecond.
  static base::Time loggedAt(const std::string& line) {
    // Skips the first five characters and parses up to the first space as an RFC 3339 time.
    auto time = base::ParseRFC3339(line.substr(5, line.find(' ') - 5));
    EXPECT_TRUE(time) << line;
    // A line that does not parse fails the test and yields the zero time.
    return time.value_or(base::Time{});
  }

  testsupport::TempDir temp_;
  testsupport::CapturedLog log_;
  Config config_;
  std::unique_ptr<Agent> agent_;
  // Triggers are polled and retries start every 20 ms. The watcher polls hourly and always sees
  // the same listing, so no change is reported unless a test scripts one.
  RunTimings timings_{.trigger_poll = 20ms,
                      .retry_base = 20ms,
                      .watch = {.poll = 1h, .snapshot = [] { return std::string("quiet"); }}};
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::thread runner_;
  base::Result<void> result_;
};

TEST_F(RunTest, AnnouncesPushesAtOnceAndStopsInOrder) {
  configure("run-1");
  start();
  // The first cycle runs at once, and the record has an fqdn only after a push.
  ASSERT_TRUE(Eventually([&] { return status().contains("fqdn"); }));

  nlohmann::json running = status();
  std::vector<std::string> keys;
  for (const auto& [key, value] : running.items())
    keys.push_back(key);
  // The parser sorts members; the order on disk is checked on the text.
  std::string text = testsupport::ReadFile(statusPath());
  std::size_t previous = 0;
  for (const char* key :
       {"identity", "server", "version", "fqdn", "apexFqdn", "ipv4", "lastPush", "lastChange",
        "lastAttempt", "certNotAfter", "running", "writtenAt", "update"}) {
    // Each key must begin its own line at two-space indentation, after the previous key.
    std::size_t position = text.find("\n  \"" + std::string(key) + "\": ");
    ASSERT_NE(position, std::string::npos) << key;
    EXPECT_GT(position, previous) << key;
    previous = position;
  }
  // Thirteen members means only the listed ones, so there is no lastError or warning on a clean
  // start.
  EXPECT_EQ(keys.size(), 13u) << text;
  EXPECT_EQ(running["identity"], "spiffe://olvenar.net/t/acme/pel/agent/run-1");
  EXPECT_EQ(running["fqdn"], "run-1.acme.lab.pelicor.test.");
  EXPECT_EQ(running["ipv4"], "203.0.113.7");
  EXPECT_EQ(running["running"], true);
  // The first push changed the record, so push, change and attempt share one timestamp.
  EXPECT_EQ(running["lastPush"], running["lastChange"]);
  EXPECT_EQ(running["lastPush"], running["lastAttempt"]);
  EXPECT_TRUE(running["certNotAfter"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(running["update"], nlohmann::json({{"available", false}}));

  // The token is spent: it is gone from the file, the certificate stays.
  std::string saved = testsupport::ReadFile(temp_.file("agent.yaml"));
  EXPECT_EQ(saved.find("\ntoken:"), std::string::npos) << saved;
  EXPECT_TRUE(saved.starts_with("#"));

  // The run must end well within a second of the cancel.
  EXPECT_LT(stop(), 1s);
  ASSERT_TRUE(result_) << result_.error().text();
  // After the stop, the record says not running but keeps the last push time.
  EXPECT_EQ(status()["running"], false);
  EXPECT_EQ(status()["lastPush"], running["lastPush"]);

  std::vector<std::string> lines = log_.lines("level=INFO");
  // The four INFO lines are starting, credential removed, record updated and stopping; heartbeats
  // are DEBUG and are not counted.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(" msg=\"agent starting\" identity=spiffe://olvenar.net/t/acme/pel/agent/"
                          "run-1 certNotAfter="),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(
      lines[0].ends_with(" server=" + lab_->api_url() + " ipv4=static ipv6=off interval=5m0s"))
      << lines[0];
  EXPECT_NE(lines[1].find(" msg=\"bootstrap credential removed from the config (certificate "
                          "obtained)\""),
            std::string::npos);
  EXPECT_TRUE(
      lines[2].ends_with(" msg=\"record updated\" fqdn=run-1.acme.lab.pelicor.test. "
                         "ipv4=203.0.113.7 ipv6=\"\" source=static"))
      << lines[2];
  EXPECT_TRUE(lines[3].ends_with(" msg=\"agent stopping\"")) << lines[3];
}

TEST_F(RunTest, WithoutACertificateReturnsTheEnrollmentErrorAndWritesNothing) {
  configure("run-2");
  // Without a token, the new agent has nothing to enroll with, so Run must return the enroll error
  // before it logs or writes status.
  config_.Token.clear();
  auto built = Agent::New(config_, log_.logger());
  ASSERT_TRUE(built);
  base::Result<void> ran = (*built)->Run(ctx_, timings_);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().text().starts_with("enroll: ")) << ran.error().text();
  // No status directory is created when enrollment fails.
  EXPECT_FALSE(fs::exists(config_.StatusDir));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RunTest, TriggerFileForcesExactlyOnePushWithoutAChange) {
  configure("run-3");
  start();
  ASSERT_TRUE(Eventually([&] { return status().contains("fqdn"); }));
  nlohmann::json first = status();

  // The forced cycle finds the address unchanged, so its push is logged as a heartbeat, not a
  // record update.
  trigger();
  ASSERT_TRUE(Eventually([&] { return log_.count("msg=heartbeat") == 1; }));
  EXPECT_FALSE(fs::exists(config_.StatusDir + "/update-now"));
  // The trigger is consumed once, so the later polls force no second cycle.
  std::this_thread::sleep_for(100ms);  // five more polls
  EXPECT_EQ(log_.count("msg=\"update requested locally\""), 1);
  EXPECT_EQ(log_.count("msg=heartbeat"), 1);
  EXPECT_EQ(log_.count("msg=\"record updated\""), 1);
  ASSERT_TRUE(Eventually([&] { return status()["lastPush"] != first["lastPush"]; }));
  // lastPush moves but lastChange stays, since nothing changed.
  EXPECT_EQ(status()["lastChange"], first["lastChange"]);
}

TEST_F(RunTest, FailuresBackOffASuccessResetsAndQuietCyclesClearTheError) {
  configure("run-4");
  // Below the configurable minimum, to keep the test short.
  AgentTestPeer::config(*agent_).Interval = 400ms;
  // The lab answers the next three update calls with 500.
  ASSERT_TRUE(lab_->Fault("/v1/update", {"--status", "500", "--times", "3"}));
  start();
  // Failures 0, 1 and 2 log backoff delays of 20, 40 and 80 ms, all below the 400 ms interval. The
  // fourth attempt succeeds and resets the count.
  ASSERT_TRUE(Eventually([&] { return log_.count("msg=\"record updated\"") == 1; }));
  std::vector<std::string> failed = log_.lines("msg=\"update failed\"");
  ASSERT_EQ(failed.size(), 3u);
  const char* delays[] = {"20ms", "40ms", "80ms"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(failed[i].find(" err=\"agent: POST /v1/update: 500 Internal Server Error"),
              std::string::npos)
        << failed[i];
    EXPECT_TRUE(failed[i].ends_with(std::string(" retryIn=") + delays[i])) << failed[i];
  }
  ASSERT_TRUE(Eventually([&] { return status().contains("fqdn"); }));
  // The success cleared the error that the failures recorded.
  EXPECT_FALSE(status().contains("lastError"));

  // A forced cycle after the success fails with the first delay again.
  ASSERT_TRUE(lab_->Fault("/v1/update", {"--status", "500", "--times", "1"}));
  trigger();
  ASSERT_TRUE(Eventually([&] { return log_.count("msg=\"update failed\"") == 4; }));
  // The success reset failures to zero, so the delay is back to 20 ms. A forced cycle does not set
  // the timer, so this delay only appears in the log.
  EXPECT_TRUE(log_.lines("msg=\"update failed\"").back().ends_with(" retryIn=20ms"));
  ASSERT_TRUE(Eventually([&] { return status().contains("lastError"); }));
  nlohmann::json failing = status();
  EXPECT_TRUE(failing["lastError"].get<std::string>().starts_with("agent: POST /v1/update: 500"));

  // The next regular cycle sends nothing, yet records its attempt and clears the error.
  ASSERT_TRUE(Eventually([&] { return !status().contains("lastError"); }));
  nlohmann::json quiet = status();
  EXPECT_NE(quiet["lastAttempt"], failing["lastAttempt"]);
  // A cycle that sends nothing leaves lastPush at the earlier success.
  EXPECT_EQ(quiet["lastPush"], failing["lastPush"]);
}

TEST_F(RunTest, ForcedCycleLeavesTheRegularScheduleAlone) {
  configure("run-5");
  // Every cycle pushes, so every cycle is logged.
  AgentTestPeer::config(*agent_).IPv4 = {.Mode = "observed"};
  AgentTestPeer::config(*agent_).Interval = 2s;
  start();
  ASSERT_TRUE(Eventually([&] { return log_.count("msg=\"record updated\"") == 1; }));
  // Halfway through the 2 s interval, the trigger forces a cycle.
  std::this_thread::sleep_for(1s);
  trigger();
  // After the first "record updated", the unchanged observed address makes both the forced and the
  // next regular push heartbeats.
  ASSERT_TRUE(Eventually([&] { return log_.count("msg=heartbeat") == 2; }));

  base::Time first = loggedAt(log_.lines("msg=\"record updated\"")[0]);
  std::vector<std::string> heartbeats = log_.lines("msg=heartbeat");
  base::Time forced = loggedAt(heartbeats[0]);
  base::Time regular = loggedAt(heartbeats[1]);
  // The regular cycle still comes a full interval after the first one.
  EXPECT_GE(regular - first, 2s);
  // Had the forced cycle moved the timer, the regular one would be 2 s after it.
  EXPECT_LT(regular - forced, 2s);
}

TEST_F(RunTest, NetworkChangeForcesOneCycle) {
  configure("run-6");
  std::atomic<int> listings = 0;
  // Calls one to four return one listing and later calls another, so the watcher sees one change,
  // reported after the 10 ms settle.
  timings_.watch = {.poll = 20ms, .settle = 10ms, .snapshot = [&] {
                      return std::string(++listings < 5 ? "192.0.2.1/24" : "192.0.2.2/24");
                    }};
  start();
  // The first cycle logs "record updated"; the forced change cycle pushes the same static address,
  // logged as one heartbeat.
  ASSERT_TRUE(Eventually([&] { return log_.count("msg=heartbeat") == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_.count("msg=\"network interfaces changed; re-detecting address\""), 1);
  // The listing then stays the same, so no second change or heartbeat follows within 100 ms.
  EXPECT_EQ(log_.count("msg=heartbeat"), 1);
}

TEST_F(RunTest, WarningFollowsEachPush) {
  configure("run-7", "noticed");
  // The lab attaches a notice to this tenant, which the agent copies into the record after each
  // push.
  ASSERT_TRUE(lab_->Run({"notice", lab_->dir(), "--tenant", "noticed", "renew by Friday"}));
  start();
  ASSERT_TRUE(Eventually([&] { return status().contains("warning"); }));
  EXPECT_EQ(status()["warning"], "renew by Friday");

  ASSERT_TRUE(lab_->Run({"notice", lab_->dir(), "--tenant", "noticed", "--clear"}));
  // After the notice is cleared, a forced push must drop the warning member from the record.
  trigger();
  EXPECT_TRUE(Eventually([&] { return !status().contains("warning"); }));
}

TEST_F(RunTest, StopsAtOnceWhileARequestHangs) {
  configure("run-8");
  // The lab's update endpoint never answers.
  ASSERT_TRUE(lab_->Fault("/v1/update", {"--hang"}));
  start();
  ASSERT_TRUE(Eventually([&] { return status()["running"] == true; }));
  std::this_thread::sleep_for(300ms);  // the first push is on its way
  // The cancel cuts the hanging request short. runCycle treats a failure with the context done as
  // no failure, so there is no warning and no lastError.
  EXPECT_LT(stop(), 1s);
  ASSERT_TRUE(result_);
  EXPECT_EQ(status()["running"], false);
  EXPECT_TRUE(log_.lines("level=INFO").back().ends_with(" msg=\"agent stopping\""));
  // The push was cut short by the stop, which is no failure.
  EXPECT_TRUE(log_.lines("level=WARN").empty()) << log_.lines("level=WARN").front();
  EXPECT_FALSE(status().contains("lastError")) << status().dump();
}

// The token is spent once its request is out: a stop then waits for the reply,
// keeps the certificate, removes the token from the file and ends as a stop.
TEST_F(RunTest, AStopDuringTheFirstEnrollmentKeepsTheCertificateAndIsNoFailure) {
  configure("run-9");
  // The first issue request is delayed 1.5 s, so the stop arrives while it is in flight.
  ASSERT_TRUE(lab_->Fault("/v1/issue", {"--delay", "1500ms", "--times", "1"}));
  start();
  // The temporary key file shows that enrollment has begun.
  ASSERT_TRUE(Eventually([&] { return fs::exists(temp_.file("state/agent.key.tmp")); }));
  std::this_thread::sleep_for(300ms);  // the request is out
  // Run waits out the delayed reply. Because a certificate arrived, it still removes the token
  // before logging the stop.
  stop();
  ASSERT_TRUE(result_) << result_.error().text();
  EXPECT_TRUE(fs::exists(temp_.file("state/agent.crt")));
  // The certificate is in place, and its temporary file is gone.
  EXPECT_FALSE(fs::exists(temp_.file("state/agent.crt.tmp")));
  std::string saved = testsupport::ReadFile(temp_.file("agent.yaml"));
  EXPECT_EQ(saved.find("\ntoken:"), std::string::npos) << saved;
  EXPECT_FALSE(fs::exists(statusPath())) << "the agent never started";
  EXPECT_TRUE(log_.lines("level=WARN").empty());
  ASSERT_FALSE(log_.lines("level=INFO").empty());
  EXPECT_TRUE(log_.lines("level=INFO").back().ends_with(" msg=\"agent stopping\""));

  // The next start needs no token.
  base::Result<Config> reloaded = Load(temp_.file("agent.yaml"));
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  auto again = Agent::New(*reloaded, log_.logger());
  ASSERT_TRUE(again);
  // The saved certificate alone lets Enroll succeed without a token.
  EXPECT_TRUE((*again)->Enroll(base::Context::Background().WithTimeout(30s)));
}

}  // namespace
}  // namespace agent
