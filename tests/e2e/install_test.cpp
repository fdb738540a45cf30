// Install and uninstall as a user runs them, against the lab platform. Each test
// runs in a private mount namespace of its own: temporary directories are bound
// over /srv and /etc/systemd/system, private copies over /etc/passwd and
// /etc/group, and stand-ins for systemctl, useradd and chown that record their
// arguments come first on PATH. The host's own files are never changed.
// Long on purpose: every case shares that namespace set-up and its checks.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "base/openssl.h"
#include "base/timetext.h"
#include "service/service.h"
#include "support/lab_process.h"
#include "support/shared_lab.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

// These are the absolute install locations. Inside a test, /srv and the unit directory are
// bind-mounted temporary directories, so checks on these paths see the test's own files.
constexpr const char* kDir = "/srv/pelicor-agent";
constexpr const char* kBin = "/srv/pelicor-agent/bin";
constexpr const char* kExecutable = "/srv/pelicor-agent/bin/pelicor-agent";
constexpr const char* kUnits = "/etc/systemd/system";
constexpr const char* kServiceUnitFile = "/etc/systemd/system/pelicor-agent.service";
constexpr const char* kUpdateUnitFile = "/etc/systemd/system/pelicor-agent-update.service";
constexpr const char* kUpdateTimerFile = "/etc/systemd/system/pelicor-agent-update.timer";
constexpr const char* kDropInDir = "/etc/systemd/system/pelicor-agent.service.d";
constexpr const char* kHardeningDropInFile =
    "/etc/systemd/system/pelicor-agent.service.d/hardening.conf";
// The prefix of each recorded recursive chown call. The trailing space lets a path be appended
// directly.
constexpr const char* kChownAll = "chown -R pelicor-agent:pelicor-agent ";

// getline removes each newline, and text that ends in a newline gives no empty last element, so
// "a\nb\n" becomes {"a", "b"}. Recorded calls and reports are compared this way, line by line.
Lines splitLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// A free id for the service account in the private copy of /etc/passwd.
int freeId(const std::string& passwd) {
  // Counts up from 64000 to the first id that does not appear as ":x:<id>:", the uid field after
  // the password placeholder. For example, if 64000 is taken and 64001 is not, the result is
  // 64001.
  for (int id = 64000;; ++id) {
    if (passwd.find(":x:" + std::to_string(id) + ":") == std::string::npos)
      return id;
  }
}

// The file without the lines of the service account, which the tests create.
std::string withoutAccount(const std::string& text) {
  // Drops the account's lines so that every test starts without the account, whether or not the
  // host has one. This forces the recording useradd to create it.
  std::string kept;
  for (const std::string& line : splitLines(text)) {
    if (!line.starts_with("pelicor-agent:"))
      kept += line + "\n";
  }
  return kept;
}

// Holds the owner and the permission bits of a path. The defaulted equality lets EXPECT_EQ compare
// both fields at once.
struct Owned {
  uid_t uid;
  mode_t mode;
  friend bool operator==(const Owned&, const Owned&) = default;
};

// Prints the mode in octal, for example "uid 0 mode 755", and then switches the stream back to
// decimal.
std::ostream& operator<<(std::ostream& out, const Owned& owned) {
  return out << "uid " << owned.uid << " mode " << std::oct << owned.mode << std::dec;
}

// lstat reports on a symlink itself rather than its target. A missing path gives uid -1 and mode
// 0, which matches no expectation. The mask 07777 keeps the permission, setuid, setgid and sticky
// bits and drops the file-type bits.
Owned ownedOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return {uid_t(-1), 0};
  return {info.st_uid, mode_t(info.st_mode & 07777)};
}

// stat follows symlinks, and the result is 0 when the path is missing. Tests use this to tell
// whether the installed executable was replaced by a new file or left in place.
ino_t inodeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// "2027-03-01": the expiry day of the certificate in the file, in UTC.
std::string expiryDay(const std::string& path) {
  // Parses the first PEM certificate in the file. If parsing fails, the function returns an
  // explanatory text instead of a date, and that text cannot match an expected report line.
  std::string pem = testsupport::ReadFile(path);
  base::BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  base::X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate)
    return "no certificate in " + path;
  auto not_after = base::TimeFromAsn1(X509_get0_notAfter(certificate.get()));
  return not_after ? base::FormatDate(*not_after, base::Zone::utc) : not_after.error().text();
}

// The expected service unit for a configuration path. ReadWritePaths is the configuration's
// directory, so /srv/pelicor-agent/agent.yaml gives /srv/pelicor-agent.
std::string serviceUnit(const std::string& config) {
  return "[Unit]\n"
         "Description=Olvenar Pelicor Agent\n"
         "Documentation=https://docs.olvenar.net/pelicor/agent\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "User=pelicor-agent\n"
         "Group=pelicor-agent\n"
         "ExecStart=/srv/pelicor-agent/bin/pelicor-agent run --config " +
         config +
         "\n"
         "Restart=always\n"
         "RestartSec=30\n"
         "NoNewPrivileges=yes\n"
         "ProtectSystem=strict\n"
         "ProtectHome=yes\n"
         "PrivateTmp=yes\n"
         "ReadWritePaths=" +
         fs::path(config).parent_path().string() +
         "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// The expected one-shot unit that runs the update command with the same configuration.
std::string updateUnit(const std::string& config) {
  return "[Unit]\n"
         "Description=Olvenar Pelicor Agent \u2014 apply signed updates\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "ExecStart=/srv/pelicor-agent/bin/pelicor-agent update --config " +
         config + "\n";
}

constexpr const char* kUpdateTimer =
    "[Unit]\n"
    "Description=Olvenar Pelicor Agent \u2014 check for updates\n"
    "\n"
    "[Timer]\n"
    "OnBootSec=10min\n"
    "OnUnitActiveSec=6h\n"
    "RandomizedDelaySec=1h\n"
    "Persistent=true\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

// The systemctl calls expected on install, in order. The reload comes first so that systemd sees
// the new unit files before they are enabled.
const Lines kServiceStarted = {
    "systemctl daemon-reload",
    "systemctl enable --now pelicor-agent",
    "systemctl enable --now pelicor-agent-update.timer",
};

// The calls expected on uninstall: the timer is disabled first, then the service, then systemd
// reloads.
const Lines kServiceStopped = {
    "systemctl disable --now pelicor-agent-update.timer",
    "systemctl disable --now pelicor-agent",
    "systemctl daemon-reload",
};

// Concatenates the parts in the order given, to build an expected sequence of calls or report
// lines.
Lines joined(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The five recursive chown calls that a full install makes, in this order, for the entries of a
// data directory. The fixOwnership test shows that only entries that exist are passed on.
Lines chownCalls(const std::string& directory) {
  Lines calls;
  for (const char* name : {"agent.yaml", "agent.log", "agent.log.1", "state", "status"})
    calls.push_back(kChownAll + directory + "/" + name);
  return calls;
}

// Each test gets its own mount namespace, with bind mounts over /srv, the unit directory,
// /etc/passwd and /etc/group, and recording scripts first on PATH. The lab server in lab_ is
// shared by all the tests.
class InstallTest : public labtest::SharedLabTest {
 protected:
  void SetUp() override {
    // Creating a namespace and bind mounting both need root, so any other user skips the test
    // instead of failing it.
    if (::geteuid() != 0)
      GTEST_SKIP() << "a private mount namespace needs root";
    for (const char* target : {"/srv", kUnits, "/etc/passwd", "/etc/group"}) {
      if (!fs::exists(target))
        GTEST_SKIP() << target << " is missing on this host";
    }
    // unshare gives this process its own mount namespace. Marking / as recursively private then
    // stops the bind mounts below from spreading to the host's namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
    }
    // The account id is chosen from the copy without the account, so the id that useradd writes is
    // known to be free.
    std::string passwd = withoutAccount(testsupport::ReadFile("/etc/passwd"));
    account_id_ = freeId(passwd);
    root_.Write("passwd", passwd);
    root_.Write("group", withoutAccount(testsupport::ReadFile("/etc/group")));
    // The lab's root certificate where the service account can read it, as it
    // must for a bundle that the configuration names.
    fs::copy_file(lab_->root_pem(), bundle());
    // The account must be able to pass through root_ to read the bundle, so the directory gets
    // 0755 and the bundle gets 0644.
    fs::permissions(root_.path(), fs::perms(0755));
    fs::permissions(bundle(), fs::perms(0644));
    for (const char* directory : {"srv", "units", "bin"}) {
      fs::create_directory(root_.file(directory));
      fs::permissions(root_.file(directory), fs::perms(0755));
    }
    // The scripts are written before the binds. They refer to files in root_, which is never
    // mounted over.
    writeStandIns();
    // bind stops SetUp on failure, and each target is added to mounted_ only after its mount
    // succeeded.
    bind(root_.file("srv"), "/srv");
    bind(root_.file("units"), kUnits);
    bind(root_.file("passwd"), "/etc/passwd");
    bind(root_.file("group"), "/etc/group");

    // Children inherit it, and so do the outside programs that tests run in-process.
    const char* path = std::getenv("PATH");
    // Falls back to a plain PATH when none is set, so that the real programs can still be found
    // after the script directory.
    saved_path_ = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", (root_.file("bin") + ":" + saved_path_).c_str(), 1);
  }

  // Unmounts in the reverse order of mounting. MNT_DETACH detaches a mount even while it is busy.
  // PATH is restored only when SetUp got as far as saving it.
  void TearDown() override {
    for (auto target = mounted_.rbegin(); target != mounted_.rend(); ++target)
      ::umount2(target->c_str(), MNT_DETACH);
    if (!saved_path_.empty())
      ::setenv("PATH", saved_path_.c_str(), 1);
  }

  void bind(const std::string& source, const std::string& target) {
    ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
        << target << ": " << std::strerror(errno);
    mounted_.push_back(target);
  }

  // Each stand-in records its arguments and fails, with the status given, when
  // the file fail-<name> holds them on its first line and the message after it.
  // While the file hold-<name> exists, it waits.
  void writeStandIns() {
    // Every script appends a line with its own name and arguments to this one file, so takeCalls
    // sees the calls of all the scripts in order.
    std::string calls = root_.file("calls");
    // Each script logs its call, waits while the hold file exists, and fails with the given status
    // when its arguments equal the first line of its fail file. Otherwise it runs its action.
    auto standIn = [&](const std::string& name, int status, const std::string& action) {
      std::string fail = root_.file("fail-" + name);
      std::string path = root_.Write("bin/" + name,
                                     "#!/bin/sh\n"
                                     "echo \"" +
                                         name + " $*\" >> " + calls +
                                         "\n"
                                         "while [ -e " +
                                         root_.file("hold-" + name) +
                                         " ]; do sleep 0.1; done\n"
                                         "if [ -f " +
                                         fail + " ] && [ \"$*\" = \"$(head -n 1 " + fail +
                                         ")\" ]; then\n"
                                         "  tail -n +2 " +
                                         fail +
                                         "\n"
                                         "  exit " +
                                         std::to_string(status) +
                                         "\n"
                                         "fi\n" +
                                         action);
      fs::permissions(path, fs::perms(0755));
    };
    // In "--system --no-create-home --shell /usr/sbin/nologin <name>", $5 is the account name. The
    // script adds the account with this id as both uid and gid to the bound passwd and group
    // files, so the later chown by name resolves to account_id_.
    std::string id = std::to_string(account_id_);
    standIn("useradd", 9,
            "echo \"$5:x:" + id + ":" + id +
                "::/nonexistent:/usr/sbin/nologin\" >> /etc/passwd\n"
                "echo \"$5:x:" +
                id + ":\" >> /etc/group\n");
    // Like the real one, disabling a unit without a file fails.
    standIn("systemctl", 1,
            "if [ \"$1\" = disable ] && [ ! -e /etc/systemd/system/$3 ] &&"
            " [ ! -e /etc/systemd/system/$3.service ]; then\n"
            "  echo \"Failed to disable unit: Unit file $3 does not exist.\"\n"
            "  exit 1\n"
            "fi\n");
    // The real chown runs after the call is logged, so ownership actually changes and the tests
    // can check it with lstat.
    std::string chown = fs::exists("/usr/bin/chown") ? "/usr/bin/chown" : "/bin/chown";
    standIn("chown", 1, "exec " + chown + " \"$@\"\n");
  }

  // The script fails only when its complete argument string equals args exactly. The message
  // becomes its output.
  void failWhen(const std::string& program, const std::string& args, const std::string& message) {
    root_.Write("fail-" + program, args + "\n" + message + "\n");
  }

  // The stand-ins' calls so far, and none from then on.
  Lines takeCalls() {
    Lines calls = splitLines(testsupport::ReadFile(root_.file("calls")));
    fs::remove(root_.file("calls"));
    return calls;
  }

  // Runs with a 90-second limit. If the process cannot be run, it returns status -1 and empty
  // output after recording a non-fatal failure.
  static labtest::ProcessResult run(std::vector<std::string> argv) {
    auto result = labtest::RunProcess(argv, 90s);
    if (!result) {
      ADD_FAILURE() << result.error().text();
      return {-1, "", ""};
    }
    return *result;
  }

  // By default this runs the freshly built binary. Tests pass the installed executable, or a link
  // to it, to exercise a reinstall.
  static labtest::ProcessResult agent(std::vector<std::string> args,
                                      const std::string& program = labtest::BinDir() +
                                                                   "/pelicor-agent") {
    args.insert(args.begin(), program);
    return run(std::move(args));
  }

  // Gets a one-time token from the lab for tenant acme. On failure it records the error and
  // returns an empty credential, which makes the install fail later.
  static std::string token(const std::string& id) {
    auto token = lab_->Token("acme", id);
    EXPECT_TRUE(token) << token.error().text();
    return token.value_or("");
  }

  // The install command line for agent `id` of tenant acme at the lab.
  std::vector<std::string> install(const std::string& id, const std::string& credential,
                                   std::vector<std::string> more = {}) {
    // A static IPv4 address keeps the published record predictable. The bundle is the copy the
    // account can read. The credential sits at index 6, right after --token.
    std::vector<std::string> args = {
        "install",      "--tenant", "acme",     "--id",          id,
        "--token",      credential, "--server", lab_->api_url(), "--ca",
        lab_->ca_url(), "--bundle", bundle(),   "--ipv4",        "static:203.0.113.7"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // The report of a successful install from enrollment on.
  static Lines enrolledReport(const std::string& id, const std::string& state_dir) {
    // Reads the expiry day from the certificate on disk, so it must be called after the install
    // has enrolled.
    return {"enrolled     spiffe://olvenar.net/t/acme/pel/agent/" + id + " (valid until " +
                expiryDay(state_dir + "/agent.crt") + ")",
            "config       bootstrap credential removed (certificate obtained)",
            "record       " + id +
                ".acme.lab.pelicor.test A=203.0.113.7 AAAA=- (source static, seen from "
                "127.0.0.1)"};
  }

  // Lists the lab's published records, or returns "?" when the lab command fails.
  static std::string records() { return lab_->Run({"records", lab_->dir()}).value_or("?"); }

  // Gives one path per line for every entry below the directory, not including the directory
  // itself.
  std::string listing(const std::string& directory) const {
    std::string names;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory))
      names += entry.path().string() + "\n";
    return names;
  }

  // The uid of the created account, which is also its gid.
  uid_t account() const { return uid_t(account_id_); }
  std::string bundle() const { return root_.file("root.pem"); }

  // Holds the private passwd and group copies, the bundle, the scripts, their call log and the
  // directories that are bound over /srv and the unit directory.
  testsupport::TempDir root_;
  int account_id_ = 0;
  std::string saved_path_;
  // The mount targets bound so far, which TearDown unmounts in reverse order.
  std::vector<std::string> mounted_;
};

// A full install is checked from end to end: the report on stdout, install.log, the configuration
// text, every unit file, ownership and modes, a byte-identical copy of the binary, the external
// calls in order, and the published record.
TEST_F(InstallTest, InstallsEnrollsPublishesAndRegistersTheService) {
  auto installed =
      agent(install("office-1", token("office-1"), {"--ipv6", "interface:pelicor-test0"}));
  ASSERT_EQ(installed.exit_status, 0) << installed.err;

  Lines report = joined({{"config       /srv/pelicor-agent/agent.yaml",
                          "binary       /srv/pelicor-agent/bin/pelicor-agent"},
                         enrolledReport("office-1", "/srv/pelicor-agent/state"),
                         {"service      pelicor-agent.service installed and started"}});
  EXPECT_EQ(splitLines(installed.out), report);
  std::string log = testsupport::ReadFile("/srv/pelicor-agent/install.log");
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(R"(^# pelicor-agent install \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\n)")))
      << log;
  // After its timestamp header line, install.log repeats exactly what the install printed.
  EXPECT_EQ(log.substr(log.find('\n') + 1), installed.out);

  EXPECT_EQ(testsupport::ReadFile("/srv/pelicor-agent/agent.yaml"),
            "# Olvenar pelicor-agent configuration \u2014 written by `pelicor-agent install`.\n"
            "# The enrollment token is single-use: once the agent holds a certificate it is "
            "inert.\n"
            "server: " +
                lab_->api_url() +
                "\n"
                "ca: " +
                lab_->ca_url() +
                "\n"
                "tenant: acme\n"
                "id: office-1\n"
                "statusDir: /srv/pelicor-agent/status\n"
                "bundleFile: " +
                bundle() +
                "\n"
                "stateDir: /srv/pelicor-agent/state\n"
                "logFile: /srv/pelicor-agent/agent.log\n"
                "interval: 5m0s\n"
                "heartbeat: 1h0m0s\n"
                "autoUpdate: check\n"
                "updateInterval: 6h0m0s\n"
                "ipv4:\n"
                "    mode: static\n"
                "    address: \"203.0.113.7\"\n"
                "ipv6:\n"
                "    mode: interface\n"
                "    interface: pelicor-test0\n");
  EXPECT_EQ(testsupport::ReadFile(kServiceUnitFile), serviceUnit("/srv/pelicor-agent/agent.yaml"));
  EXPECT_EQ(testsupport::ReadFile(kUpdateUnitFile), updateUnit("/srv/pelicor-agent/agent.yaml"));
  EXPECT_EQ(testsupport::ReadFile(kUpdateTimerFile), kUpdateTimer);
  EXPECT_EQ(testsupport::ReadFile(kHardeningDropInFile), service::hardeningDropIn());
  EXPECT_TRUE(service::hardeningDropIn().starts_with(
      "# Written by pelicor-agent install, removed by pelicor-agent uninstall.\n"
      "# Adds to pelicor-agent.service what the agent can do without; each line says why.\n"
      "[Service]\n"));

  // root keeps the binary, install.log and the units. The account owns what the service writes.
  // The key and the configuration are readable by the account alone.
  const std::pair<std::string, Owned> layout[] = {
      {kBin, {0, 0755}},
      {kExecutable, {0, 0755}},
      {kDir, {0, 0755}},
      {"/srv/pelicor-agent/agent.yaml", {account(), 0600}},
      {"/srv/pelicor-agent/agent.log", {account(), 0644}},
      {"/srv/pelicor-agent/agent.log.1", {account(), 0644}},
      {"/srv/pelicor-agent/state", {account(), 0700}},
      {"/srv/pelicor-agent/state/agent.crt", {account(), 0644}},
      {"/srv/pelicor-agent/state/agent.key", {account(), 0600}},
      {"/srv/pelicor-agent/status", {account(), 0755}},
      {"/srv/pelicor-agent/install.log", {0, 0644}},
      {kServiceUnitFile, {0, 0644}},
      {kUpdateUnitFile, {0, 0644}},
      {kUpdateTimerFile, {0, 0644}},
      {kDropInDir, {0, 0755}},
      {kHardeningDropInFile, {0, 0644}},
  };
  for (const auto& [path, owned] : layout)
    EXPECT_EQ(ownedOf(path), owned) << path;
  EXPECT_EQ(testsupport::ReadFile(kExecutable),
            testsupport::ReadFile(labtest::BinDir() + "/pelicor-agent"));

  // The account is created once, its entries are chowned, and only then is the service started.
  EXPECT_EQ(takeCalls(),
            joined({{"useradd --system --no-create-home --shell /usr/sbin/nologin pelicor-agent"},
                    chownCalls(kDir),
                    kServiceStarted}));
  EXPECT_NE(records().find("office-1.acme.lab.pelicor.test."), std::string::npos) << records();
}

// Enrollment fails after the configuration and binary are written. The credential stays in the
// configuration, nothing is chowned or registered, and no external program runs, so useradd comes
// after enrollment.
TEST_F(InstallTest, BadTokenFailsBeforeTheServiceAndKeepsTheToken) {
  auto installed = agent(install("office-2", "olvtok_never-issued"));
  EXPECT_EQ(installed.exit_status, 1);
  EXPECT_TRUE(installed.err.starts_with("error: enrollment failed: ")) << installed.err;
  EXPECT_EQ(installed.out,
            "config       /srv/pelicor-agent/agent.yaml\n"
            "binary       /srv/pelicor-agent/bin/pelicor-agent\n");
  EXPECT_NE(
      testsupport::ReadFile("/srv/pelicor-agent/agent.yaml").find("\ntoken: olvtok_never-issued\n"),
      std::string::npos);
  EXPECT_TRUE(fs::exists(kExecutable));
  EXPECT_EQ(ownedOf("/srv/pelicor-agent/agent.yaml").uid, 0u);
  EXPECT_EQ(ownedOf("/srv/pelicor-agent/state").uid, 0u);
  EXPECT_TRUE(fs::is_empty(kUnits));
  EXPECT_EQ(takeCalls(), Lines{});
}

// --no-service still creates the account and hands over ownership, but it makes no systemctl
// calls.
TEST_F(InstallTest, NoServiceStopsAfterOwnershipAndUninstallThenHasNothingToRemove) {
  auto installed = agent(install("office-3", token("office-3"), {"--no-service"}));
  ASSERT_EQ(installed.exit_status, 0) << installed.err;
  EXPECT_TRUE(installed.out.ends_with(
      "(source static, seen from 127.0.0.1)\nservice      skipped (--no-service)\n"))
      << installed.out;
  EXPECT_EQ(ownedOf("/srv/pelicor-agent/state").uid, account());
  EXPECT_TRUE(fs::is_empty(kUnits));
  EXPECT_EQ(takeCalls(),
            joined({{"useradd --system --no-create-home --shell /usr/sbin/nologin pelicor-agent"},
                    chownCalls(kDir)}));

  // Without a service, a plain uninstall has nothing to do and touches nothing.
  auto plain = agent({"uninstall"});
  EXPECT_EQ(plain.exit_status, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "error: service pelicor-agent is not installed\n");
  EXPECT_NE(records().find("office-3.acme.lab.pelicor.test."), std::string::npos);

  // A purge goes on with the platform and the files, and says no service was there.
  auto purged = agent({"uninstall", "--purge"});
  EXPECT_EQ(purged.exit_status, 0) << purged.err;
  EXPECT_EQ(purged.out,
            "platform     record removed and certificate revoked\n"
            "service      pelicor-agent.service was not installed\n"
            "removed      /srv/pelicor-agent\n"
            "removed      /srv/pelicor-agent/bin\n");
  EXPECT_TRUE(fs::is_empty("/srv"));
  EXPECT_EQ(records().find("office-3."), std::string::npos) << records();
  EXPECT_EQ(takeCalls(), Lines{});
}

// The account's configuration is followed with the account's rights by a purge
// too: a token file of root's is not read, and the account's own directories
// are emptied as the account before root removes the entries themselves.
TEST_F(InstallTest, PurgeFollowsTheAccountsConfigurationWithItsRights) {
  auto installed = agent(install("office-9", token("office-9"), {"--no-service"}));
  ASSERT_EQ(installed.exit_status, 0) << installed.err;
  std::string secret = root_.Write("secret", "olvtok_root-secret\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  std::string config = testsupport::ReadFile("/srv/pelicor-agent/agent.yaml");
  config.replace(config.find("stateDir: /srv/pelicor-agent/state"),
                 std::string_view("stateDir: /srv/pelicor-agent/state").size(),
                 "stateDir: /srv/pelicor-agent/status/fresh\ntokenFile: " + secret);
  std::ofstream("/srv/pelicor-agent/agent.yaml", std::ios::trunc) << config;
  ASSERT_EQ(::chown("/srv/pelicor-agent/agent.yaml", account(), account()), 0);
  // Something of root's that a link in the account's directory points at.
  std::string kept = root_.Write("kept", "root's file\n");
  // If the purge followed this link while emptying the directory as the account, root's file would
  // be at risk. The check below shows that it survives.
  fs::create_symlink(kept, "/srv/pelicor-agent/status/link");

  auto purged = agent({"uninstall", "--purge"});
  EXPECT_EQ(purged.exit_status, 0) << purged.err;
  EXPECT_EQ(purged.out,
            "platform     deregistration incomplete: no certificate to deregister with: enroll: no "
            "cached certificate and enrollment failed: enroll: read token file: open " +
                secret +
                ": permission denied\n"
                "service      pelicor-agent.service was not installed\n"
                "removed      /srv/pelicor-agent\n"
                "removed      /srv/pelicor-agent/bin\n");
  EXPECT_TRUE(fs::is_empty("/srv"));
  EXPECT_EQ(testsupport::ReadFile(kept), "root's file\n");
  EXPECT_NE(records().find("office-9.acme.lab.pelicor.test."), std::string::npos);
}

// The installed service rotates its log although the directory is root's: the
// old generation is copied into the file install gave it.
TEST_F(InstallTest, ServiceRotatesItsLogAsTheAccount) {
  auto installed = agent(install("office-10", token("office-10"), {"--no-service"}));
  ASSERT_EQ(installed.exit_status, 0) << installed.err;
  const std::string log = "/srv/pelicor-agent/agent.log";
  // 6 << 20 is 6291456 bytes, which is meant to push the log past its rotation size.
  const std::string old_log(6 << 20, 'x');
  {
    std::ofstream out(log, std::ios::app);
    out << old_log;
  }
  // Without a certificate or a credential the service stops right after building its logger.
  fs::remove("/srv/pelicor-agent/state/agent.crt");
  // setpriv switches to the account's uid and gid and drops the supplementary groups, so the run
  // has only the service's rights.
  auto ran = run({"setpriv", "--reuid=" + std::to_string(account()),
                  "--regid=" + std::to_string(account()), "--clear-groups", kExecutable, "run",
                  "--config", "/srv/pelicor-agent/agent.yaml"});
  EXPECT_EQ(ran.exit_status, 1) << ran.err;
  // The old generation holds exactly what was appended. The new log is small, and both files
  // remain the account's with mode 0644.
  EXPECT_EQ(testsupport::ReadFile(log + ".1"), old_log);
  EXPECT_LT(fs::file_size(log), 4096u);
  EXPECT_EQ(ownedOf(log), (Owned{account(), 0644}));
  EXPECT_EQ(ownedOf(log + ".1"), (Owned{account(), 0644}));
}

// The token and the activation key given on the command line are gone from the
// process's arguments, which every user can read, while install runs.
TEST_F(InstallTest, CredentialsLeaveTheCommandLineRightAway) {
  // A user-mode emulator starts the program with a copy of its arguments: what
  // /proc shows is the emulator's own, which the program cannot reach.
  if (std::getenv("PELICOR_EMULATOR") != nullptr)
    GTEST_SKIP() << "under emulation /proc shows the emulator's command line";
  // The install waits in its account creation, long after the credentials were read.
  root_.Write("hold-useradd", "");
  // The held useradd pauses the install after it has read both credentials, so its /proc entry can
  // be inspected while it is still running.
  std::vector<std::string> argv =
      install("office-11", token("office-11"), {"--activation-key=olvact_visible-key"});
  // The credential is taken before the program path is inserted, so index 6 is still the token.
  const std::string token_value = argv[6];
  argv.insert(argv.begin(), labtest::BinDir() + "/pelicor-agent");
  auto started = labtest::BackgroundProcess::Start(argv, root_.file("install.out"));
  ASSERT_TRUE(started) << started.error().text();
  std::unique_ptr<labtest::BackgroundProcess> installing = std::move(*started);
  // Polls every 100 ms until useradd has logged its call, for at most 600 tries, which is about 60
  // seconds.
  for (int tries = 0;
       testsupport::ReadFile(root_.file("calls")).find("useradd") == std::string::npos; ++tries) {
    ASSERT_LT(tries, 600) << testsupport::ReadFile(root_.file("install.out"));
    std::this_thread::sleep_for(100ms);
  }
  // /proc cmdline separates arguments with NUL bytes. It must be read before the hold is released
  // and the process exits.
  std::string cmdline =
      testsupport::ReadFile("/proc/" + std::to_string(installing->pid()) + "/cmdline");
  fs::remove(root_.file("hold-useradd"));
  EXPECT_EQ(installing->Wait(60s), 0) << testsupport::ReadFile(root_.file("install.out"));

  EXPECT_NE(cmdline.find("--tenant"), std::string::npos) << "the same process";
  EXPECT_EQ(cmdline.find(token_value), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("visible"), std::string::npos) << cmdline;
  // The token's bytes are overwritten in place: a separator, token.size() NULs and a separator,
  // which is size + 2 NULs between --token and --server.
  EXPECT_NE(cmdline.find("--token" + std::string(token_value.size() + 2, '\0') + "--server"),
            std::string::npos);
  // The value after the = sign starts with at least 11 NUL bytes, so the key is overwritten in
  // place as well.
  EXPECT_NE(cmdline.find("--activation-key=" + std::string(11, '\0')), std::string::npos);
}

// The first --replace install finds no service and says so. A reinstall from the installed
// executable, and another through a symlink to it, must not copy the program onto itself, and the
// inode shows this.
TEST_F(InstallTest, ReplaceAndReinstallFromTheInstalledExecutableCopyNothing) {
  auto first = agent(install("office-4", token("office-4"), {"--replace"}));
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(splitLines(first.out).front(),
            "replace      no previous service to remove (service pelicor-agent is not installed)");
  EXPECT_EQ(takeCalls(),
            joined({{"useradd --system --no-create-home --shell /usr/sbin/nologin pelicor-agent"},
                    chownCalls(kDir),
                    kServiceStarted}));
  ino_t copied = inodeOf(kExecutable);

  // The token is spent; the cached certificate carries the reinstall.
  auto replaced = agent(install("office-4", "olvtok_spent", {"--replace"}), kExecutable);
  ASSERT_EQ(replaced.exit_status, 0) << replaced.err;
  EXPECT_EQ(splitLines(replaced.out),
            joined({{"replace      previous service removed",
                     "config       /srv/pelicor-agent/agent.yaml",
                     "binary       /srv/pelicor-agent/bin/pelicor-agent"},
                    enrolledReport("office-4", "/srv/pelicor-agent/state"),
                    {"service      pelicor-agent.service installed and started"}}));
  // The account exists now: no second useradd.
  EXPECT_EQ(takeCalls(), joined({kServiceStopped, chownCalls(kDir), kServiceStarted}));
  EXPECT_EQ(inodeOf(kExecutable), copied);

  std::string link = root_.file("pelicor-agent-link");
  fs::create_symlink(kExecutable, link);
  auto linked = agent(install("office-4", "olvtok_spent"), link);
  ASSERT_EQ(linked.exit_status, 0) << linked.err;
  EXPECT_EQ(inodeOf(kExecutable), copied);
  EXPECT_EQ(ownedOf("/srv/pelicor-agent/state/agent.crt").uid, account());
}

// The relative path with "./" reaches the configuration and the unit as a normalized absolute
// path. State is stored beside the configuration, while the executable still goes under /srv.
TEST_F(InstallTest, ConfigElsewhereAndPurgeKeepsForeignFiles) {
  testsupport::TempDir elsewhere;
  // The service account reads its configuration there.
  fs::permissions(elsewhere.path(), fs::perms(0755));
  std::string directory = elsewhere.file("etc/pelicor");
  std::string config = directory + "/agent.yaml";
  // Given relative to the working directory, the path reaches the service whole.
  auto installed = run(
      joined({{"env", "-C", elsewhere.path(), labtest::BinDir() + "/pelicor-agent"},
              install("office-5", token("office-5"), {"--config", "etc/./pelicor/agent.yaml"})}));
  ASSERT_EQ(installed.exit_status, 0) << installed.err;
  EXPECT_EQ(splitLines(installed.out)[0], "config       " + config);
  EXPECT_NE(testsupport::ReadFile(config).find("\nstateDir: " + directory + "/state\n"),
            std::string::npos);
  for (const char* name : {"agent.log", "install.log", "state/agent.crt", "status"})
    EXPECT_TRUE(fs::exists(directory + "/" + name)) << name;
  EXPECT_EQ(ownedOf(directory).mode, 0755u);
  EXPECT_EQ(testsupport::ReadFile(kServiceUnitFile), serviceUnit(config));
  EXPECT_NE(serviceUnit(config).find("\nReadWritePaths=" + directory + "\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(kExecutable));
  EXPECT_FALSE(fs::exists("/srv/pelicor-agent/state"));
  EXPECT_EQ(takeCalls(),
            joined({{"useradd --system --no-create-home --shell /usr/sbin/nologin pelicor-agent"},
                    chownCalls(directory),
                    kServiceStarted}));

  // A file the agent did not write is put in the configuration directory. The purge must leave it
  // and the directory, and remove only the agent's own entries.
  elsewhere.Write("etc/pelicor/notes.txt", "not the agent's");
  std::string certificate = testsupport::ReadFile(directory + "/state/agent.crt");
  auto purged = agent({"uninstall", "--purge", "--config", config});
  ASSERT_EQ(purged.exit_status, 0) << purged.err;
  EXPECT_EQ(purged.out,
            "platform     record removed and certificate revoked\n"
            "service      pelicor-agent.service removed\n"
            "kept         " +
                directory +
                " (other files are in it; the agent's own are removed)\n"
                "removed      /srv/pelicor-agent/bin\n");
  // Only the directory chain and the foreign file remain.
  EXPECT_EQ(listing(elsewhere.path()),
            elsewhere.file("etc") + "\n" + directory + "\n" + directory + "/notes.txt\n");
  EXPECT_FALSE(fs::exists(kBin));
  EXPECT_TRUE(fs::is_empty(kUnits));
  EXPECT_EQ(records().find("office-5."), std::string::npos) << records();
  EXPECT_NE(lab_->Log().find("uri=spiffe://olvenar.net/t/acme/pel/agent/office-5"),
            std::string::npos);
  EXPECT_NE(lab_->Log().find("certificate revoked"), std::string::npos) << lab_->Log();
}

// A plain uninstall removes only the units. The configuration, certificate, log, binary and
// published record all stay.
TEST_F(InstallTest, UninstallKeepsEverythingButTheUnitsUnlessPurging) {
  ASSERT_EQ(agent(install("office-6", token("office-6"))).exit_status, 0);
  takeCalls();

  auto removed = agent({"uninstall"});
  ASSERT_EQ(removed.exit_status, 0) << removed.err;
  EXPECT_EQ(removed.out, "service      pelicor-agent.service removed\n");
  EXPECT_EQ(takeCalls(), kServiceStopped);
  EXPECT_TRUE(fs::is_empty(kUnits));
  for (const char* path : {"/srv/pelicor-agent/agent.yaml", "/srv/pelicor-agent/state/agent.crt",
                           "/srv/pelicor-agent/agent.log", kExecutable}) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  EXPECT_NE(records().find("office-6.acme.lab.pelicor.test."), std::string::npos);

  // The reinstall with a spent token succeeds on the cached certificate, which gives the purge
  // something to deregister with.
  ASSERT_EQ(agent(install("office-6", "olvtok_spent")).exit_status, 0);
  auto purged = agent({"uninstall", "--purge"});
  ASSERT_EQ(purged.exit_status, 0) << purged.err;
  EXPECT_EQ(purged.out,
            "platform     record removed and certificate revoked\n"
            "service      pelicor-agent.service removed\n"
            "removed      /srv/pelicor-agent\n"
            "removed      /srv/pelicor-agent/bin\n");
  EXPECT_TRUE(fs::is_empty("/srv"));
  EXPECT_EQ(records().find("office-6."), std::string::npos) << records();
  EXPECT_TRUE(std::regex_search(
      lab_->Log(),
      std::regex(
          R"(msg="certificate revoked" .*uri=spiffe://olvenar.net/t/acme/pel/agent/office-6\n)")))
      << lab_->Log();

  // Nothing left: no configuration to deregister with, no service to remove.
  auto again = agent({"uninstall", "--purge"});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(again.out,
            "service      pelicor-agent.service was not installed\n"
            "removed      /srv/pelicor-agent\n"
            "removed      /srv/pelicor-agent/bin\n");
}

// Parsing the address source fails after install.log has been opened. The log holds just its
// header line and nothing else is created.
TEST_F(InstallTest, BadAddressSourceStopsAfterOpeningTheInstallLog) {
  auto installed = agent(install("office-7", "olvtok_unused", {"--ipv4", "bogus"}));
  EXPECT_EQ(installed.exit_status, 1);
  EXPECT_EQ(installed.err,
            "error: unknown address source \"bogus\" "
            "(auto|observed|off|static:<ip>|interface:<name>)\n");
  EXPECT_EQ(listing("/srv"), "/srv/pelicor-agent\n/srv/pelicor-agent/install.log\n");
  EXPECT_EQ(splitLines(testsupport::ReadFile("/srv/pelicor-agent/install.log")).size(), 1u);
}

TEST_F(InstallTest, RefusalsBeforeAnythingIsTouched) {
  // A copy that the unprivileged user can reach wherever the build lives.
  std::string program = root_.file("nobody/pelicor-agent");
  fs::create_directory(root_.file("nobody"));
  fs::copy_file(labtest::BinDir() + "/pelicor-agent", program);
  for (const std::string& path : {root_.path(), root_.file("nobody"), program})
    fs::permissions(path, fs::perms(0755));
  std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     program};
  const std::string required =
      "error: --tenant, --id and one of --token / --token-file / --activation-key are required\n";
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  // The required-argument check comes before the root check: nobody with a missing tenant is told
  // what is required, not that root is needed. Configuration paths with characters that systemd
  // would expand or split are rejected.
  const Case cases[] = {
      {joined({nobody, install("office-8", "olvtok_x")}),
       "error: run this command as root (sudo)\n"},
      {joined({nobody, {"uninstall", "--purge"}}), "error: run this command as root (sudo)\n"},
      {joined({nobody, {"install", "--id", "office-8", "--token", "olvtok_x"}}), required},
      {{labtest::BinDir() + "/pelicor-agent", "install", "--tenant", "acme", "--id", "office-8"},
       required},
      {joined({{labtest::BinDir() + "/pelicor-agent"},
               install("office-8", "olvtok_x", {"--config", "/srv/my agent/agent.yaml"})}),
       "error: configuration path \"/srv/my agent/agent.yaml\" cannot be named in a systemd unit "
       "(no blanks, quotes, backslashes, %, $ or {)\n"},
      {joined({{labtest::BinDir() + "/pelicor-agent"},
               install("office-8", "olvtok_x", {"--config", "/srv/100%/agent.yaml"})}),
       "error: configuration path \"/srv/100%/agent.yaml\" cannot be named in a systemd unit "
       "(no blanks, quotes, backslashes, %, $ or {)\n"},
      {joined({{labtest::BinDir() + "/pelicor-agent"},
               install("office-8", "olvtok_x", {"--config", "/srv/$HOME/agent.yaml"})}),
       "error: configuration path \"/srv/$HOME/agent.yaml\" cannot be named in a systemd unit "
       "(no blanks, quotes, backslashes, %, $ or {)\n"},
      {joined({{labtest::BinDir() + "/pelicor-agent"},
               install("office-8", "olvtok_x", {"--config", "/srv/{a}/agent.yaml"})}),
       "error: configuration path \"/srv/{a}/agent.yaml\" cannot be named in a systemd unit "
       "(no blanks, quotes, backslashes, %, $ or {)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto refused = run(c.argv);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, c.err);
    // After every refusal /srv and the unit directory are still empty and no external program has
    // run.
    EXPECT_TRUE(fs::is_empty("/srv"));
    EXPECT_TRUE(fs::is_empty(kUnits));
    EXPECT_EQ(takeCalls(), Lines{});
  }
}

// The service operations themselves, run in this process.

TEST_F(InstallTest, OwnershipGoesToTheAccountForWhatExists) {
  testsupport::TempDir data;
  data.Write("agent.yaml", "x");
  fs::create_directory(data.file("state"));
  data.Write("state/agent.key", "k");
  data.Write("install.log", "root keeps this");

  ASSERT_TRUE(service::fixOwnership(data.path()).has_value());
  EXPECT_EQ(takeCalls(),
            (Lines{"useradd --system --no-create-home --shell /usr/sbin/nologin pelicor-agent",
                   kChownAll + data.file("agent.yaml"), kChownAll + data.file("state")}));
  EXPECT_EQ(ownedOf(data.file("state/agent.key")).uid, account());
  EXPECT_EQ(ownedOf(data.file("install.log")).uid, 0u);

  ASSERT_TRUE(service::fixOwnership(data.path()).has_value());
  EXPECT_EQ(takeCalls(),
            (Lines{kChownAll + data.file("agent.yaml"), kChownAll + data.file("state")}));
}

TEST_F(InstallTest, OutsideProgramFailuresCarryTheirOutput) {
  testsupport::TempDir data;
  data.Write("agent.yaml", "x");
  // The error joins the action, the exit status and the script's output: "create user <name>: exit
  // status 9: <message>".
  failWhen("useradd", "--system --no-create-home --shell /usr/sbin/nologin pelicor-agent",
           "useradd: cannot lock /etc/passwd; try again later.");
  base::Result<void> no_account = service::fixOwnership(data.path());
  ASSERT_FALSE(no_account);
  EXPECT_EQ(no_account.error().text(),
            "create user pelicor-agent: exit status 9: useradd: cannot lock /etc/passwd; try again "
            "later.");
  EXPECT_EQ(takeCalls().size(), 1u);

  // The unit files are written before systemctl runs. The timer file exists even though enabling
  // the service failed and the timer was never enabled.
  failWhen("systemctl", "enable --now pelicor-agent",
           "Failed to enable unit: Unit file /etc/systemd/system/pelicor-agent.service is masked.");
  base::Result<void> registered =
      service::installService(kExecutable, "/srv/pelicor-agent/agent.yaml");
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().text(),
            "systemctl enable --now pelicor-agent: exit status 1: Failed to enable unit: Unit file "
            "/etc/systemd/system/pelicor-agent.service is masked.");
  EXPECT_EQ(takeCalls(),
            (Lines{"systemctl daemon-reload", "systemctl enable --now pelicor-agent"}));
  EXPECT_TRUE(fs::exists(kUpdateTimerFile));

  // Only the service's disable fails. The error names the action and the output, and the unit
  // files stay in place.
  failWhen("systemctl", "disable --now pelicor-agent", "Failed to disable unit: Access denied");
  base::Result<void> unregistered = service::uninstallService();
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().text(),
            "systemctl disable: exit status 1: Failed to disable unit: Access denied");
  EXPECT_TRUE(fs::exists(kServiceUnitFile));
  EXPECT_TRUE(fs::exists(kUpdateUnitFile));
}

TEST_F(InstallTest, UninstallServiceNeedsOnlyTheServiceUnit) {
  // Without the service unit, no systemctl call is made at all.
  base::Result<void> missing = service::uninstallService();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "service pelicor-agent is not installed");
  EXPECT_EQ(takeCalls(), Lines{});

  // The timer and the update job are gone already: their absence is no failure.
  root_.Write("units/pelicor-agent.service", "[Unit]\n");
  ASSERT_TRUE(service::uninstallService().has_value());
  EXPECT_TRUE(fs::is_empty(kUnits));
  EXPECT_EQ(takeCalls(), kServiceStopped);
}

// The service runs with / as its working directory: paths given relative to the
// administrator's are written as absolute paths.
TEST_F(InstallTest, RelativeBundleAndTokenFileAreWrittenAbsolute) {
  std::string given = root_.file("given");
  fs::create_directory(given);
  fs::copy_file(lab_->root_pem(), given + "/root.pem");
  root_.Write("given/token", token("office-10") + "\n");
  // sh takes the given directory as $0, changes into it and then runs the remaining words as the
  // install command.
  auto installed = run({"sh",
                        "-c",
                        "cd \"$0\" && exec \"$@\"",
                        given,
                        labtest::BinDir() + "/pelicor-agent",
                        "install",
                        "--tenant",
                        "acme",
                        "--id",
                        "office-10",
                        "--token-file",
                        "token",
                        "--server",
                        lab_->api_url(),
                        "--ca",
                        lab_->ca_url(),
                        "--bundle",
                        "root.pem",
                        "--ipv4",
                        "static:203.0.113.7",
                        "--no-service"});
  ASSERT_EQ(installed.exit_status, 0) << installed.err;
  std::string config = testsupport::ReadFile("/srv/pelicor-agent/agent.yaml");
  EXPECT_NE(config.find("\nbundleFile: " + given + "/root.pem\n"), std::string::npos) << config;
  EXPECT_NE(config.find("\ntokenFile: " + given + "/token\n"), std::string::npos) << config;
}

// An update holding the executables directory keeps the install from copying the
// program until it is done.
TEST_F(InstallTest, InstallWaitsForAnUpdateInProgress) {
  fs::create_directories(kBin);
  // This process holds the lock on the binary directory. Resetting the optional releases it.
  std::optional<base::Result<agent::InstallLock>> lock =
      agent::LockInstallDirectory(base::Context::Background(), kBin);
  ASSERT_TRUE(*lock) << lock->error().text();
  std::vector<std::string> args = install("office-11", token("office-11"), {"--no-service"});
  args.insert(args.begin(), labtest::BinDir() + "/pelicor-agent");
  auto installing = labtest::BackgroundProcess::Start(args, root_.file("install.out"));
  ASSERT_TRUE(installing) << installing.error().text();
  // nullopt after two seconds means the install is still running: it is blocked on the lock and
  // has not yet copied the program.
  EXPECT_EQ((*installing)->Wait(2s), std::nullopt)
      << testsupport::ReadFile(root_.file("install.out"));
  EXPECT_FALSE(fs::exists(kExecutable));
  lock.reset();
  EXPECT_EQ((*installing)->Wait(60s), 0) << testsupport::ReadFile(root_.file("install.out"));
  EXPECT_TRUE(fs::exists(kExecutable));
}

// The drop-in directory may hold an administrator's own settings: they stay.
TEST_F(InstallTest, UninstallServiceKeepsOtherDropIns) {
  // Only hardening.conf goes. The administrator's local.conf and the directory that holds it stay.
  root_.Write("units/pelicor-agent.service", "[Unit]\n");
  fs::create_directories(root_.file("units/pelicor-agent.service.d"));
  root_.Write("units/pelicor-agent.service.d/hardening.conf", "[Service]\n");
  root_.Write("units/pelicor-agent.service.d/local.conf", "[Service]\nNice=5\n");
  ASSERT_TRUE(service::uninstallService().has_value());
  EXPECT_FALSE(fs::exists(kHardeningDropInFile));
  EXPECT_TRUE(fs::exists(std::string(kDropInDir) + "/local.conf"));
  EXPECT_EQ(takeCalls(), kServiceStopped);
}

// If systemd-analyze is missing, the test is skipped only after installService has written the
// units. When it is present, verify must print nothing at all, not even warnings.
TEST_F(InstallTest, GeneratedUnitsPassSystemdVerify) {
  // systemd checks that the executable exists.
  fs::create_directories(kBin);
  fs::copy_file(labtest::BinDir() + "/pelicor-agent", kExecutable);
  ASSERT_TRUE(service::installService(kExecutable, "/srv/pelicor-agent/agent.yaml").has_value());
  auto found = run({"sh", "-c", "command -v systemd-analyze"});
  if (found.exit_status != 0)
    GTEST_SKIP() << "systemd-analyze is not installed: the units were not verified";
  auto verified =
      run({"systemd-analyze", "verify", kServiceUnitFile, kUpdateUnitFile, kUpdateTimerFile});
  EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out + verified.err, "");
}

}  // namespace
