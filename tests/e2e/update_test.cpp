// The update command and the service's own updater from end to end: the
// test-key build of the program against the lab, installing into
// /srv/pelicor-agent/bin inside a private mount namespace, with a stand-in
// systemctl that records how it was run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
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

// A listener on a loopback port that keeps every byte sent to it and answers
// each connection with 500.
class LoopbackListener {
 public:
  LoopbackListener() {
    socket_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_.get(), 8) != 0 ||
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Sets stop_ before joining. serve() rechecks the flag after each 100 ms poll, so the join waits
  // at most about that long plus any 500 ms read window still open.
  ~LoopbackListener() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }

  // Tests use this one address as both the server and the CA, so every request the program makes
  // arrives here.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, because the serving thread may still be appending.
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // Handles one connection at a time. It reads until the peer closes or 500 ms pass with no data,
  // then answers with kRefusal and moves on to the next accept.
  void serve() {
    while (!stop_) {
      pollfd waiting{socket_.get(), POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0)
        continue;
      base::UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.get() < 0)
        continue;
      char buffer[4096];
      pollfd reading{connection.get(), POLLIN, 0};
      // A client that sends its request and then waits for a reply gets the 500 only after this
      // 500 ms of silence ends the loop.
      while (::poll(&reading, 1, 500) > 0) {
        ssize_t count = ::read(connection.get(), buffer, sizeof buffer);
        if (count <= 0)
          break;
        std::lock_guard lock(mutex_);
        received_.append(buffer, std::size_t(count));
      }
      (void)!::write(connection.get(), kRefusal, std::strlen(kRefusal));
    }
  }

  // Content-Length 0 with Connection: close makes a complete response, so a client reads the
  // refusal and stops instead of waiting for a body.
  static constexpr const char* kRefusal =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // The listening socket, read by serve() on the worker thread.
  base::UniqueFd socket_;
  // Stays 0 if setup failed, which makes url() name port 0.
  int port_ = 0;
  // Atomic because the destructor writes it on the test thread while serve() reads it on the
  // worker thread.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  // Every byte from every connection, in arrival order, guarded by mutex_.
  std::string received_;
  std::thread thread_;
};

// Takes first by value and appends second. The tests use it to prefix a command with the setpriv
// arguments.
std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The lab and its published release are shared by the suite. Each test gets a fresh temp_ tree
// with its own program copy, config, fake /srv tree and fake systemctl.
class UpdateCommandTest : public labtest::SharedLabTest {
 protected:
  // Runs once per suite. It starts the lab trusting the test release key, publishes v2.0.0 with a
  // build for this platform and one for another, and records the running version.
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(StartSharedLab({.release_key = labtest::TestReleaseKey()}));
    // Holds the two agent files only until the publish command has read them.
    testsupport::TempDir source;
    auto published =
        lab_->Run({"publish", lab_->dir(), "--version", "v2.0.0",
                   labtest::PublishAgentFlag(version::kPlatform), source.Write("agent", kNewAgent),
                   labtest::PublishAgentFlag(labtest::kOtherPlatform),
                   source.Write("other", kOtherPlatformAgent)});
    ASSERT_TRUE(published) << published.error().text();

    // Asks the test-key build for its version, so the expected output and log lines can name it.
    auto version = labtest::RunProcess({labtest::BinDir() + "/pelicor-agent-test", "version"}, 30s);
    ASSERT_TRUE(version) << version.error().text();
    // Takes the text from offset 14 up to the next space of the version output as the running
    // version.
    running_ = version->out.substr(14, version->out.find(' ', 14) - 14);
    ASSERT_TRUE(running_.starts_with("v1.")) << "these tests publish v2.0.0 as the newer release";
  }

  // Each test starts with the old agent installed, a systemctl that succeeds, and a config
  // enrolled under a token minted for this test's name.
  void SetUp() override {
    // Everything here is readable by the unprivileged user of the check.
    ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
    // A copy inside temp_, so the unprivileged user can run it. The shipped test build in BinDir
    // is left untouched.
    fs::copy_file(labtest::BinDir() + "/pelicor-agent-test", program_);
    fs::copy_file(lab_->root_pem(), temp_.file("root.pem"));
    fs::create_directories(temp_.file("srv/bin"));
    fs::create_directories(temp_.file("fakebin"));
    writeExecutable(temp_.file("srv/bin/pelicor-agent"), kOldAgent);
    standInSystemctl("exit 0");

    // The lowercased test name, cut to 60 characters, is both the token's subject and the config's
    // id, so each test is a separate machine to the lab.
    std::string id = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : id)
      c = char(std::tolower(static_cast<unsigned char>(c)));
    auto token = lab_->Token("acme", id.substr(0, 60));
    ASSERT_TRUE(token) << token.error().text();
    // The state directory lives under temp_, so chown and existence checks in the tests act on it
    // directly.
    std::ofstream(config_) << "server: " << lab_->api_url() << "\nca: " << lab_->ca_url()
                           << "\ntenant: acme\nid: " << id.substr(0, 60) << "\ntoken: " << *token
                           << "\nbundleFile: " << temp_.file("root.pem")
                           << "\nstateDir: " << temp_.file("state")
                           << "\nipv4:\n    mode: static\n    address: 203.0.113.7\n";
  }

  // Overwrites the file, then sets mode 0755 so the shebang script can be executed. The chmod
  // result is not checked.
  static void writeExecutable(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), 0755);
  }

  // A systemctl that records its arguments, then runs `then`.
  void standInSystemctl(const std::string& then) {
    // Appends one line of arguments per call to systemctl.log. The log file exists only once
    // systemctl has been run, which is what the no-restart checks rely on.
    writeExecutable(
        temp_.file("fakebin/systemctl"),
        "#!/bin/sh\necho \"$@\" >> " + temp_.file("systemctl.log") + "\n" + then + "\n");
  }

  // Builds `program update --config config args...` and then prepends a wrapper. For example,
  // As::nobody gives `setpriv --reuid=65534 --regid=65534 --clear-groups -- program update ...`.
  labtest::ProcessResult update(std::vector<std::string> args, As as = As::root,
                                const std::string& program = "",
                                std::vector<std::string> env = {}) {
    args.insert(args.begin(),
                {program.empty() ? program_ : program, "update", "--config", config_});
    // Inside the wrapper, "sh" becomes $0 and temp_/srv becomes $1. kPrivateSrv binds $1 over
    // /srv/pelicor-agent, shifts it away and execs the remaining words, which are the program's
    // command line.
    if (as == As::root_with_private_srv) {
      args.insert(args.begin(), {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                 kPrivateSrv, "sh", temp_.file("srv")});
    } else if (as == As::nobody) {
      args.insert(args.begin(),
                  {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    // fakebin comes first, so the recording systemctl is found before any real one.
    std::string path = temp_.file("fakebin") + ":" + std::getenv("PATH");
    // Nine hours east of UTC, so a publish time of 23:30 UTC is printed as a date one day later.
    env.insert(env.end(), {"PATH=" + path, "TZ=JST-9"});
    auto result = labtest::RunProcess(args, 120s, env);
    // If the process cannot be run, the test is marked failed and gets exit status -1 with empty
    // output, so later expectations fail instead of reading a missing result.
    if (!result) {
      ADD_FAILURE() << result.error().text();
      return {-1, "", ""};
    }
    return *result;
  }

  // Serves a release of v2.0.0 signed with the test key, published at 23:30 UTC.
  void serveRelease(const std::string& version, const std::string& sha256 = "",
                    std::string_view platform_key = version::kPlatform) {
    // The body is always kNewAgent. A caller's sha256 replaces only the digest, so the size still
    // matches, which lets the digest test get a mismatch with equal sizes.
    std::string content = kNewAgent;
    // The artifact sits under platform_key, but its name is always the v2.0.0 file for this
    // platform, whatever version string is passed.
    nlohmann::json manifest = {
        {"version", version},
        {"channel", "stable"},
        {"publishedAt", "2026-09-06T23:30:00Z"},
        {"artifacts",
         {{std::string(platform_key),
           {{"agent",
             {{"name", labtest::PublishedAgentName("v2.0.0", version::kPlatform)},
              {"sha256", sha256.empty() ? labtest::Sha256Hex(content) : sha256},
              {"size", content.size()}}}}}}}};
    // Signed with the test key, which the test-key build accepts and the shipped build rejects.
    auto envelope = labtest::SignedEnvelope(labtest::TestReleaseKey(), manifest.dump());
    ASSERT_TRUE(envelope) << envelope.error().text();
    // Replaces the lab's own answer for the release endpoint with this envelope until another
    // Fault or ClearFaults call.
    ASSERT_TRUE(lab_->Fault("/v1/agent/release", {"--status", "200", "--body", *envelope}));
  }

  // "installed" padded to 13 columns, followed by the version found in SetUpTestSuite.
  std::string installed() const { return "installed    " + running_ + "\n"; }
  // The publish time 23:30 UTC, moved forward nine hours under TZ=JST-9, falls at 08:30 on the
  // following day, and that date is the one printed.
  static constexpr const char* kLatest = "latest       v2.0.0 (published 2026-09-07)\n";

  // Set once in SetUpTestSuite and read by every test.
  static std::string running_;
  // Declared before program_ and config_, because members are initialized in declaration order and
  // their initializers call temp_.file.
  testsupport::TempDir temp_;
  std::string program_ = temp_.file("pelicor-agent-test");
  std::string config_ = temp_.file("agent.yaml");
};

std::string UpdateCommandTest::running_;

// Checks as root, checks as the unprivileged user, has that user refused for installing, then
// installs as root inside a private mount namespace.
TEST_F(UpdateCommandTest, ChecksAsAnyUserAndInstallsAsRoot) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the private mount namespace and the other user";
  // The published date is the local one: 23:30 UTC is the next day nine hours east.
  const std::string available =
      installed() + kLatest + "status       UPDATE AVAILABLE (run without --check to install)\n";
  serveRelease("v2.0.0");
  // The first run as root makes the state directory, which the next step hands to the unprivileged
  // user.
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
  // Restores the signed release that the hang fault replaced.
  serveRelease("v2.0.0");

  auto applied = update({}, As::root_with_private_srv);
  EXPECT_EQ(applied.exit_status, 0) << applied.err;
  EXPECT_EQ(applied.out, installed() + kLatest +
                             "replaced     pelicor-agent\n"
                             "service      restarted on v2.0.0\n");
  EXPECT_EQ(ReadFile(temp_.file("srv/bin/pelicor-agent")), kNewAgent);
  // The previous program is kept under the .old name.
  EXPECT_EQ(ReadFile(temp_.file("srv/bin/pelicor-agent.old")), kOldAgent);
  EXPECT_FALSE(fs::exists(temp_.file("srv/bin/pelicor-agent.new")));
  EXPECT_EQ(ReadFile(temp_.file("systemctl.log")), "restart pelicor-agent\n");
  // The tmpfs named pelicor-test must not show up in this process's mount table.
  EXPECT_EQ(ReadFile("/proc/self/mountinfo").find("pelicor-test"), std::string::npos)
      << "the mounts stay in their namespace";
}

// The service account owns its configuration. Root running update or status on
// it reads and creates only what the account could: a token file of root's is
// never read (and so never sent to the authority the account named), and no
// state directory is made where the account may not make one.
TEST_F(UpdateCommandTest, RootActsOnTheAccountsConfigurationWithTheAccountsRights) {
  // Needs root both to own a secret file and to drop to uid 65534.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root and another user";
  // A root-only file named as tokenFile in a config owned by the account.
  const std::string secret = temp_.Write("secret", "olvtok_root-secret\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  // The account owns this directory and may create state in it. rootonly is root's with mode 0755,
  // so the account may not.
  fs::create_directories(temp_.file("account"));
  ASSERT_EQ(::chown(temp_.file("account").c_str(), kNobody, kNobody), 0);
  fs::create_directories(temp_.file("rootonly"));
  ASSERT_EQ(::chmod(temp_.file("rootonly").c_str(), 0755), 0);
  // Catches anything the program sends to the server or the CA its config names.
  LoopbackListener listener;

  struct Case {
    std::string state_dir;
    std::string err;  // a part of standard error
  };
  // In the account's directory the state dir can be made, so the run reaches the token file and
  // fails to open it. In rootonly the mkdir fails first.
  const Case cases[] = {
      {temp_.file("account/state"), "open " + secret + ": permission denied"},
      {temp_.file("rootonly/state"),
       "error: agent: state dir: mkdir " + temp_.file("rootonly/state") + ": permission denied\n"},
  };
  // Both commands run against both state-directory locations.
  for (const Case& c : cases) {
    for (const char* command : {"update", "status"}) {
      SCOPED_TRACE(c.state_dir + " " + command);
      std::ofstream(config_, std::ios::trunc)
          << "server: " << listener.url() << "\nca: " << listener.url()
          << "\ntenant: acme\nid: stolen\ntokenFile: " << secret << "\nstateDir: " << c.state_dir
          << "\nipv4:\n    mode: static\n    address: 203.0.113.7\n";
      // Hands the config to uid 65534, the account whose rights the program must use, while the
      // program itself runs as root.
      ASSERT_EQ(::chown(config_.c_str(), kNobody, kNobody), 0);
      auto run = labtest::RunProcess({program_, command, "--config", config_}, 60s);
      ASSERT_TRUE(run) << run.error().text();
      EXPECT_EQ(run->exit_status, 1);
      EXPECT_EQ(run->out, "");
      // Only part of standard error is matched.
      EXPECT_NE(run->err.find(c.err), std::string::npos) << run->err;
      // The secret's text must never reach the listener.
      EXPECT_EQ(listener.received().find("root-secret"), std::string::npos) << listener.received();
    }
  }
  // Root's runs did not create the directory the account could not create.
  EXPECT_FALSE(fs::exists(temp_.file("rootonly/state")));
  struct stat state {};
  // The account's runs made this directory, and its owner shows whose rights were used.
  ASSERT_EQ(::stat(temp_.file("account/state").c_str(), &state), 0);
  EXPECT_EQ(state.st_uid, kNobody) << "made by the account, not by root";
}

// A user who may read the executables directory may lock it, which blocks no
// update; the lock the updaters take is a file only root may open.
TEST_F(UpdateCommandTest, NoOtherUserCanHoldTheUpdateLock) {
  // Needs root to drop to uid 65534 and to make the private mount namespace.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root and another user";
  const std::string bin = temp_.file("srv/bin");
  std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  // The unprivileged user holds an exclusive flock on the bin directory itself for up to 400 s.
  auto held = labtest::BackgroundProcess::Start(
      joined(nobody, {"flock", "--no-fork", "-x", bin, "sleep", "400"}), temp_.file("flock.out"));
  ASSERT_TRUE(held) << held.error().text();
  // Waits until a non-blocking lock attempt by root fails, which shows the background lock is
  // held. It gives up after 100 tries about 100 ms apart, printing flock's output.
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 100) << ReadFile(temp_.file("flock.out"));
    auto probe = labtest::RunProcess({"flock", "-n", "-x", bin, "true"}, 10s);
    if (probe && probe->exit_status != 0)
      break;
    std::this_thread::sleep_for(100ms);
  }

  // The update must still go through while the directory is locked.
  serveRelease("v2.0.0");
  auto applied = update({}, As::root_with_private_srv);
  EXPECT_EQ(applied.exit_status, 0) << applied.err;
  EXPECT_EQ(applied.out, installed() + kLatest +
                             "replaced     pelicor-agent\n"
                             "service      restarted on v2.0.0\n");
  struct stat lock {};
  // lstat examines the lock path itself, not the target of a link.
  ASSERT_EQ(::lstat((bin + "/update.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_uid, 0u);
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
  // flock has to open the lock file, and uid 65534 cannot open a root file with mode 0600, so this
  // fails.
  auto taken =
      labtest::RunProcess(joined(nobody, {"flock", "-n", "-x", bin + "/update.lock", "true"}), 10s);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_NE(taken->exit_status, 0) << "the account cannot open the lock file";
}

// Each case leaves the old program in place, never calls systemctl and still exits 0.
TEST_F(UpdateCommandTest, ReportsWhyNothingIsInstalled) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the private mount namespace";
  // serve sets up the release answer, args are extra command words and out is the full expected
  // standard output.
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"no release",
       [&] {
         // A 404 with this body is reported as no release published.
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
  // Clearing the faults first makes every case start from the lab's published release, before its
  // own serve changes it.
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

// A digest of 64 'a' characters with the correct size. kNewAgent is 28 bytes, so the error reads
// "size 28, expected 28".
TEST_F(UpdateCommandTest, DigestMismatchLeavesTheInstalledProgram) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the private mount namespace";
  // Only the digest is wrong; the size still matches.
  serveRelease("v2.0.0", std::string(64, 'a'));
  auto run = update({}, As::root_with_private_srv);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, installed() + kLatest);
  EXPECT_EQ(run.err, "error: update failed: agent binary: artifact " +
                         labtest::PublishedAgentName("v2.0.0", version::kPlatform) +
                         " failed verification (size " +
                         std::to_string(std::string(kNewAgent).size()) + ", expected " +
                         std::to_string(std::string(kNewAgent).size()) + ")\n");
  EXPECT_EQ(ReadFile(temp_.file("srv/bin/pelicor-agent")), kOldAgent);
  // No temporary .new file is left behind, no .old file is made and no restart is attempted.
  EXPECT_FALSE(fs::exists(temp_.file("srv/bin/pelicor-agent.new")));
  EXPECT_FALSE(fs::exists(temp_.file("srv/bin/pelicor-agent.old")));
  EXPECT_FALSE(fs::exists(temp_.file("systemctl.log")));
}

// The lab's release carries a build for each platform; the program installs the
// one for the machine it was built for.
TEST_F(UpdateCommandTest, InstallsTheBuildForItsOwnPlatform) {
  // Needs root for the private mount namespace.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the private mount namespace";
  // With no serveRelease call, the lab's own release with both platforms' builds is what gets
  // served.
  auto run = update({}, As::root_with_private_srv);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.out.find("replaced     pelicor-agent\n"), std::string::npos) << run.out;
  // Must be kNewAgent, not kOtherPlatformAgent.
  EXPECT_EQ(ReadFile(temp_.file("srv/bin/pelicor-agent")), kNewAgent)
      << "the build for " << version::kPlatform;
  EXPECT_EQ(ReadFile(temp_.file("srv/bin/pelicor-agent.old")), kOldAgent);
}

// Needs root for the private mount namespace.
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
  // The replacement stays in place even though the restart failed.
  EXPECT_EQ(ReadFile(temp_.file("srv/bin/pelicor-agent")), kNewAgent);
}

// The new program is in place once the rename is done: a directory that cannot
// be flushed afterwards is reported, not taken for a failed update, and a later
// run does not make the previous-version file a second name of the new program.
TEST_F(UpdateCommandTest, AnUnflushedDirectoryAfterTheSwapIsReportedAsDone) {
  // Needs root for the private mount namespace.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the private mount namespace";
  // Skipped when the fault library cannot be preloaded.
  if (!labtest::kFaultShimUsable)
    GTEST_SKIP() << "the fault library is not preloaded into sanitized programs";
  serveRelease("v2.0.0");
  // The fault environment makes the first fsync under /srv/pelicor-agent/bin fail with EIO, which
  // the expected warning reports as the directory sync failing.
  auto run = update(
      {}, As::root_with_private_srv, "",
      labtest::FaultShimEnv({"PELICOR_FAULT_PATH=/srv/pelicor-agent/bin", "PELICOR_FAULT_OP=fsync",
                             "PELICOR_FAULT_AT=1", "PELICOR_FAULT_DO=EIO"}));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, installed() + kLatest +
                         "replaced     pelicor-agent\n"
                         "service      restarted on v2.0.0\n");
  EXPECT_NE(run.err.find("level=WARN msg=\"new program in place, but its directory could not be "
                         "flushed\" path=/srv/pelicor-agent/bin/pelicor-agent err=\"sync "
                         "/srv/pelicor-agent/bin: input/output error\""),
            std::string::npos)
      << run.err;
  EXPECT_EQ(ReadFile(temp_.file("systemctl.log")), "restart pelicor-agent\n");

  // A second run without the fault installs again. The .old file must still hold the original
  // program, not the new one.
  auto again = update({}, As::root_with_private_srv);
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(ReadFile(temp_.file("srv/bin/pelicor-agent")), kNewAgent);
  EXPECT_EQ(ReadFile(temp_.file("srv/bin/pelicor-agent.old")), kOldAgent);
}

// The 503 status and the error text from the body both show up in the message.
TEST_F(UpdateCommandTest, FailedCheckIsNamed) {
  // Runs as the current user with no wrapper, so this test needs no root.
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
  // Needs root for the private mount namespace.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the private mount namespace";
  // Puts the service's updater in apply mode.
  std::ofstream(config_, std::ios::app) << "autoUpdate: apply\n";
  auto start = std::chrono::steady_clock::now();
  // The 240 s timeout leaves room over the latest first check at 179 s.
  auto run = labtest::RunProcess(
      {"unshare", "--mount", "--propagation", "private", "sh", "-c", kPrivateSrv, "sh",
       temp_.file("srv"), program_, "run", "--config", config_},
      240s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run) << run.error().text();
  // After applying the update the service exits with status 3, and the test expects that.
  EXPECT_EQ(run->exit_status, 3) << run->err;
  EXPECT_GE(took, 120s);
  EXPECT_LT(took, 200s) << "the first check comes 120 to 179 s after the start";

  EXPECT_EQ(ReadFile(temp_.file("srv/bin/pelicor-agent")), kNewAgent);
  EXPECT_EQ(ReadFile(temp_.file("srv/bin/pelicor-agent.old")), kOldAgent);
  // Parsed without exceptions, so a missing or broken file shows up as a failed is_object check.
  auto status = nlohmann::json::parse(ReadFile(temp_.file("status/status.json")), nullptr, false);
  ASSERT_TRUE(status.is_object()) << ReadFile(temp_.file("status/status.json"));
  // The service exits straight after applying, without the stop steps, so running is still true.
  EXPECT_EQ(status["running"], true) << "the process ends without the stop steps";
  nlohmann::json& update = status["update"];
  EXPECT_EQ(update["state"], "applied");
  EXPECT_EQ(update["latest"], "v2.0.0");
  EXPECT_EQ(update["available"], true);
  EXPECT_TRUE(update.contains("appliedAt")) << update.dump();
  EXPECT_TRUE(update.contains("checkedAt")) << update.dump();
  EXPECT_FALSE(update.contains("error")) << update.dump();

  // The log line gives the version it is replacing and the one it is installing.
  EXPECT_NE(run->err.find(" level=INFO msg=\"applying update\" from=" + running_ + " to=v2.0.0\n"),
            std::string::npos)
      << run->err;
  EXPECT_NE(run->err.find(" level=INFO msg=\"update applied; restarting\" files=[pelicor-agent]\n"),
            std::string::npos)
      << run->err;
  // No stop sequence ran.
  EXPECT_EQ(run->err.find("agent stopping"), std::string::npos) << run->err;
  // The tmpfs named pelicor-test must not show up in this process's mount table.
  EXPECT_EQ(ReadFile("/proc/self/mountinfo").find("pelicor-test"), std::string::npos);
}

// Runs the shipped build against the release signed with the test key.
TEST_F(UpdateCommandTest, ShippedProgramTrustsNoTestKey) {
  serveRelease("v2.0.0");
  // BinDir()/pelicor-agent is used instead of the test-key copy.
  auto run = update({"--check"}, As::root, labtest::BinDir() + "/pelicor-agent");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "error: update check failed: release: manifest signature is not from a trusted "
            "release key\n");
}

}  // namespace
