#include "cmd/pelicor-agent/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>

#include "agent/agent.h"
#include "base/openssl.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/timetext.h"
#include "cmd/pelicor-agent/commands.h"
#include "sdk/version/version.h"
#include "service/service.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

// Enrollment, credential removal and the first publication share one limit.
constexpr auto kEnrollAndPublishLimit = 120s;
// As long as an update job may hold the executables directory: its own limit.
constexpr auto kInstallLockWait = 300s;

// The flags whose values blankSecretArguments hides from other users.
constexpr std::string_view kTokenFlag = "token";
constexpr std::string_view kActivationKeyFlag = "activation-key";

// systemd reads blanks, quotes, backslashes, "%" and "$" (with "{") in a unit
// line as syntax, so a path holding one would reach the service changed or split.
bool fitsInUnit(std::string_view path) {
  for (unsigned char c : path) {
    if (c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '%' || c == '$' ||
        c == '{')
      return false;
  }
  return true;
}

// The install command's flags, each with its storage.
struct InstallFlags {
  explicit InstallFlags(std::ostream& err) : set("install", err) {}

  base::FlagSet set;
  const std::string& tenant = set.String("tenant", "", "tenant id (required)");
  const std::string& id =
      set.String("id", "", "agent id \u2014 becomes <id>.<tenant>.pel.olvenar.net (required)");
  const std::string& token =
      set.String(std::string(kTokenFlag), "",
                 "one-time enrollment token (or --token-file / --activation-key)");
  const std::string& token_file = set.String("token-file", "", "file holding the enrollment token");
  const std::string& activation_key = set.String(
      std::string(kActivationKeyFlag), "", "tenant activation key (customer self-enrollment)");
  const bool& replace = set.Bool(
      "replace", false, "reinstall over an existing service (uninstall it first, keep nothing)");
  const std::string& server =
      set.String("server", agent::defaultServerURL, "pel data-plane base URL");
  const std::string& ca =
      set.String("ca", agent::defaultCAURL, "cert-authority data-plane base URL");
  const base::Duration& interval = set.Duration("interval", 5min, "address check interval");
  const base::Duration& heartbeat = set.Duration("heartbeat", 1h, "push at least this often");
  const std::string& ipv4 =
      set.String("ipv4", "auto", "IPv4 source: auto|observed|off|static:<ip>|interface:<name>");
  const std::string& ipv6 =
      set.String("ipv6", "off", "IPv6 source: off|auto|observed|static:<ip>|interface:<name>");
  const std::string& bundle = set.String(
      "bundle", "", "platform root bundle override (lab only; production uses the embedded root)");
  const std::string& config =
      set.String("config", defaultConfigPath(), "configuration file to write");
  const bool& no_service =
      set.Bool("no-service", false, "write config and enroll, but do not register the service");
};

base::Result<void> requireIdentityAndCredential(const InstallFlags& flags) {
  if (flags.tenant.empty() || flags.id.empty() ||
      (flags.token.empty() && flags.token_file.empty() && flags.activation_key.empty())) {
    return base::Fail(
        "--tenant, --id and one of --token / --token-file / --activation-key are required");
  }
  return {};
}

// The service runs from the root directory: a relative path would name another
// file there. The unit names the file, so it must fit in a unit line.
base::Result<std::string> configPathOf(const InstallFlags& flags) {
  std::string path = TRY(base::AbsolutePath(flags.config));
  if (!flags.no_service && !fitsInUnit(path)) {
    return base::Fail(
        "configuration path " + base::Quote(path) +
        " cannot be named in a systemd unit (no blanks, quotes, backslashes, %, $ or {)");
  }
  return path;
}

// Only the units go; the state directory keeps the cached certificate.
void removePreviousService(InstallLog& report) {
  if (base::Result<void> removed = service::uninstallService(); removed) {
    report.Print("replace      previous service removed\n");
  } else {
    report.Print("replace      no previous service to remove (" + removed.error().text() + ")\n");
  }
}

// The configuration the flags describe, its files in `directory`; every field
// not set here gets its default.
base::Result<agent::Config> configFromFlags(const InstallFlags& flags,
                                            const std::string& directory) {
  agent::IPSource ipv4 = TRY(agent::ParseSourceSpec(flags.ipv4));
  agent::IPSource ipv6 = TRY(agent::ParseSourceSpec(flags.ipv6));
  agent::Config config;
  config.Server = flags.server;
  config.CA = flags.ca;
  config.Tenant = flags.tenant;
  config.ID = flags.id;
  config.Token = flags.token;
  // The service runs with / as its working directory, where a relative path names another file.
  config.TokenFile = flags.token_file.empty() ? "" : TRY(base::AbsolutePath(flags.token_file));
  config.ActivationKey = flags.activation_key;
  config.BundleFile = flags.bundle.empty() ? "" : TRY(base::AbsolutePath(flags.bundle));
  config.StateDir = base::JoinPath(directory, "state");
  config.StatusDir = base::JoinPath(directory, "status");
  config.LogFile = base::JoinPath(directory, "agent.log");
  config.Interval = flags.interval;
  config.Heartbeat = flags.heartbeat;
  config.IPv4 = ipv4;
  config.IPv6 = ipv6;
  config.ApplyDefaults();
  TRY(config.Validate());
  return config;
}

// The executables directory, the configuration's and the ones the configuration names.
base::Result<void> makeLayout(const std::string& directory, const agent::Config& config) {
  TRY(base::MakeDirectories(executablesDir(), 0755));
  TRY(base::MakeDirectories(directory, 0755));
  TRY(base::MakeDirectories(config.StateDir, 0700));
  return base::MakeDirectories(config.StatusDir, 0755);
}

// An existing log keeps its content and mode; a failure only means the service
// creates the file itself later.
void createLogFile(const std::string& path) {
  if (base::Result<base::UniqueFd> file = base::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0644))
    ::fchmod(file->get(), 0644);
}

// The log and its old generation, which the service rotates into by copying:
// it may not create or rename files in the root-owned directory.
void createLogFiles(const std::string& path) {
  createLogFile(path);
  createLogFile(path + ".1");
}

base::Result<std::string> runningExecutable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return base::Fail(base::Error::Errno("readlink /proc/self/exe", error.value()));
  return path.string();
}

// Links resolved when the path exists; unchanged otherwise.
std::string resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

// Copies everything, then flushes and closes the new file.
base::Result<void> copyInto(base::UniqueFd& out, const std::string& out_path, int in,
                            const std::string& in_path) {
  if (::fchmod(out.get(), 0755) != 0)
    return base::Fail(base::Error::Errno("chmod " + out_path, errno));
  TRY(base::CopyAll(in, in_path, out.get(), out_path));
  TRY(base::Sync(out.get(), out_path));
  return out.Close(out_path);
}

// The certificate now, so that a bad credential fails the install and not the
// service; then the credential leaves the file and the address is published once.
base::Result<void> enrollAndPublish(agent::Config& config, InstallLog& report) {
  auto agent = TRY(agent::Agent::New(config, newLogger("")));
  base::Context ctx = base::Context::Background().WithTimeout(kEnrollAndPublishLimit);
  base::Result<base::http::CertificatePtr> certificate = agent->Enroll(ctx);
  if (!certificate)
    return base::Wrap("enrollment failed", certificate.error());
  base::Time not_after = TRY(base::TimeFromAsn1(X509_get0_notAfter((*certificate)->leaf())));
  report.Print("enrolled     " + agent->Identity().URI() + " (valid until " +
               base::FormatDate(not_after, base::Zone::utc) + ")\n");

  auto [rewritten, error] = config.ScrubCredentials();
  if (error) {
    report.Print("warning      could not remove the credential from the config: " + error->text() +
                 "\n");
  } else if (rewritten) {
    report.Print("config       bootstrap credential removed (certificate obtained)\n");
  }

  base::Result<agent::CycleOutcome> outcome = agent->Once(ctx, /*force=*/true);
  if (!outcome)
    return base::Wrap("first update failed", outcome.error());
  report.Print(formatResult(*outcome->result) + "\n");
  return {};
}

// Waits, within its own limit, while an update job holds the executables directory.
base::Result<agent::InstallLock> lockExecutables() {
  return agent::LockInstallDirectory(base::Context::Background().WithTimeout(kInstallLockWait),
                                     executablesDir());
}

base::Result<void> saveConfig(agent::Config& config, const std::string& path) {
  if (base::Result<void> saved = config.Save(path); !saved)
    return base::Wrap("write config", saved.error());
  return {};
}

base::Result<void> registerService(const InstallFlags& flags, const std::string& executable,
                                   const std::string& config_path, InstallLog& report) {
  if (flags.no_service) {
    report.Print("service      skipped (--no-service)\n");
    return {};
  }
  if (base::Result<void> installed = service::installService(executable, config_path); !installed)
    return base::Wrap("service registration failed", installed.error());
  report.Print("service      " + service::serviceUnitName() + " installed and started\n");
  return {};
}

}  // namespace

void InstallLog::Print(std::string_view text) {
  *out_ << text << std::flush;
  if (file_.get() >= 0)
    (void)base::WriteAll(file_.get(), text, "install.log");
}

InstallLog installLog(const std::string& directory, std::ostream& out) {
  (void)base::MakeDirectories(directory, 0755);
  std::string path = base::JoinPath(directory, "install.log");
  base::Result<base::UniqueFd> file = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!file)
    return InstallLog(base::UniqueFd(), out);
  ::fchmod(file->get(), 0644);
  std::string header =
      "# " + std::string(version::kProgramName) + " install " +
      base::FormatRFC3339(base::Time::Now(), base::Precision::seconds, base::Zone::local) + "\n";
  (void)base::WriteAll(file->get(), header, path);
  return InstallLog(std::move(*file), out);
}

void blankSecretArguments(std::span<char*> args) {
  if (args.empty() || std::string_view(args[0]) != "install")
    return;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--")
      return;
    std::string_view name = arg.substr(arg.starts_with("--") ? 2 : arg.starts_with("-") ? 1 : 0);
    std::size_t equals = name.find('=');
    std::string_view flag = name.substr(0, equals);
    if (flag != kTokenFlag && flag != kActivationKeyFlag)
      continue;
    if (equals != std::string_view::npos) {
      std::memset(args[i] + (arg.size() - name.size()) + equals + 1, 0, name.size() - equals - 1);
    } else if (i + 1 < args.size()) {
      ++i;
      std::memset(args[i], 0, std::strlen(args[i]));
    }
  }
}

base::Result<std::string> installBinary() {
  std::string running = TRY(runningExecutable());
  std::string target = base::JoinPath(executablesDir(), version::kProgramName);
  // An installed executable reinstalling itself has nothing to copy.
  if (!samePath(running, target))
    TRY(copyFile(running, target));
  return target;
}

bool samePath(const std::string& a, const std::string& b) {
  return base::CleanPath(resolved(a)) == base::CleanPath(resolved(b));
}

base::Result<void> copyFile(const std::string& source, const std::string& destination) {
  base::UniqueFd in = TRY(base::Open(source, O_RDONLY));
  const std::string temporary = destination + ".new";
  base::UniqueFd out = TRY(base::Open(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0755));
  base::Result<void> replaced = copyInto(out, temporary, in.get(), source);
  if (replaced)
    replaced = base::Rename(temporary, destination);
  if (!replaced) {
    (void)base::Remove(temporary);
    return replaced;
  }
  return base::SyncDirectoryOf(destination);
}

Outcome<void> cmdInstall(const std::vector<std::string>& args, const Streams& io) {
  InstallFlags flags(io.err);
  TRY(parseFlags(flags.set, args));
  TRY(requireIdentityAndCredential(flags));
  const std::string config_path = TRY(configPathOf(flags));
  TRY(service::requireAdmin());

  const std::string directory = base::DirectoryOf(config_path);
  InstallLog report = installLog(directory, io.out);
  if (flags.replace)
    removePreviousService(report);
  agent::Config config = TRY(configFromFlags(flags, directory));
  TRY(makeLayout(directory, config));
  createLogFiles(config.LogFile);
  // Held to the end, so that an update job cannot swap the program under the install.
  agent::InstallLock lock = TRY(lockExecutables());
  const std::string executable = TRY(installBinary());
  TRY(saveConfig(config, config_path));
  report.Print("config       " + config_path + "\nbinary       " + executable + "\n");
  TRY(enrollAndPublish(config, report));
  TRY(service::fixOwnership(directory));
  return registerService(flags, executable, config_path, report);
}

}  // namespace cli
