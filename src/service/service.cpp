#include "service/service.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"

extern char** environ;

namespace {

// posix_spawn's file actions, released with the object.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Spawn attributes that give the child an empty signal mask: the run command
// blocks SIGINT and SIGTERM for its signal descriptor, and a program started
// from it must still stop on them.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Reads until end of file; a read error ends the output early.
std::string readToEnd(int fd) {
  std::string output;
  char buffer[4096];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      return output;
    output.append(buffer, std::size_t(count));
  }
}

// "exit status 9" or "signal: killed", as the wait status says.
std::optional<base::Error> exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0)
      return std::nullopt;
    return base::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* description = ::strsignal(WTERMSIG(status));
    std::string name =
        description != nullptr ? description : "signal " + std::to_string(WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
      name[0] = char(name[0] - 'A' + 'a');
    return base::Error("signal: " + name);
  }
  return base::Error("wait status " + std::to_string(status));
}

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
std::string serviceUnit(const std::string& executable, const std::string& config) {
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
std::string updateUnit(const std::string& executable, const std::string& config) {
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

std::string updateTimer() {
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
base::Error runFailure(const std::string& what, const ProgramRun& run) {
  return base::Error(what + ": " + run.error->text() + ": " + base::TrimSpace(run.output));
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words)
    text += (text.empty() ? "" : " ") + word;
  return text;
}

base::Result<void> systemctl(const std::vector<std::string>& args) {
  ProgramRun run = runProgram("systemctl", args);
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
base::Result<void> writeUnit(std::string_view path, std::string_view text) {
  std::string name(path);
  base::UniqueFd file(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0)
    return std::unexpected(base::Error::Errno("open " + name, errno));
  if (::fchmod(file.get(), 0644) != 0)
    return std::unexpected(base::Error::Errno("chmod " + name, errno));
  TRY(base::WriteAll(file.get(), text, name));
  return file.Close(name);
}

}  // namespace

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return {"", base::Error::Errno("exec " + program, errno)};
  base::UniqueFd read_end(pipe_fds[0]);
  base::UniqueFd write_end(pipe_fds[1]);

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  SpawnAttributes attributes;
  int spawned =
      ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  write_end.Reset();  // the child holds the only writer now, so the read ends with it
  if (spawned != 0)
    return {"", base::Error::Errno("exec " + program, spawned)};

  ProgramRun run;
  run.output = readToEnd(read_end.get());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return {run.output, base::Error::Errno("wait " + program, errno)};
  }
  run.error = exitError(status);
  return run;
}

base::Result<void> requireAdmin() {
  if (::geteuid() != 0)
    return base::Fail("run this command as root (sudo)");
  return {};
}

base::Result<void> restartService() {
  ProgramRun run = runProgram("systemctl", {"restart", std::string(kServiceName)});
  if (run.error)
    return std::unexpected(runFailure("systemctl restart", run));
  return {};
}

base::Result<void> fixOwnership(const std::string& directory) {
  std::string account(kServiceAccount);
  if (!accountExists(account)) {
    ProgramRun run = runProgram(
        "useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", account});
    if (run.error)
      return std::unexpected(runFailure("create user " + account, run));
  }
  for (std::string_view name : kDataFiles) {
    std::string path = base::JoinPath(directory, name);
    if (!exists(path))
      continue;
    ProgramRun run = runProgram("chown", {"-R", account + ":" + account, path});
    if (run.error)
      return std::unexpected(runFailure("chown " + path, run));
  }
  return {};
}

base::Result<void> installService(const std::string& executable, const std::string& config) {
  TRY(writeUnit(kServiceUnitPath, serviceUnit(executable, config)));
  TRY(base::MakeDirectories(std::string(kDropInDir), 0755));
  TRY(writeUnit(kHardeningDropInPath, hardeningDropIn()));
  TRY(writeUnit(kUpdateUnitPath, updateUnit(executable, config)));
  TRY(writeUnit(kUpdateTimerPath, updateTimer()));
  TRY(systemctl({"daemon-reload"}));
  TRY(systemctl({"enable", "--now", std::string(kServiceName)}));
  return systemctl({"enable", "--now", "pelicor-agent-update.timer"});
}

base::Result<void> uninstallService() {
  struct stat info {};
  if (::stat(std::string(kServiceUnitPath).c_str(), &info) != 0)
    return base::Fail("service " + std::string(kServiceName) + " is not installed");
  runProgram("systemctl", {"disable", "--now", "pelicor-agent-update.timer"});
  ProgramRun disabled = runProgram("systemctl", {"disable", "--now", std::string(kServiceName)});
  if (disabled.error)
    return std::unexpected(runFailure("systemctl disable", disabled));
  if (::unlink(std::string(kServiceUnitPath).c_str()) != 0)
    return std::unexpected(base::Error::Errno("remove " + std::string(kServiceUnitPath), errno));
  ::unlink(std::string(kUpdateUnitPath).c_str());
  ::unlink(std::string(kUpdateTimerPath).c_str());
  // The drop-in directory goes only when nothing else is left in it.
  ::unlink(std::string(kHardeningDropInPath).c_str());
  ::rmdir(std::string(kDropInDir).c_str());
  runProgram("systemctl", {"daemon-reload"});
  return {};
}
