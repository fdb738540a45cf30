// The update command and the service's own updater from end to end: the
// test-key build of the program against the lab, installing into
// /srv/pelicor-agent/bin inside a private mount namespace, with a stand-in
// systemctl that records how it was run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "support/lab_process.h"
#include "support/release_signer.h"
#include "support/shared_lab.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ReadFile;

constexpr const char* kOldAgent = "#!/bin/sh\necho old agent\n";
constexpr const char* kNewAgent = "#!/bin/sh\necho agent v2.0.0\n";
// The release's build for the other platform, which this program must never install.
constexpr const char* kOtherPlatformAgent = "#!/bin/sh\necho agent v2.0.0 for another machine\n";
constexpr uid_t kNobody = 65534;

// Mounts a private /srv holding only pelicor-agent, bound to $1, then runs the rest.
constexpr const char* kPrivateSrv =
    "mount -t tmpfs -o mode=0755 pelicor-test /srv && mkdir /srv/pelicor-agent && "
    "mount --bind \"$1\" /srv/pelicor-agent && shift && exec \"$@\"";

enum class As { root, root_with_private_srv, nobody };

class UpdateCommandTest : public labtest::SharedLabTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(StartSharedLab({.release_key = labtest::TestReleaseKey()}));
    testsupport::TempDir source;
    auto published = lab_->Run({"publish", lab_->dir(), "--version", "v2.0.0",
                                labtest::PublishAgentFlag(labtest::kOwnPlatform),
                                source.Write("agent", kNewAgent),
                                labtest::PublishAgentFlag(labtest::kOtherPlatform),
                                source.Write("other", kOtherPlatformAgent)});
    ASSERT_TRUE(published) << published.error().text();

    auto version = labtest::RunProcess({labtest::BinDir() + "/pelicor-agent-test", "version"}, 30s);
    ASSERT_TRUE(version) << version.error().text();
    running_ = version->out.substr(14, version->out.find(' ', 14) - 14);
    ASSERT_TRUE(running_.starts_with("v1.")) << "these tests publish v2.0.0 as the newer release";
  }

  void SetUp() override {
    // Everything here is readable by the unprivileged user of the check.
    ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
    fs::copy_file(labtest::BinDir() + "/pelicor-agent-test", program_);
    fs::copy_file(lab_->root_pem(), temp_.file("root.pem"));
    fs::create_directories(temp_.file("srv/bin"));
    fs::create_directories(temp_.file("fakebin"));
    writeExecutable(temp_.file("srv/bin/pelicor-agent"), kOldAgent);
    standInSystemctl("exit 0");

    std::string id = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : id)
      c = char(std::tolower(static_cast<unsigned char>(c)));
    auto token = lab_->Token("acme", id.substr(0, 60));
    ASSERT_TRUE(token) << token.error().text();
    std::ofstream(config_) << "server: " << lab_->api_url() << "\nca: " << lab_->ca_url()
                           << "\ntenant: acme\nid: " << id.substr(0, 60) << "\ntoken: " << *token
                           << "\nbundleFile: " << temp_.file("root.pem")
                           << "\nstateDir: " << temp_.file("state")
                           << "\nipv4:\n    mode: static\n    address: 203.0.113.7\n";
  }

  static void writeExecutable(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), 0755);
  }

  // A systemctl that records its arguments, then runs `then`.
  void standInSystemctl(const std::string& then) {
    writeExecutable(
        temp_.file("fakebin/systemctl"),
        "#!/bin/sh\necho \"$@\" >> " + temp_.file("systemctl.log") + "\n" + then + "\n");
  }

  labtest::ProcessResult update(std::vector<std::string> args, As as = As::root,
                                const std::string& program = "") {
    args.insert(args.begin(),
                {program.empty() ? program_ : program, "update", "--config", config_});
    if (as == As::root_with_private_srv) {
      args.insert(args.begin(), {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                 kPrivateSrv, "sh", temp_.file("srv")});
    } else if (as == As::nobody) {
      args.insert(args.begin(),
                  {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    std::string path = temp_.file("fakebin") + ":" + std::getenv("PATH");
    auto result = labtest::RunProcess(args, 120s, {"PATH=" + path, "TZ=JST-9"});
    if (!result) {
      ADD_FAILURE() << result.error().text();
      return {-1, "", ""};
    }
    return *result;
  }

  // Serves a release of v2.0.0 signed with the test key, published at 23:30 UTC.
  void serveRelease(const std::string& version, const std::string& sha256 = "",
                    std::string_view platform_key = labtest::kOwnPlatform) {
    std::string content = kNewAgent;
    nlohmann::json manifest = {
        {"version", version},
        {"channel", "stable"},
        {"publishedAt", "2026-09-06T23:30:00Z"},
        {"artifacts",
         {{std::string(platform_key),
           {{"agent",
             {{"name", labtest::PublishedAgentName("v2.0.0", labtest::kOwnPlatform)},
              {"sha256", sha256.empty() ? labtest::Sha256Hex(content) : sha256},
              {"size", content.size()}}}}}}}};
    auto envelope = labtest::SignedEnvelope(labtest::TestReleaseKey(), manifest.dump());
    ASSERT_TRUE(envelope) << envelope.error().text();
    ASSERT_TRUE(lab_->Fault("/v1/agent/release", {"--status", "200", "--body", *envelope}));
  }

  std::string installed() const { return "installed    " + running_ + "\n"; }
  static constexpr const char* kLatest = "latest       v2.0.0 (published 2026-09-07)\n";

  static std::string running_;
  testsupport::TempDir temp_;
  std::string program_ = temp_.file("pelicor-agent-test");
  std::string config_ = temp_.file("agent.yaml");
};

std::string UpdateCommandTest::running_;

TEST_F(UpdateCommandTest, ChecksAsAnyUserAndInstallsAsRoot) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the private mount namespace and the other user";
  // The published date is the local one: 23:30 UTC is the next day nine hours east.
  const std::string available =
      installed() + kLatest + "status       UPDATE AVAILABLE (run without --check to install)\n";
  serveRelease("v2.0.0");
  auto enrolled = update({"--check"});
  ASSERT_EQ(enrolled.exit_status, 0) << enrolled.err;
  EXPECT_EQ(enrolled.out, available);

  // A user who may read the configuration and the certificate may check.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(temp_.file("state")))
    ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(temp_.file("state").c_str(), kNobody, kNobody), 0);
  auto checked = update({"--check"}, As::nobody);
  EXPECT_EQ(checked.exit_status, 0) << checked.err;
  EXPECT_EQ(checked.out, available);
  EXPECT_EQ(checked.err, "");

  // Installing takes root, and is refused before the platform is asked.
  ASSERT_TRUE(lab_->Fault("/v1/agent/release", {"--hang"}));
  auto refused = update({}, As::nobody);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "error: run this command as root (sudo)\n");
  serveRelease("v2.0.0");

  auto applied = update({}, As::root_with_private_srv);
  EXPECT_EQ(applied.exit_status, 0) << applied.err;
  EXPECT_EQ(applied.out, installed() + kLatest +
                             "replaced     pelicor-agent\n"
                             "service      restarted on v2.0.0\n");
  EXPECT_EQ(ReadFile(temp_.file("srv/bin/pelicor-agent")), kNewAgent);
  EXPECT_EQ(ReadFile(temp_.file("srv/bin/pelicor-agent.old")), kOldAgent);
  EXPECT_FALSE(fs::exists(temp_.file("srv/bin/pelicor-agent.new")));
  EXPECT_EQ(ReadFile(temp_.file("systemctl.log")), "restart pelicor-agent\n");
  EXPECT_EQ(ReadFile("/proc/self/mountinfo").find("pelicor-test"), std::string::npos)
      << "the mounts stay in their namespace";
}

TEST_F(UpdateCommandTest, ReportsWhyNothingIsInstalled) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the private mount namespace";
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"no release",
       [&] {
         ASSERT_TRUE(lab_->Fault("/v1/agent/release", {"--status", "404", "--body",
                                                       R"({"error":"no release published"})"}));
       },
       {},
       installed() + "latest       (no release published)\n"},
      {"same version",
       [&] { serveRelease(running_); },
       {},
       installed() + "latest       " + running_ +
           " (published 2026-09-07)\nstatus       up to date\n"},
      {"no build for this platform",
       [&] { serveRelease("v2.0.0", "", labtest::kOtherPlatform); },
       {},
       installed() + kLatest + "status       no build for this platform in the latest release\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(lab_->ClearFaults());
    c.serve();
    auto run = update(c.args, As::root_with_private_srv);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(ReadFile(temp_.file("srv/bin/pelicor-agent")), kOldAgent);
    EXPECT_FALSE(fs::exists(temp_.file("systemctl.log")));
  }
}

TEST_F(UpdateCommandTest, DigestMismatchLeavesTheInstalledProgram) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the private mount namespace";
  serveRelease("v2.0.0", std::string(64, 'a'));
  auto run = update({}, As::root_with_private_srv);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, installed() + kLatest);
  EXPECT_EQ(run.err, "error: update failed: agent binary: artifact " +
                         labtest::PublishedAgentName("v2.0.0", labtest::kOwnPlatform) +
                         " failed verification (size " +
                         std::to_string(std::string(kNewAgent).size()) + ", expected " +
                         std::to_string(std::string(kNewAgent).size()) + ")\n");
  EXPECT_EQ(ReadFile(temp_.file("srv/bin/pelicor-agent")), kOldAgent);
  EXPECT_FALSE(fs::exists(temp_.file("srv/bin/pelicor-agent.new")));
  EXPECT_FALSE(fs::exists(temp_.file("srv/bin/pelicor-agent.old")));
  EXPECT_FALSE(fs::exists(temp_.file("systemctl.log")));
}

// The lab's release carries a build for each platform; the program installs the
// one for the machine it was built for.
TEST_F(UpdateCommandTest, InstallsTheBuildForItsOwnPlatform) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the private mount namespace";
  auto run = update({}, As::root_with_private_srv);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.out.find("replaced     pelicor-agent\n"), std::string::npos) << run.out;
  EXPECT_EQ(ReadFile(temp_.file("srv/bin/pelicor-agent")), kNewAgent)
      << "the build for " << labtest::kOwnPlatform;
  EXPECT_EQ(ReadFile(temp_.file("srv/bin/pelicor-agent.old")), kOldAgent);
}

TEST_F(UpdateCommandTest, FailedRestartIsReportedAfterTheReplacement) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the private mount namespace";
  standInSystemctl("echo 'Unit pelicor-agent.service not found.'; exit 5");
  serveRelease("v2.0.0");
  auto run = update({}, As::root_with_private_srv);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, installed() + kLatest + "replaced     pelicor-agent\n");
  EXPECT_EQ(run.err,
            "error: binaries replaced but the service restart failed: systemctl restart: exit "
            "status 5: Unit pelicor-agent.service not found.\n");
  EXPECT_EQ(ReadFile(temp_.file("srv/bin/pelicor-agent")), kNewAgent);
}

TEST_F(UpdateCommandTest, FailedCheckIsNamed) {
  ASSERT_TRUE(lab_->Fault("/v1/agent/release",
                          {"--status", "503", "--body", R"({"error":"release store 404 away"})"}));
  auto run = update({"--check"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "error: update check failed: agent: GET /v1/agent/release: 503 Service Unavailable: "
            "release store 404 away\n");
}

// The service's own updater in apply mode. The program offers no way to move its
// first check forward, so this waits the two to three minutes a service would.
TEST_F(UpdateCommandTest, ServiceAppliesTheReleaseAndExitsToBeRestarted) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the private mount namespace";
  std::ofstream(config_, std::ios::app) << "autoUpdate: apply\n";
  auto start = std::chrono::steady_clock::now();
  auto run = labtest::RunProcess(
      {"unshare", "--mount", "--propagation", "private", "sh", "-c", kPrivateSrv, "sh",
       temp_.file("srv"), program_, "run", "--config", config_},
      240s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_status, 3) << run->err;
  EXPECT_GE(took, 120s);
  EXPECT_LT(took, 200s) << "the first check comes 120 to 179 s after the start";

  EXPECT_EQ(ReadFile(temp_.file("srv/bin/pelicor-agent")), kNewAgent);
  EXPECT_EQ(ReadFile(temp_.file("srv/bin/pelicor-agent.old")), kOldAgent);
  auto status = nlohmann::json::parse(ReadFile(temp_.file("status/status.json")), nullptr, false);
  ASSERT_TRUE(status.is_object()) << ReadFile(temp_.file("status/status.json"));
  EXPECT_EQ(status["running"], true) << "the process ends without the stop steps";
  nlohmann::json& update = status["update"];
  EXPECT_EQ(update["state"], "applied");
  EXPECT_EQ(update["latest"], "v2.0.0");
  EXPECT_EQ(update["available"], true);
  EXPECT_TRUE(update.contains("appliedAt")) << update.dump();
  EXPECT_TRUE(update.contains("checkedAt")) << update.dump();
  EXPECT_FALSE(update.contains("error")) << update.dump();

  EXPECT_NE(run->err.find(" level=INFO msg=\"applying update\" from=" + running_ + " to=v2.0.0\n"),
            std::string::npos)
      << run->err;
  EXPECT_NE(run->err.find(" level=INFO msg=\"update applied; restarting\" files=[pelicor-agent]\n"),
            std::string::npos)
      << run->err;
  EXPECT_EQ(run->err.find("agent stopping"), std::string::npos) << run->err;
  EXPECT_EQ(ReadFile("/proc/self/mountinfo").find("pelicor-test"), std::string::npos);
}

TEST_F(UpdateCommandTest, ShippedProgramTrustsNoTestKey) {
  serveRelease("v2.0.0");
  auto run = update({"--check"}, As::root, labtest::BinDir() + "/pelicor-agent");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "error: update check failed: release: manifest signature is not from a trusted "
            "release key\n");
}

}  // namespace
