/*
 * Runs external programs and checks for root; the service restart is built on both. runProgram
 * spawns a program with stdin on /dev/null and with stdout and stderr merged into one pipe. It
 * reads that pipe to end of file, then waits for the child and turns its wait status into an error
 * through exitError.
 */
#include "cmd/pelicor-agent/service.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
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
    // strsignal text such as "Killed" becomes "killed" below, giving "signal: killed"; without a
    // description the signal number is used.
    const char* description = ::strsignal(WTERMSIG(status));
    std::string name =
        description != nullptr ? description : "signal " + std::to_string(WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
      name[0] = char(name[0] - 'A' + 'a');
    return base::Error("signal: " + name);
  }
  // Reached only for a status that is neither a normal exit nor a death by signal.
  return base::Error("wait status " + std::to_string(status));
}

}  // namespace

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child, except the copies dup2 makes on stdout
  // and stderr, which do not inherit the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return {"", base::Error::Errno("exec " + program, errno)};
  base::UniqueFd read_end(pipe_fds[0]);
  base::UniqueFd write_end(pipe_fds[1]);

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO);

  std::vector<char*> argv;
  // argv[0] is the program name as given, and the array ends with a null pointer as exec requires.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawnp looks the name up on PATH and passes this process's environment.
  int spawned = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  write_end.Reset();  // the child holds the only writer now, so the read ends with it
  if (spawned != 0)
    return {"", base::Error::Errno("exec " + program, spawned)};

  ProgramRun run;
  // The pipe is drained before waiting, so a child that fills the pipe buffer cannot block while
  // the parent waits for it.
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
  // On failure the message carries both the exit reason and systemctl's trimmed output.
  ProgramRun run = runProgram("systemctl", {"restart", std::string(kServiceName)});
  if (run.error) {
    return base::Fail("systemctl restart: " + run.error->text() + ": " +
                      base::TrimSpace(run.output));
  }
  return {};
}
