// The release check and the replacement of installed executables, against the lab.
// Longer than most test files: each way a replacement can fail (verification,
// locking, links, read-only mounts, a kill at every step, download limits) needs
// its own scene, and they share one fixture and one lab.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "agent/agent_test_peer.h"
#include "base/files.h"
#include "release/builtin_keys.h"
#include "support/lab_process.h"
#include "support/release_signer.h"
#include "support/shared_lab.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ReadFile;

// The content each installDir gives pelicor-agent; checks compare files with it to tell whether
// the old program stayed in place or became the previous-version file.
constexpr const char* kOldAgent = "#!/bin/sh\necho old\n";

// A logger with no sinks: warnings such as an unflushed directory are dropped.
std::shared_ptr<base::Logger> quietLogger() {
  return std::make_shared<base::Logger>(std::vector<base::Logger::Sink>{});
}

// The outcome of work done in a child process: how it ended and what it reported.
struct ChildOutcome {
  // A child that exited normally leaves this at 0; a killed one leaves exit_code at -1.
  int signal = 0;      // the signal that ended it, or 0
  int exit_code = -1;  // its exit code when it exited
  std::string report;
};

// Runs `work` in a forked child, which may change its own mount namespace or
// user, or be killed on the way, without touching this process.
ChildOutcome inChild(const std::function<std::string()>& work) {
  // The parent closes its write end before reading, so the read loop sees end of file once the
  // child's end closes, by exit or by kill. If the pipe cannot be made, the default outcome (no
  // signal, exit code -1, empty report) comes back.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // _exit skips the exit handlers and destructors of the test objects the child copied with
    // fork. A child killed before this write leaves the report empty, which the kill test prints
    // on failure.
    std::string report = work();
    (void)base::WriteAll(fds[1], report, "report");
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildOutcome outcome;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    outcome.report.append(buffer, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // At most one of these holds: a child either exited or was ended by a signal.
  if (WIFSIGNALED(status))
    outcome.signal = WTERMSIG(status);
  if (WIFEXITED(status))
    outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

// The stream is a temporary, so the file is written and closed before chmod makes it executable.
void writeExecutable(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), 0755);
}

class UpdateTest : public labtest::SharedLabTest {
 protected:
  // The lab starts once for the whole suite, and its release public key is parsed once into
  // lab_keys_ for every test's settings.
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(StartSharedLab());
    auto keys = release::ParsePublicKeysPEM(ReadFile(lab_->release_public_key_pem()));
    ASSERT_TRUE(keys) << keys.error().text();
    lab_keys_ = *keys;
  }

  // A configuration for a new agent `id`, enrolled once by `enrolled`.
  Config& labConfig(const std::string& id) {
    // emplace_back into a std::list never moves earlier elements, so the reference returned here
    // stays valid while later configs are added.
    Config& config = configs_.emplace_back();
    config.Server = lab_->api_url();
    config.CA = lab_->ca_url();
    config.Tenant = "acme";
    config.ID = id;
    // An empty token when the lab issues none, so the enrollment itself reports the failure.
    config.Token = lab_->Token("acme", id).value_or("");
    config.BundleFile = lab_->root_pem();
    // A state directory per id keeps agents built from different configs from sharing state.
    config.StateDir = temp_.file("state-" + id);
    config.IPv4.Mode = "static";
    config.IPv4.Address = "203.0.113.7";
    config.IPv6.Mode = "off";
    return config;
  }

  // Trusts the lab's release key and runs as `running`.
  static ReleaseSettings labRelease(std::string running = "v1.2.0") {
    // Fields not named here keep ReleaseSettings' defaults: the 300s download limit, the 30s stall
    // limit and no replace-point callback.
    return {.keys = lab_keys_, .running_version = std::move(running)};
  }

  // A built agent, by default one that trusts the lab's release key and runs as v1.2.0.
  static std::unique_ptr<Agent> build(const Config& config,
                                      ReleaseSettings release = labRelease()) {
    auto built = Agent::New(config, quietLogger(), std::move(release));
    if (!built)
      return nullptr;
    return std::move(*built);
  }

  // EXPECT rather than ASSERT, since a fatal assertion cannot return a value; callers assert on
  // the returned pointer.
  std::unique_ptr<Agent> enrolled(const std::string& id) {
    std::unique_ptr<Agent> agent = build(labConfig(id));
    EXPECT_TRUE(agent);
    if (!agent)
      return nullptr;
    auto certificate = agent->Enroll(ctx_);
    EXPECT_TRUE(certificate) << certificate.error().text();
    return agent;
  }

  // Publishes a release through the lab; the agent artifact as the manifest names it.
  release::Artifact publish(const std::string& version, const std::string& agent,
                            const std::string& tray = "") {
    std::vector<std::string> args = {"publish",
                                     lab_->dir(),
                                     "--version",
                                     version,
                                     labtest::PublishAgentFlag(version::kPlatform),
                                     temp_.Write("agent-" + version, agent)};
    if (!tray.empty()) {
      args.insert(args.end(), {labtest::PublishTrayFlag(version::kPlatform),
                               temp_.Write("tray-" + version, tray)});
    }
    auto published = lab_->Run(args);
    EXPECT_TRUE(published) << published.error().text();
    // Name, digest and size are computed here from the bytes handed to the lab, so a test compares
    // against exactly what it published.
    return {labtest::PublishedAgentName(version, version::kPlatform), labtest::Sha256Hex(agent),
            std::int64_t(agent.size())};
  }

  // Makes the lab answer the release check with this manifest, signed by `key_file`.
  void serveManifest(const std::string& manifest, const std::string& key_file = "") {
    // An ASSERT in this void helper ends only the helper; the test then fails on its own checks.
    // The fault makes the release endpoint answer 200 with the signed envelope.
    auto envelope = labtest::SignedEnvelope(
        key_file.empty() ? lab_->dir() + "/release.key" : key_file, manifest);
    ASSERT_TRUE(envelope) << envelope.error().text();
    ASSERT_TRUE(lab_->Fault("/v1/agent/release", {"--status", "200", "--body", *envelope}));
  }

  // An install directory holding `pelicor-agent` and, when given, a previous `.old`.
  std::string installDir(const std::string& name, const std::string& old_old = "") {
    std::string dir = temp_.file(name);
    fs::create_directories(dir);
    writeExecutable(dir + "/pelicor-agent", kOldAgent);
    if (!old_old.empty())
      writeExecutable(dir + "/pelicor-agent.old", old_old);
    return dir;
  }

  // Filled once in SetUpTestSuite; tests only read it.
  static std::vector<release::PublicKey> lab_keys_;
  testsupport::TempDir temp_;
  std::list<Config> configs_;  // stable, so that tests may hold a reference to theirs
  base::Context ctx_ = base::Context::Background().WithTimeout(120s);
};

std::vector<release::PublicKey> UpdateTest::lab_keys_;

TEST_F(UpdateTest, CheckUpdateOutcomes) {
  // The agent is enrolled once from this config; each case then builds a fresh agent from the same
  // config with its own running version.
  Config& config = labConfig("checker");
  ASSERT_TRUE(build(config)->Enroll(ctx_));
  // A key the lab never trusted, so a manifest it signs must be refused.
  std::string stranger_key = temp_.file("stranger.key");
  ASSERT_EQ(labtest::RunProcess(
                {"openssl", "genpkey", "-algorithm", "ed25519", "-out", stranger_key}, 30s)
                ->exit_status,
            0);
  // Cases are written positionally, so the cases below depend on this member order; a case that
  // stops early keeps the later defaults.
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string running = "v1.2.0";
    std::string latest;  // empty: no manifest
    bool platform = false;
    bool newer = false;
    std::string error = "";
  };
  const Case cases[] = {
      {"no release published",
       [&] {
         ASSERT_TRUE(lab_->Fault("/v1/agent/release", {"--status", "404", "--body",
                                                       R"({"error":"no release published"})"}));
       },
       "v1.2.0", ""},
      {"a server error that mentions 404",
       [&] {
         ASSERT_TRUE(lab_->Fault("/v1/agent/release",
                                 {"--status", "500", "--body", R"({"error":"mirror 404 down"})"}));
       },
       "v1.2.0", "", false, false,
       "agent: GET /v1/agent/release: 500 Internal Server Error: mirror 404 down"},
      {"another platform only",
       [&] { serveManifest(labtest::PlaceholderManifest("v9.0.0", labtest::kOtherPlatform)); },
       "v1.2.0", "v9.0.0"},
      {"development build",
       [&] { serveManifest(labtest::PlaceholderManifest("v1.3.0", version::kPlatform)); }, "dev",
       "v1.3.0", true},
      {"same version",
       [&] { serveManifest(labtest::PlaceholderManifest("v1.2.0", version::kPlatform)); }, "v1.2.0",
       "v1.2.0", true},
      {"patch newer",
       [&] { serveManifest(labtest::PlaceholderManifest("v1.2.1", version::kPlatform)); }, "v1.2.0",
       "v1.2.1", true, true},
      {"minor newer by number, not text",
       [&] { serveManifest(labtest::PlaceholderManifest("v1.10.0", version::kPlatform)); },
       "v1.2.0", "v1.10.0", true, true},
      {"older", [&] { serveManifest(labtest::PlaceholderManifest("v1.1.9", version::kPlatform)); },
       "v1.2.0", "v1.1.9", true},
      {"published by the lab", [&] { publish("v1.4.0", "agent 1.4.0"); }, "v1.2.0", "v1.4.0", true,
       true},
      {"signed by an untrusted key",
       [&] {
         serveManifest(labtest::PlaceholderManifest("v1.3.0", version::kPlatform), stranger_key);
       },
       "v1.2.0", "", false, false, "release: manifest signature is not from a trusted release key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults from the previous case are cleared first, so each case is answered only by what its
    // own serve set.
    ASSERT_TRUE(lab_->ClearFaults());
    c.serve();
    std::unique_ptr<Agent> agent = build(config, labRelease(c.running));
    ASSERT_TRUE(agent->Enroll(ctx_));
    auto check = agent->CheckUpdate(ctx_);
    // An empty string on both sides means the check succeeded; any other text must match exactly
    // before the fields are read.
    ASSERT_EQ(check ? "" : check.error().text(), c.error);
    if (!check)
      continue;
    EXPECT_EQ(check->manifest ? check->manifest->Version : "", c.latest);
    EXPECT_EQ(check->platform.has_value(), c.platform);
    EXPECT_EQ(check->newer, c.newer);
  }
}

TEST_F(UpdateTest, BuiltInKeysAreTheProductionKeyAndDoNotTrustTheLab) {
  // No release settings: the agent trusts the built-in keys and its own build version.
  auto built = Agent::New(labConfig("production"), quietLogger());
  ASSERT_TRUE(built) << built.error().text();
  Agent& agent = **built;
  ASSERT_TRUE(agent.Enroll(ctx_));
  auto keys = AgentTestPeer::installer(agent).Keys();
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(*keys, *release::ParsePublicKeysPEM(release::builtinKeysPEM));

  // The lab signs with its own key, which the built-in keys do not include, so the check fails on
  // the signature.
  publish("v1.5.0", "agent 1.5.0");
  auto check = agent.CheckUpdate(ctx_);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().text(), "release: manifest signature is not from a trusted release key");
}

TEST_F(UpdateTest, DownloadAcceptsOnlyTheExactArtifact) {
  std::unique_ptr<Agent> agent = enrolled("downloader");
  ASSERT_TRUE(agent);
  const std::string content = "#!/bin/sh\necho 2.0.0\n";
  release::Artifact published = publish("v2.0.0", content);
  const std::string download_path = "/v1/agent/download/" + published.Name;
  const std::int64_t n = published.Size;
  // A copy of the published artifact with only its signed size changed; the body served stays n
  // bytes.
  auto sized = [&](std::int64_t size) {
    release::Artifact artifact = published;
    artifact.Size = size;
    return artifact;
  };
  // An upper-case digest is accepted because both the expected and the computed digest are
  // lowercased before they are compared.
  release::Artifact upper = published;
  std::ranges::transform(upper.SHA256, upper.SHA256.begin(), ::toupper);
  release::Artifact wrong_digest = published;
  // Switching the first digit between '0' and '1' always gives a digest that differs from the
  // published one.
  wrong_digest.SHA256[0] = wrong_digest.SHA256[0] == '0' ? '1' : '0';
  // Every mismatch reports size n, since the body served is always the published content; only the
  // expected size differs between cases.
  const std::string mismatch = "agent binary: artifact " + published.Name +
                               " failed verification (size " + std::to_string(n);
  struct Case {
    std::string name;
    release::Artifact artifact;
    std::vector<std::string> fault;  // on the download path
    std::string error;               // empty: installed
  };
  // "One byte short": the manifest claims n + 1 and the body ends at n. "One byte long": the
  // manifest claims n - 1, the body limit is one byte past that, n, so all n bytes are read and n
  // is reported against n - 1.
  const Case cases[] = {
      {"exact", published, {}, ""},
      {"digest in upper case", upper, {}, ""},
      {"body one byte short",
       sized(n + 1),
       {},
       mismatch + ", expected " + std::to_string(n + 1) + ")"},
      {"body one byte long",
       sized(n - 1),
       {},
       mismatch + ", expected " + std::to_string(n - 1) + ")"},
      {"other digest", wrong_digest, {}, mismatch + ", expected " + std::to_string(n) + ")"},
      {"partial content",
       published,
       {"--status", "206", "--body", content},
       "agent binary: download " + published.Name + ": 206 Partial Content"},
      {"not modified",
       published,
       {"--status", "304"},
       "agent binary: download " + published.Name + ": 304 Not Modified"},
      {"not found",
       published,
       {"--status", "404", "--body", R"({"error":"gone"})"},
       "agent binary: download " + published.Name + ": 404 Not Found"},
  };
  // Each case gets its own install directory, so a case never starts from what an earlier one
  // left.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(lab_->ClearFaults());
    if (!c.fault.empty()) {
      ASSERT_TRUE(lab_->Fault(download_path, c.fault));
    }
    // The previous-version file starts as "older\n": it still reads so after a failure, showing
    // nothing was kept, and becomes the old agent after a success.
    std::string dir = installDir("bin-" + std::to_string(round++), "older\n");
    auto replaced = agent->ApplyUpdate(ctx_, {c.artifact, std::nullopt}, dir);
    EXPECT_EQ(replaced ? "" : replaced.error().text(), c.error);
    // A refused download removes its .new file, and a success renames it over pelicor-agent.
    EXPECT_FALSE(fs::exists(dir + "/pelicor-agent.new"));
    EXPECT_EQ(ReadFile(dir + "/pelicor-agent"), c.error.empty() ? content : kOldAgent);
    EXPECT_EQ(ReadFile(dir + "/pelicor-agent.old"), c.error.empty() ? kOldAgent : "older\n");
  }
}

TEST_F(UpdateTest, ReplacementKeepsThePreviousFileAndTheTrayOnlyWhereInstalled) {
  std::unique_ptr<Agent> agent = enrolled("replacer");
  ASSERT_TRUE(agent);
  release::Artifact first = publish("v3.0.0", "agent 3.0.0\n");
  release::Platform platform{first, std::nullopt};

  // A first installation has nothing to keep. The service account runs what root
  // installed, whatever umask root had.
  std::string dir = temp_.file("fresh");
  fs::create_directories(dir);
  // Under umask 027 a newly created file would not be readable by others; the installer sets 0755
  // on the file itself, so the mode checked below holds whatever umask root has. The umask is
  // restored at once for the rest of the test.
  mode_t saved_umask = ::umask(027);
  auto replaced = agent->ApplyUpdate(ctx_, platform, dir);
  ::umask(saved_umask);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(*replaced, std::vector<std::string>{"pelicor-agent"});
  EXPECT_EQ(ReadFile(dir + "/pelicor-agent"), "agent 3.0.0\n");
  // No program was installed, so there is nothing to keep and no .old is made.
  EXPECT_FALSE(fs::exists(dir + "/pelicor-agent.old"));
  EXPECT_EQ(fs::status(dir + "/pelicor-agent").permissions() & fs::perms::all, fs::perms(0755));
  UpdateStatus status = AgentTestPeer::status(*agent).Snapshot().Update;
  EXPECT_FALSE(status.AppliedAt.IsZero());
  // No tray file was replaced, so the tray time stays unset.
  EXPECT_TRUE(status.TrayUpdatedAt.IsZero());

  // The tray artifact is ignored where no tray program is installed ...
  release::Artifact second = publish("v3.1.0", "agent 3.1.0\n", "tray 3.1.0\n");
  std::string tray_name = labtest::PublishedTrayName("v3.1.0", version::kPlatform);
  // 11 is the length of "tray 3.1.0\n".
  platform = {second, release::Artifact{tray_name, labtest::Sha256Hex("tray 3.1.0\n"), 11}};
  // No pelicor-tray.exe exists in dir, so the tray artifact is skipped and only the agent is
  // replaced.
  replaced = agent->ApplyUpdate(ctx_, platform, dir);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(*replaced, std::vector<std::string>{"pelicor-agent"});
  EXPECT_EQ(ReadFile(dir + "/pelicor-agent.old"), "agent 3.0.0\n");
  EXPECT_FALSE(fs::exists(dir + "/pelicor-tray.exe"));
  EXPECT_TRUE(AgentTestPeer::status(*agent).Snapshot().Update.TrayUpdatedAt.IsZero());

  // ... and replaced where it is.
  writeExecutable(dir + "/pelicor-tray.exe", "tray 3.0.0\n");
  // pelicor-agent already holds the 3.1.0 artifact, so only the tray is replaced; the agent is
  // still named in the result because the list always starts with it.
  replaced = agent->ApplyUpdate(ctx_, platform, dir);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(*replaced, (std::vector<std::string>{"pelicor-agent", "pelicor-tray.exe"}));
  EXPECT_EQ(ReadFile(dir + "/pelicor-tray.exe"), "tray 3.1.0\n");
  EXPECT_EQ(ReadFile(dir + "/pelicor-tray.exe.old"), "tray 3.0.0\n");
  // The agent held this release already: left alone, it keeps its previous version.
  EXPECT_EQ(ReadFile(dir + "/pelicor-agent"), "agent 3.1.0\n");
  EXPECT_EQ(ReadFile(dir + "/pelicor-agent.old"), "agent 3.0.0\n");
  EXPECT_FALSE(AgentTestPeer::status(*agent).Snapshot().Update.TrayUpdatedAt.IsZero());

  // A failed tray replacement comes after the agent's.
  platform.Tray->Size += 1;
  replaced = agent->ApplyUpdate(ctx_, platform, dir);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text(), std::string("tray binary: artifact ") + tray_name +
                                         " failed verification (size 11, expected 12)");
  EXPECT_EQ(ReadFile(dir + "/pelicor-tray.exe"), "tray 3.1.0\n");

  EXPECT_EQ(agent->ApplyUpdate(ctx_, platform, "").error().text(),
            "agent: install directory unknown");
  // Without the directory the lock file cannot be opened, and nothing else is tried.
  EXPECT_EQ(agent->ApplyUpdate(ctx_, platform, temp_.file("missing")).error().text(),
            "agent: lock install directory: open " + temp_.file("missing") +
                "/update.lock: no such file or directory");
  std::string blocked = installDir("blocked");
  // A directory with content at the .old path stays after the earlier removal. The link to it then
  // fails, and the fallback copy's exclusive open reports that the file exists.
  fs::create_directories(blocked + "/pelicor-agent.old/inside");
  EXPECT_EQ(
      agent->ApplyUpdate(ctx_, {second, std::nullopt}, blocked).error().text(),
      "agent binary: move current aside: open " + blocked + "/pelicor-agent.old: file exists");
  EXPECT_EQ(ReadFile(blocked + "/pelicor-agent"), kOldAgent);
  EXPECT_FALSE(fs::exists(blocked + "/pelicor-agent.new"));
}

TEST_F(UpdateTest, OneReplacementAtATimePerInstallDirectory) {
  std::unique_ptr<Agent> agent = enrolled("locker");
  ASSERT_TRUE(agent);
  release::Platform platform{publish("v4.0.0", "agent 4.0.0\n"), std::nullopt};
  std::string dir = installDir("locked");

  // Any user may open the directory itself and lock it: that blocks nothing.
  base::Result<base::UniqueFd> directory = base::Open(dir, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(directory) << directory.error().text();
  ASSERT_TRUE(base::Lock(directory->get(), base::LockKind::exclusive, dir));
  auto unblocked = agent->ApplyUpdate(base::Context::Background().WithTimeout(20s), platform, dir);
  ASSERT_TRUE(unblocked) << unblocked.error().text();
  // The lock file the update made is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(dir + "/update.lock").permissions() & fs::perms::all, fs::perms(0600));
  // The old content is put back so that a later update has something to replace; the file
  // otherwise still holds the 4.0.0 artifact and would be left alone.
  writeExecutable(dir + "/pelicor-agent", kOldAgent);

  // The lock file, which only its owner may open, is what another updater holds.
  base::UniqueFd held = base::Open(dir + "/update.lock", O_RDWR).value_or(base::UniqueFd());
  ASSERT_TRUE(base::Lock(held.get(), base::LockKind::exclusive, "update.lock"));
  // With the lock held, the update waits until its 400ms deadline and fails without touching the
  // installed file.
  auto waited = agent->ApplyUpdate(base::Context::Background().WithTimeout(400ms), platform, dir);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(),
            "agent: lock install directory: waiting for another update: context deadline "
            "exceeded");
  EXPECT_EQ(ReadFile(dir + "/pelicor-agent"), kOldAgent);

  // Reset closes the descriptor after 300ms, and with it the lock; the update below must wait at
  // least that long, then succeed.
  std::thread release_soon([&] {
    std::this_thread::sleep_for(300ms);
    held.Reset();
  });
  auto start = std::chrono::steady_clock::now();
  auto replaced = agent->ApplyUpdate(ctx_, platform, dir);
  release_soon.join();
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(ReadFile(dir + "/pelicor-agent"), "agent 4.0.0\n");
}

// Two updaters that checked at different times: the one that waited for the
// lock installs nothing older than what the other installed meanwhile, unless
// the installed file was since replaced by other means.
TEST_F(UpdateTest, AnUpdaterThatWaitedInstallsNothingOlder) {
  std::unique_ptr<Agent> agent = enrolled("racer");
  ASSERT_TRUE(agent);
  std::string dir = installDir("raced");
  release::Platform newer{publish("v6.1.0", "agent 6.1.0\n"), std::nullopt};
  // Passing the version lets the update record what it installed under the lock.
  auto first = agent->ApplyUpdate(ctx_, newer, dir, "v6.1.0");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, std::vector<std::string>{"pelicor-agent"});

  release::Platform older{publish("v6.0.0", "agent 6.0.0\n"), std::nullopt};
  // The offered bytes are 6.0.0 in both rounds; only the version argument differs. Neither v6.0.0
  // nor v6.1.0 is newer than the recorded v6.1.0, so nothing is installed and the list is empty.
  for (const char* version : {"v6.0.0", "v6.1.0"}) {
    auto late = agent->ApplyUpdate(ctx_, older, dir, version);
    ASSERT_TRUE(late) << late.error().text();
    EXPECT_EQ(*late, std::vector<std::string>{}) << version;
    EXPECT_EQ(ReadFile(dir + "/pelicor-agent"), "agent 6.1.0\n");
  }

  // An administrator put another program in place: the record no longer holds.
  writeExecutable(dir + "/pelicor-agent.tmp", kOldAgent);
  // A rename puts another file at the path; the update below shows the recorded version is no
  // longer applied once that happens.
  ASSERT_TRUE(base::Rename(dir + "/pelicor-agent.tmp", dir + "/pelicor-agent"));
  auto again = agent->ApplyUpdate(ctx_, older, dir, "v6.0.0");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, std::vector<std::string>{"pelicor-agent"});
  EXPECT_EQ(ReadFile(dir + "/pelicor-agent"), "agent 6.0.0\n");
}

// The lock file is never reached through a link, nor taken from another user.
TEST_F(UpdateTest, LockFileMustBeTheUpdatersOwn) {
  std::unique_ptr<Agent> agent = enrolled("lockfile");
  ASSERT_TRUE(agent);
  release::Platform platform{publish("v6.2.0", "agent 6.2.0\n"), std::nullopt};
  std::string dir = installDir("linked");
  std::string elsewhere = temp_.Write("elsewhere", "not a lock\n");
  // The lock file's path is a symbolic link to a file outside the install directory.
  fs::create_symlink(elsewhere, dir + "/update.lock");
  auto linked = agent->ApplyUpdate(ctx_, platform, dir);
  ASSERT_FALSE(linked);
  // The open fails on the link rather than following it, so the target keeps its content below.
  EXPECT_EQ(linked.error().text(), "agent: lock install directory: open " + dir +
                                       "/update.lock: too many levels of symbolic links");
  EXPECT_EQ(ReadFile(elsewhere), "not a lock\n");
  EXPECT_EQ(ReadFile(dir + "/pelicor-agent"), kOldAgent);

  // Changing a file's owner needs root; without it the rest of the test is left out.
  if (::geteuid() != 0)
    return;
  fs::remove(dir + "/update.lock");
  temp_.Write("linked/update.lock", "");
  ASSERT_EQ(::chown((dir + "/update.lock").c_str(), 65534, 65534), 0);
  auto foreign = agent->ApplyUpdate(ctx_, platform, dir);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "agent: lock install directory: " + dir +
                                        "/update.lock is not a file of the updater's own");
}

TEST_F(UpdateTest, UnwritableDirectoryLeavesTheInstalledFile) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for a private mount namespace";
  Config& config = labConfig("readonly");
  ASSERT_TRUE(build(config)->Enroll(ctx_));
  release::Platform platform{publish("v4.1.0", "agent 4.1.0\n"), std::nullopt};
  std::string dir = installDir("readonly");

  // In the child, a new mount namespace whose mounts are made private keeps the read-only bind of
  // dir from reaching the parent or the host. Binding dir onto itself and remounting it read-only
  // blocks writes even for root.
  ChildOutcome child = inChild([&]() -> std::string {
    // Root writes anywhere, except on a read-only mount of the directory.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return "mount: " + base::ErrnoText(errno);
    }
    // The agent is built after the mount, inside the child, and reports its failure as the child's
    // text.
    std::unique_ptr<Agent> agent = build(config);
    if (!agent->Enroll(ctx_))
      return "enroll failed";
    auto replaced = agent->ApplyUpdate(ctx_, platform, dir);
    return replaced ? "replaced" : replaced.error().text();
  });
  EXPECT_EQ(child.exit_code, 0);
  // Opening the lock file is the first write, so the read-only mount stops the update there.
  EXPECT_EQ(child.report,
            "agent: lock install directory: open " + dir + "/update.lock: read-only file system");
  EXPECT_EQ(ReadFile(dir + "/pelicor-agent"), kOldAgent);
  EXPECT_FALSE(fs::exists(dir + "/pelicor-agent.new"));
}

// Killed at any step of a replacement, the installed path holds a whole
// executable that runs: the old one or the new one.
TEST_F(UpdateTest, InstalledFileSurvivesAKillAtEveryStep) {
  Config& config = labConfig("crash");
  ASSERT_TRUE(build(config)->Enroll(ctx_));
  // Big enough to arrive in many pieces; a cut-off copy would lose the last line.
  std::string padding;
  for (int line = 0; line < 20000; ++line)
    padding += "# padding line " + std::to_string(line) + " of a larger executable\n";
  // The two programs differ only in their last line, so a file cut short anywhere prints neither
  // word.
  const std::string old_agent = "#!/bin/sh\n" + padding + "echo old\n";
  const std::string new_agent = "#!/bin/sh\n" + padding + "echo new\n";
  release::Platform platform{publish("v5.0.0", new_agent), std::nullopt};

  struct Case {
    std::string point;
    std::string runs;  // what the installed file prints afterwards
  };
  // A kill before the rename leaves the old program at the path; a kill after it leaves the new
  // one.
  const Case cases[] = {
      {"downloading", "old\n"}, {"downloaded", "old\n"}, {"kept", "old\n"}, {"replaced", "new\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    std::string dir = temp_.file("crash-" + c.point);
    fs::create_directories(dir);
    writeExecutable(dir + "/pelicor-agent", old_agent);

    ChildOutcome child = inChild([&]() -> std::string {
      ReleaseSettings release = labRelease();
      // SIGKILL cannot be caught, so the child dies at that step with no cleanup, leaving the
      // files as a crash would.
      release.on_replace_point = [&](std::string_view point) {
        if (point == c.point)
          ::raise(SIGKILL);
      };
      std::unique_ptr<Agent> agent = build(config, std::move(release));
      if (!agent->Enroll(ctx_))
        return "enroll failed";
      auto replaced = agent->ApplyUpdate(ctx_, platform, dir);
      return replaced ? "not killed" : replaced.error().text();
    });
    // Dying by SIGKILL shows the named step was reached; a child that finished reports its result
    // instead.
    ASSERT_EQ(child.signal, SIGKILL) << child.report;

    auto ran = labtest::RunProcess({dir + "/pelicor-agent"}, 30s);
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->exit_status, 0);
    EXPECT_EQ(ran->out, c.runs);

    // The next replacement starts over from whatever the kill left behind.
    std::unique_ptr<Agent> agent = build(config);
    ASSERT_TRUE(agent->Enroll(ctx_));
    auto replaced = agent->ApplyUpdate(ctx_, platform, dir);
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_EQ(ReadFile(dir + "/pelicor-agent"), new_agent);
    EXPECT_FALSE(fs::exists(dir + "/pelicor-agent.new"));
  }
}

// Where a hard link is refused (here: the kernel's protection of files the
// process does not own), the previous file is kept as a copy.
TEST_F(UpdateTest, PreviousFileIsCopiedWhereItCannotBeLinked) {
  if (::geteuid() != 0 || ReadFile("/proc/sys/fs/protected_hardlinks") != "1\n")
    GTEST_SKIP() << "needs root and fs.protected_hardlinks=1";
  Config& config = labConfig("copier");
  ASSERT_TRUE(build(config)->Enroll(ctx_));
  release::Platform platform{publish("v5.1.0", "agent 5.1.0\n"), std::nullopt};
  std::string dir = installDir("copy");
  constexpr uid_t kNobody = 65534;
  // The directory is given to the unprivileged user, so that user can create files in it, while
  // pelicor-agent stays root's and readable but not writable by others. With protected hardlinks
  // on, the kernel refuses that user a link to such a file.
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod((dir + "/pelicor-agent").c_str(), 0745), 0);  // readable, not writable
  // The temporary root must be searchable by others, or the dropped user could not reach dir at
  // all.
  ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);

  ChildOutcome child = inChild([&]() -> std::string {
    std::unique_ptr<Agent> agent = build(config);  // reads the certificate as root
    if (!agent->Enroll(ctx_))
      return "enroll failed";
    // The group is dropped first: once the user id is no longer root, the process may not change
    // its group ids.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
      return "setresuid: " + base::ErrnoText(errno);
    auto replaced = agent->ApplyUpdate(ctx_, platform, dir);
    return replaced ? "replaced" : replaced.error().text();
  });
  EXPECT_EQ(child.report, "replaced");
  EXPECT_EQ(ReadFile(dir + "/pelicor-agent"), "agent 5.1.0\n");
  EXPECT_EQ(ReadFile(dir + "/pelicor-agent.old"), kOldAgent);
  struct stat kept {};
  ASSERT_EQ(::stat((dir + "/pelicor-agent.old").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0745u);
  // The copy is made by the dropped user, so it is that user's file, yet carries the original's
  // permission bits.
  EXPECT_EQ(kept.st_uid, kNobody) << "a copy, not a second name of the root-owned file";
}

// The size cap holds whatever the server sends: reading stops at 256 MiB.
TEST_F(UpdateTest, DownloadStopsAt256MiB) {
  std::atomic<std::uint64_t> sent{0};
  httplib::Server server;
  server.Get("/v1/agent/download/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](std::size_t, httplib::DataSink& sink) {
                                       static const std::string chunk(64 * 1024, 'z');
                                       sent += chunk.size();
                                       // Bounded, so a client ignoring the cap fails the test.
                                       if (sent > (std::uint64_t(400) << 20)) {
                                         sink.done();
                                         return true;
                                       }
                                       return sink.write(chunk.data(), chunk.size());
                                     });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running())
    std::this_thread::sleep_for(1ms);

  Config& config = labConfig("capped");
  // Only the download is asked for, straight to this plain HTTP server; the agent is never
  // enrolled.
  config.Server = "http://127.0.0.1:" + std::to_string(port);
  std::unique_ptr<Agent> agent = build(config);
  ASSERT_TRUE(agent);
  std::string destination = temp_.file("endless.new");
  auto downloaded = AgentTestPeer::installer(*agent).Download(
      ctx_, {"endless", std::string(64, '0'), std::int64_t(300) << 20}, destination);
  // The server is stopped before any assertion, so a failing assertion cannot return while the
  // serving thread still runs.
  server.stop();
  serving.join();

  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().text(),
            "artifact endless failed verification (size 268435456, expected 314572800)");
  EXPECT_EQ(fs::file_size(destination), 268435456u);
}

// A replacement whose report failed (an unflushed directory, a lost reply) is
// tried again by the next check: the program already in place is left alone, so
// the previous-version file keeps the previous version.
TEST_F(UpdateTest, AReleaseAlreadyInPlaceIsNotReplacedAgain) {
  std::unique_ptr<Agent> agent = enrolled("again");
  ASSERT_TRUE(agent);
  release::Artifact artifact = publish("v5.0.0", "agent 5.0.0\n");
  std::string dir = installDir("again");
  // The second attempt finds the artifact in place and leaves it. The previous-version file still
  // holds the old agent, and the result is the same one-file list.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto replaced = agent->ApplyUpdate(ctx_, {artifact, std::nullopt}, dir);
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_EQ(*replaced, std::vector<std::string>{"pelicor-agent"});
    EXPECT_EQ(ReadFile(dir + "/pelicor-agent"), "agent 5.0.0\n");
    EXPECT_EQ(ReadFile(dir + "/pelicor-agent.old"), kOldAgent);
    EXPECT_FALSE(fs::exists(dir + "/pelicor-agent.new"));
  }
}

// Serves `body` at /v1/agent/download/NAME in pieces, after each piece the given pause.
class PacedServer {
 public:
  struct Piece {
    std::string bytes;
    std::chrono::milliseconds pause{0};
  };
  PacedServer() {
    server_.Get(R"(/v1/agent/download/(.+))", [this](const httplib::Request& req,
                                                     httplib::Response& res) {
      // An unknown name throws from at(). The position sits behind a shared pointer because the
      // provider lambda is not mutable and so could not advance a counter captured by value.
      auto pieces = bodies_.at(req.matches[1]);
      auto next = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider("application/octet-stream",
                                       [this, pieces, next](std::size_t, httplib::DataSink& sink) {
                                         if (*next == pieces.size()) {
                                           sink.done();
                                           return true;
                                         }
                                         const Piece& piece = pieces[(*next)++];
                                         // A failed write means the client stopped reading;
                                         // returning false ends the response.
                                         if (!sink.write(piece.bytes.data(), piece.bytes.size()))
                                           return false;
                                         // Counts only bytes handed to the connection, so sent()
                                         // shows how far the client let the body go.
                                         sent_ += piece.bytes.size();
                                         // The pause comes after the piece, so a long pause is a
                                         // stretch with no body byte.
                                         std::this_thread::sleep_for(piece.pause);
                                         return true;
                                       });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::sleep_for(1ms);
  }
  ~PacedServer() {
    server_.stop();
    serving_.join();
  }
  void Serve(const std::string& name, std::vector<Piece> pieces) { bodies_[name] = pieces; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint64_t sent() const { return sent_; }

 private:
  httplib::Server server_;
  std::map<std::string, std::vector<Piece>> bodies_;
  std::atomic<std::uint64_t> sent_{0};
  int port_ = 0;
  std::thread serving_;
};

TEST_F(UpdateTest, DownloadReadsNoMoreThanTheSignedSizeAndStaysPrivateUntilVerified) {
  PacedServer server;
  const std::string megabyte(1 << 20, 'z');
  // 64 MiB in 1 MiB pieces, far more than the 1 MiB signed below.
  std::vector<PacedServer::Piece> endless(64, {megabyte});
  server.Serve("endless", endless);
  server.Serve("exact", {{megabyte}});
  Config& config = labConfig("bounded");
  config.Server = server.url();
  std::string destination = temp_.file("download.new");
  std::vector<unsigned> modes;
  ReleaseSettings release = labRelease();
  // Records the file's mode at every body chunk, to show it stays private while being written.
  release.on_replace_point = [&](std::string_view point) {
    if (point == "downloading")
      modes.push_back(unsigned(fs::status(destination).permissions() & fs::perms::all));
  };
  std::unique_ptr<Agent> agent = build(config, std::move(release));
  ASSERT_TRUE(agent);

  std::string digest = labtest::Sha256Hex(megabyte);
  // A signed size of 1048576 sets the body limit at 1048577, so one byte more than signed is read
  // and the size check refuses it.
  auto endless_download = AgentTestPeer::installer(*agent).Download(
      ctx_, {"endless", digest, std::int64_t(megabyte.size())}, destination);
  ASSERT_FALSE(endless_download);
  EXPECT_EQ(endless_download.error().text(),
            "artifact endless failed verification (size 1048577, expected 1048576)");
  EXPECT_LE(fs::file_size(destination), megabyte.size() + 1);
  // Far below the 64 MiB offered: the client stopped reading at its limit, with room left for
  // bytes already in flight.
  EXPECT_LT(server.sent(), std::uint64_t(16) << 20) << "the body was read on";
  ASSERT_FALSE(modes.empty());
  EXPECT_EQ(modes.front(), 0600u);
  EXPECT_EQ(fs::status(destination).permissions() & fs::perms::all, fs::perms(0600))
      << "refused content is never executable";

  modes.clear();
  auto exact = AgentTestPeer::installer(*agent).Download(
      ctx_, {"exact", digest, std::int64_t(megabyte.size())}, destination);
  ASSERT_TRUE(exact) << exact.error().text();
  // Every chunk saw mode 0600; only the verified file becomes 0755.
  EXPECT_EQ(std::set<unsigned>(modes.begin(), modes.end()), std::set<unsigned>{0600u});
  EXPECT_EQ(fs::status(destination).permissions() & fs::perms::all, fs::perms(0755));
}

// A download is bounded by its own overall limit and by a limit on the time
// without a byte, not by the platform client's limit per request.
TEST_F(UpdateTest, SlowDownloadsFinishAndStalledOnesEnd) {
  PacedServer server;
  const std::string kilobyte(1024, 'k');
  auto paced = [&](int pieces, std::chrono::milliseconds pause) {
    return std::vector<PacedServer::Piece>(std::size_t(pieces), {kilobyte, pause});
  };
  // 12 pieces with 150ms pauses take about 1.8s, within the 3s overall limit, and no pause reaches
  // the 700ms stall limit.
  server.Serve("steady", paced(12, 150ms));
  // A 1500ms pause after the first kilobyte passes the 700ms stall limit, so the download ends
  // before its second piece arrives.
  server.Serve("stalling", {{kilobyte, 1500ms}, {kilobyte}});
  // Each 150ms pause is under the stall limit, but 40 of them take about 6s, past the 3s overall
  // limit.
  server.Serve("endless-trickle", paced(40, 150ms));
  Config& config = labConfig("paced");
  config.Server = server.url();
  ReleaseSettings release = labRelease();
  release.download_limit = 3s;
  release.download_stall_limit = 700ms;
  std::unique_ptr<Agent> agent = build(config, std::move(release));
  ASSERT_TRUE(agent);

  struct Case {
    std::string name;
    int kilobytes;
    std::string error;  // empty: downloaded
  };
  const Case cases[] = {
      {"steady", 12, ""},
      {"stalling", 2, "no body byte for 700ms while reading body"},
      {"endless-trickle", 40, "client timeout 3s exceeded while reading body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    // The expected body is built only to compute the size and digest the download is checked
    // against.
    for (int i = 0; i < c.kilobytes; ++i)
      body += kilobyte;
    auto downloaded = AgentTestPeer::installer(*agent).Download(
        ctx_, {c.name, labtest::Sha256Hex(body), std::int64_t(body.size())},
        temp_.file(c.name + ".new"));
    EXPECT_EQ(downloaded ? "" : downloaded.error().text(), c.error);
  }
}

}  // namespace
}  // namespace agent
