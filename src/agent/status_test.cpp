// The status file's encoding, its publication and the trigger file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/config.h"
#include "agent/status_publisher.h"
#include "base/json.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace agent {

namespace {

namespace fs = std::filesystem;

// 2026-09-06T17:19:19Z plus nanos.
base::Time at(std::int64_t nanos) {
  // Every time in these tests shares this whole second, so only the fraction and the zone differ
  // from one expected text to the next.
  return base::Time::FromUnix(1788715159, nanos);
}

// Only the three unconditional texts are set, so the output shows what is always written: the four
// clock times and the certificate expiry as the zero time in UTC, "running", and an update section
// holding "available" alone, because its empty texts and zero times are left out.
TEST(EncodeStatus, FreshRecordHasZeroTimesAndOnlyAvailableUnderUpdate) {
  StatusFile status;
  status.Identity = "spiffe://olvenar.net/t/acme/pel/agent/a1";
  status.Server = "https://api.example";
  status.Version = "v1.2.0";
  EXPECT_EQ(EncodeStatus(status),
            "{\n"
            "  \"identity\": \"spiffe://olvenar.net/t/acme/pel/agent/a1\",\n"
            "  \"server\": \"https://api.example\",\n"
            "  \"version\": \"v1.2.0\",\n"
            "  \"lastPush\": \"0001-01-01T00:00:00Z\",\n"
            "  \"lastChange\": \"0001-01-01T00:00:00Z\",\n"
            "  \"lastAttempt\": \"0001-01-01T00:00:00Z\",\n"
            "  \"certNotAfter\": \"0001-01-01T00:00:00Z\",\n"
            "  \"running\": false,\n"
            "  \"writtenAt\": \"0001-01-01T00:00:00Z\",\n"
            "  \"update\": {\n"
            "    \"available\": false\n"
            "  }\n"
            "}");
}

TEST(EncodeStatus, FullRecordKeepsOrderTrimsFractionsAndZonesTimes) {
  // Clock times in the local zone, the certificate expiry in UTC.
  ::setenv("TZ", "PLC-2", 1);
  ::tzset();
  // The POSIX zone "PLC-2" lies two hours east of UTC, so every clock time below ends in +02:00
  // and reads two hours later than the certificate expiry, which keeps its Z.
  StatusFile status;
  status.Identity = "spiffe://olvenar.net/t/acme/pel/agent/a1";
  status.Server = "https://api.example";
  status.Version = "v1.2.0";
  status.FQDN = "a1.acme.example.";
  status.ApexFQDN = "acme.example.";
  status.IPv4 = "198.51.100.7";
  status.IPv6 = "2001:db8::7";
  // Trailing zeros of the fraction are trimmed: 120'000'000 ns becomes .12, 0 ns gets no fraction
  // at all, 123'456'789 ns keeps all nine digits and 100 ns (WrittenAt) becomes .0000001.
  status.LastPush = at(120'000'000);
  status.LastChange = at(0);
  status.LastAttempt = at(123'456'789);
  // The quote and the tab must come out as \" and \t escapes, not raw.
  status.LastError = "agent: say \"no\"\tplease";
  status.Warning = "renew by Friday";
  status.CertNotAfter = at(500'000'000);
  status.Running = true;
  status.WrittenAt = at(100);
  // "error" together with Available true shows that the fields are written as they stand, with no
  // state deciding which others appear; AppliedAt at 10 ns gives .00000001.
  status.Update = {.CheckedAt = at(1),
                   .Latest = "v1.3.0",
                   .Available = true,
                   .State = "error",
                   .Error = "release: bad signature",
                   .AppliedAt = at(10),
                   .TrayUpdatedAt = at(20)};
  // Keys follow insertion order because the encoder uses an ordered JSON object, so the expected
  // text also pins the member order of StatusFile.
  EXPECT_EQ(EncodeStatus(status),
            "{\n"
            "  \"identity\": \"spiffe://olvenar.net/t/acme/pel/agent/a1\",\n"
            "  \"server\": \"https://api.example\",\n"
            "  \"version\": \"v1.2.0\",\n"
            "  \"fqdn\": \"a1.acme.example.\",\n"
            "  \"apexFqdn\": \"acme.example.\",\n"
            "  \"ipv4\": \"198.51.100.7\",\n"
            "  \"ipv6\": \"2001:db8::7\",\n"
            "  \"lastPush\": \"2026-09-06T19:19:19.12+02:00\",\n"
            "  \"lastChange\": \"2026-09-06T19:19:19+02:00\",\n"
            "  \"lastAttempt\": \"2026-09-06T19:19:19.123456789+02:00\",\n"
            "  \"lastError\": \"agent: say \\\"no\\\"\\tplease\",\n"
            "  \"warning\": \"renew by Friday\",\n"
            "  \"certNotAfter\": \"2026-09-06T17:19:19.5Z\",\n"
            "  \"running\": true,\n"
            "  \"writtenAt\": \"2026-09-06T19:19:19.0000001+02:00\",\n"
            "  \"update\": {\n"
            "    \"checkedAt\": \"2026-09-06T19:19:19.000000001+02:00\",\n"
            "    \"latest\": \"v1.3.0\",\n"
            "    \"available\": true,\n"
            "    \"state\": \"error\",\n"
            "    \"error\": \"release: bad signature\",\n"
            "    \"appliedAt\": \"2026-09-06T19:19:19.00000001+02:00\",\n"
            "    \"trayUpdatedAt\": \"2026-09-06T19:19:19.00000002+02:00\"\n"
            "  }\n"
            "}");
}

TEST(EncodeStatus, InvalidUtf8IsReplacedNotFatal) {
  StatusFile status;
  // \xff can never occur in valid UTF-8, so dumping this text with the default strict handler
  // would throw.
  status.LastError = "bad \xff byte";
  base::Result<nlohmann::json> parsed = base::json::Parse(EncodeStatus(status));
  ASSERT_TRUE(parsed) << parsed.error().text();
  // The replace handler substitutes the replacement character for the bad byte and keeps the text
  // around it, and the whole file still parses.
  EXPECT_EQ((*parsed)["lastError"], "bad \xef\xbf\xbd byte");
}

// A publisher alone, in the status directory an agent with the state directory
// "srv/state" gets by default.
class StatusFileTest : public testing::Test {
 protected:
  void SetUp() override {
    config_.StateDir = temp_.file("srv/state");
    // ApplyDefaults derives StatusDir from StateDir: "srv/state" gives "srv/status" beside it, as
    // the first test checks.
    config_.ApplyDefaults();
    publishInto(config_.StatusDir);
  }

  // Replaces the publisher and records the directory in config_, so that statusFile() and
  // readStatus() follow the new place.
  void publishInto(const std::string& directory) {
    config_.StatusDir = directory;
    // The logger captures DEBUG, the level at which publishStatus reports its failures.
    publisher_ = std::make_unique<StatusPublisher>(directory, log_.logger(base::Level::debug));
  }

  std::string statusFile() const { return config_.StatusDir + "/status.json"; }

  nlohmann::json readStatus() const {
    auto parsed = base::json::Parse(testsupport::ReadFile(statusFile()));
    EXPECT_TRUE(parsed) << parsed.error().text();
    // After a parse failure the EXPECT has already failed the test; an empty value lets the test
    // go on and report its other expectations.
    return parsed.value_or(nlohmann::json());
  }

  testsupport::TempDir temp_;
  testsupport::CapturedLog log_;
  Config config_;
  std::unique_ptr<StatusPublisher> publisher_;
};

TEST_F(StatusFileTest, DefaultDirectoryIsCreatedOpenAndTheFileReplacedWhole) {
  EXPECT_EQ(config_.StatusDir, temp_.file("srv/status"));
  std::string status_dir = temp_.file("srv/status");
  // With umask 022 the modes 0755 and 0644 reach the disk unchanged (0755 & ~022 = 0755), whatever
  // umask the test runner has; the saved umask is restored right after.
  mode_t saved = ::umask(022);
  publisher_->UpdateStatus([](StatusFile& status) { status.FQDN = "first."; });
  ::umask(saved);

  EXPECT_EQ(fs::status(status_dir).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(statusFile()).permissions(), fs::perms(0644));
  EXPECT_FALSE(fs::exists(status_dir + "/status.json.tmp"));
  EXPECT_EQ(readStatus()["fqdn"], "first.");
  // WrittenAt is set from the clock on every write, so a written file never holds the zero time
  // there.
  EXPECT_FALSE(readStatus()["writtenAt"].get<std::string>().starts_with("0001-"));

  // A leftover from an interrupted write is simply overwritten.
  std::ofstream(status_dir + "/status.json.tmp") << "{\"partial\": tr";
  // The leftover is replaced by a fresh temporary file and then renamed, so neither its content
  // nor the name survives.
  publisher_->UpdateStatus([](StatusFile& status) { status.FQDN = "second."; });
  EXPECT_FALSE(fs::exists(status_dir + "/status.json.tmp"));
  EXPECT_EQ(readStatus()["fqdn"], "second.");
}

TEST_F(StatusFileTest, FailuresAreIgnoredAndLoggedBelowTheLevel) {
  // "blocker" is a regular file, so making blocker/status fails with "not a directory", and
  // nothing past that step runs.
  std::string blocker = temp_.Write("blocker", "a file, not a directory");
  publishInto(blocker + "/status");
  publisher_->UpdateStatus([](StatusFile& status) { status.Running = true; });
  EXPECT_EQ(log_.count("level=DEBUG msg=\"status dir\" err=\"mkdir " + blocker +
                       "/status: not a directory\""),
            1);

  // A directory in the place of the temporary file makes the write fail.
  publishInto(temp_.file("taken"));
  // A directory with contents at the temporary name makes the write step fail. It is logged once,
  // and the rename is never tried, so no status.json appears.
  fs::create_directories(temp_.file("taken/status.json.tmp/inside"));
  publisher_->UpdateStatus([](StatusFile& status) { status.Running = true; });
  EXPECT_EQ(log_.count("msg=\"status write\""), 1);
  EXPECT_FALSE(fs::exists(temp_.file("taken/status.json")));

  publishInto("");
  // With an empty directory, publishStatus returns before any step and ConsumeTrigger looks for
  // nothing, so the DEBUG count stays at the two failures above.
  publisher_->UpdateStatus([](StatusFile& status) { status.Running = true; });
  EXPECT_FALSE(publisher_->ConsumeTrigger());
  EXPECT_EQ(log_.count("level=DEBUG"), 2) << "an empty status directory is no failure";
}

TEST_F(StatusFileTest, TriggerIsConsumedOnceAndAnUnremovableOneCountsOnce) {
  fs::create_directories(config_.StatusDir);
  std::string trigger = config_.StatusDir + "/update-now";
  // No trigger file yet: lstat fails and the call is false.
  EXPECT_FALSE(publisher_->ConsumeTrigger());

  std::ofstream(trigger) << "anything";
  EXPECT_TRUE(publisher_->ConsumeTrigger());
  EXPECT_FALSE(fs::exists(trigger));
  // The file was removed by the previous call, so it is not counted twice.
  EXPECT_FALSE(publisher_->ConsumeTrigger());

  // Only a file is a request: not a directory, not a link.
  fs::create_directories(trigger + "/pinned");
  EXPECT_FALSE(publisher_->ConsumeTrigger());
  // A directory is neither counted nor removed, so every call stays false.
  EXPECT_FALSE(publisher_->ConsumeTrigger());
  fs::remove_all(trigger);
  std::string target = temp_.Write("target", "x");
  fs::create_symlink(target, trigger);
  // lstat describes the link itself, not its target, so the link is no regular file and the target
  // is left untouched.
  EXPECT_FALSE(publisher_->ConsumeTrigger());
  EXPECT_TRUE(fs::exists(target));
  fs::remove(trigger);

  // A file the agent may not remove (the directory is not writable for it)
  // counts once and is reported once; put there anew, it counts again.
  std::ofstream(trigger) << "stuck";
  // The other user must be able to reach the status directory through its parents.
  for (const std::string& path : {temp_.path(), temp_.file("srv")})
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  // Without write permission on the directory, the trigger cannot be unlinked and Remove fails
  // with "permission denied".
  ASSERT_EQ(::chmod(config_.StatusDir.c_str(), 0555), 0);
  auto asAnotherUser = [&] {
    bool counted = false;
    // The file system user of this thread only, which root's checks then apply to.
    std::thread([&] {
      // Without root, the test's own user already lacks write permission on a 0555 directory, so
      // the removal fails just the same.
      if (::geteuid() == 0)
        ::setfsuid(65534);
      counted = publisher_->ConsumeTrigger();
    }).join();
    return counted;
  };
  // The first failure counts and warns; the next two calls see the same device, inode and
  // modification time in stuck_trigger_, so they return false and log nothing.
  EXPECT_TRUE(asAnotherUser());
  EXPECT_FALSE(asAnotherUser());
  EXPECT_FALSE(asAnotherUser());
  EXPECT_EQ(log_.count("level=WARN msg=\"trigger file cannot be removed\" err=\"remove " + trigger +
                       ": permission denied\""),
            1);
  ASSERT_EQ(::chmod(config_.StatusDir.c_str(), 0755), 0);
  fs::remove(trigger);
  // The file made anew has its own identity, so it no longer matches stuck_trigger_ and counts
  // once more.
  std::ofstream(trigger) << "again";
  ASSERT_EQ(::chmod(config_.StatusDir.c_str(), 0555), 0);
  EXPECT_TRUE(asAnotherUser());
  // Write permission comes back so that the temporary directory can be cleaned up.
  ASSERT_EQ(::chmod(config_.StatusDir.c_str(), 0755), 0);
}

// Another user who may write the status directory cannot make the agent write
// through a link it put in place of the temporary file.
TEST_F(StatusFileTest, TemporaryFileIsNeverWrittenThroughALink) {
  fs::create_directories(config_.StatusDir);
  std::string config_file = temp_.Write("agent.yaml", "tenant: acme\n");
  // Another user who may write the status directory could put this link in place of the temporary
  // file.
  fs::create_symlink(config_file, config_.StatusDir + "/status.json.tmp");
  publisher_->UpdateStatus([](StatusFile& status) { status.FQDN = "linked."; });
  // The link was replaced by a new file, not written through, so the configuration is unchanged.
  EXPECT_EQ(testsupport::ReadFile(config_file), "tenant: acme\n");
  EXPECT_EQ(readStatus()["fqdn"], "linked.");
  EXPECT_FALSE(fs::exists(config_.StatusDir + "/status.json.tmp"));
  // fs::status follows links, yet status.json is the regular file renamed from the fresh
  // temporary, with its own mode.
  EXPECT_EQ(fs::status(statusFile()).permissions(), fs::perms(0644));
}

TEST_F(StatusFileTest, ConcurrentWritersAndAReaderSeeOnlyWholeConsistentRecords) {
  constexpr int kWrites = 150;
  // The first write creates the directory and the file, so the reader never finds status.json
  // missing, which would count as torn.
  publisher_->UpdateStatus([](StatusFile&) {});
  // Two tasks change different parts of the record, each keeping its own pair equal.
  auto writer = [&](bool update_section) {
    for (int i = 0; i < kWrites; ++i) {
      // Each pair is set inside one change, so a file showing the two members unequal would mix
      // two records.
      publisher_->UpdateStatus([&](StatusFile& status) {
        std::string mark = std::to_string(i);
        if (update_section) {
          status.Update.Latest = mark;
          status.Update.Error = mark;
        } else {
          status.FQDN = mark;
          status.LastError = mark;
        }
      });
    }
  };
  std::atomic<bool> done = false;
  // A read that does not parse counts as torn too, since a partially written file would fail to
  // parse.
  int torn = 0;
  std::thread reader([&] {
    while (!done) {
      auto parsed = base::json::Parse(testsupport::ReadFile(statusFile()));
      if (!parsed) {
        ++torn;
        continue;
      }
      const nlohmann::json& update = (*parsed)["update"];
      // The comparison's bool adds 1 for each unequal pair.
      torn += parsed->value("fqdn", "") != parsed->value("lastError", "");
      torn += update.value("latest", "") != update.value("error", "");
    }
  });
  // Named after the run loop and the background updater, the two tasks that share one publisher.
  std::thread loop(writer, false);
  std::thread updater(writer, true);
  loop.join();
  updater.join();
  // Set only after both writers have ended, so the reader checks files for the whole run.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  nlohmann::json last = readStatus();
  // Each writer's last change sets its own section to 149, so the final file shows both, whichever
  // thread wrote last.
  EXPECT_EQ(last["fqdn"], std::to_string(kWrites - 1));
  EXPECT_EQ(last["update"]["latest"], std::to_string(kWrites - 1));
}

}  // namespace
}  // namespace agent
