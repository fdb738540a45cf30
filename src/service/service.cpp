#include "service/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <initializer_list>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"

namespace service {
namespace {

// Where the service unit points its readers.
constexpr std::string_view kDocumentationURL = "https://docs.olvenar.net/pelicor/agent";

// The files and directories in the configuration's directory that the service
// writes, handed to the service account in this order.
constexpr std::array<std::string_view, 5> kDataFiles = {"agent.yaml", "agent.log", "agent.log.1",
                                                        "state", "status"};

// The unit file text: each line ended by a line feed.
std::string unitText(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

// The agent itself, as the service account, confined to its configuration's
// directory; restarted 30 s after any exit, which is how an update takes effect.
std::string serviceUnitText(const std::string& executable, const std::string& config) {
  const std::string account(kServiceAccount);
  return unitText({
      "[Unit]",
      "Description=Olvenar Pelicor Agent",
      "Documentation=" + std::string(kDocumentationURL),
      "After=network-online.target",
      "Wants=network-online.target",
      "",
      "[Service]",
      "Type=simple",
      "User=" + account,
      "Group=" + account,
      "ExecStart=" + executable + " run --config " + config,
      "Restart=always",
      "RestartSec=30",
      "NoNewPrivileges=yes",
      "ProtectSystem=strict",
      "ProtectHome=yes",
      "PrivateTmp=yes",
      "ReadWritePaths=" + base::DirectoryOf(config),
      "",
      "[Install]",
      "WantedBy=multi-user.target",
  });
}

// Runs as root, as installing an update needs; only the timer starts it.
std::string updateUnitText(const std::string& executable, const std::string& config) {
  return unitText({
      "[Unit]",
      "Description=Olvenar Pelicor Agent \u2014 apply signed updates",
      "After=network-online.target",
      "",
      "[Service]",
      "Type=oneshot",
      "ExecStart=" + executable + " update --config " + config,
  });
}

std::string updateTimerText() {
  return unitText({
      "[Unit]",
      "Description=Olvenar Pelicor Agent \u2014 check for updates",
      "",
      "[Timer]",
      "OnBootSec=10min",
      "OnUnitActiveSec=6h",
      "RandomizedDelaySec=1h",
      "Persistent=true",
      "",
      "[Install]",
      "WantedBy=timers.target",
  });
}

// "<what>: exit status 1: <the program's output, trimmed>"
base::Error runFailure(const std::string& what, const base::ProgramRun& run) {
  return base::Error(what + ": " + run.error->text() + ": " + base::TrimSpace(run.output));
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words)
    text += (text.empty() ? "" : " ") + word;
  return text;
}

base::Result<void> systemctl(const std::vector<std::string>& args) {
  base::ProgramRun run = base::RunProgram("systemctl", args);
  if (run.error)
    return std::unexpected(runFailure("systemctl " + joinWords(args), run));
  return {};
}

// Whether the local password file names the account; other account databases
// are not asked, since useradd writes this file.
bool accountExists(std::string_view name) {
  base::Result<std::string> passwd = base::ReadFile("/etc/passwd");
  if (!passwd)
    return false;
  std::string entry = "\n" + std::string(name) + ":";
  return ("\n" + *passwd).find(entry) != std::string::npos;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Written whole in place with mode 0644, whatever the umask or an older file's mode.
base::Result<void> writeUnit(const std::string& path, std::string_view text) {
  base::UniqueFd file = TRY(base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (::fchmod(file.get(), 0644) != 0)
    return std::unexpected(base::Error::Errno("chmod " + path, errno));
  TRY(base::WriteAll(file.get(), text, path));
  return file.Close(path);
}

}  // namespace

std::string serviceUnitName() {
  return std::string(kServiceName) + ".service";
}

std::string updateUnitName() {
  return std::string(kServiceName) + "-update.service";
}

std::string updateTimerName() {
  return std::string(kServiceName) + "-update.timer";
}

std::string unitPath(std::string_view unit) {
  return base::JoinPath(kUnitDir, unit);
}

std::string dropInDir() {
  return unitPath(serviceUnitName()) + ".d";
}

std::string hardeningDropInPath() {
  return base::JoinPath(dropInDir(), "hardening.conf");
}

bool serviceInstalled() {
  return base::Exists(unitPath(serviceUnitName()));
}

base::Result<void> requireAdmin() {
  if (::geteuid() != 0)
    return base::Fail("run this command as root (sudo)");
  return {};
}

base::Result<void> restartService() {
  base::ProgramRun run = base::RunProgram("systemctl", {"restart", std::string(kServiceName)});
  if (run.error)
    return std::unexpected(runFailure("systemctl restart", run));
  return {};
}

base::Result<void> fixOwnership(const std::string& directory) {
  std::string account(kServiceAccount);
  if (!accountExists(account)) {
    base::ProgramRun run = base::RunProgram(
        "useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", account});
    if (run.error)
      return std::unexpected(runFailure("create user " + account, run));
  }
  for (std::string_view name : kDataFiles) {
    std::string path = base::JoinPath(directory, name);
    if (!exists(path))
      continue;
    base::ProgramRun run = base::RunProgram("chown", {"-R", account + ":" + account, path});
    if (run.error)
      return std::unexpected(runFailure("chown " + path, run));
  }
  return {};
}

base::Result<void> installService(const std::string& executable, const std::string& config) {
  TRY(writeUnit(unitPath(serviceUnitName()), serviceUnitText(executable, config)));
  TRY(base::MakeDirectories(dropInDir(), 0755));
  TRY(writeUnit(hardeningDropInPath(), hardeningDropIn()));
  TRY(writeUnit(unitPath(updateUnitName()), updateUnitText(executable, config)));
  TRY(writeUnit(unitPath(updateTimerName()), updateTimerText()));
  TRY(systemctl({"daemon-reload"}));
  TRY(systemctl({"enable", "--now", std::string(kServiceName)}));
  return systemctl({"enable", "--now", updateTimerName()});
}

base::Result<void> uninstallService() {
  if (!serviceInstalled())
    return base::Fail("service " + std::string(kServiceName) + " is not installed");
  base::RunProgram("systemctl", {"disable", "--now", updateTimerName()});
  base::ProgramRun disabled =
      base::RunProgram("systemctl", {"disable", "--now", std::string(kServiceName)});
  if (disabled.error)
    return std::unexpected(runFailure("systemctl disable", disabled));
  TRY(base::Remove(unitPath(serviceUnitName())));
  (void)base::Remove(unitPath(updateUnitName()));
  (void)base::Remove(unitPath(updateTimerName()));
  // The drop-in directory goes only when nothing else is left in it.
  (void)base::Remove(hardeningDropInPath());
  ::rmdir(dropInDir().c_str());
  base::RunProgram("systemctl", {"daemon-reload"});
  return {};
}

}  // namespace service
