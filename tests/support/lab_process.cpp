/*
 * Starts and supervises the child processes that tests need, all through one spawn helper that
 * puts an emulator in front of project programs on cross builds. RunProcess runs a program to
 * completion: it feeds its stdin and collects its stdout and stderr through pipes, all under one
 * deadline. Lab::Start makes a scratch directory, runs `pelicor-lab init` there, then starts
 * `pelicor-lab serve` and reads the service URLs from its stdout until it prints "ready"; its
 * stderr is appended to serve.log. Lab::Run and the commands built on it run one-off `pelicor-lab`
 * subcommands against that directory. BackgroundProcess keeps a program running with its output in
 * a file until it is waited for or destroyed.
 */
#include "support/lab_process.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/strings.h"

extern char** environ;

namespace labtest {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using Clock = std::chrono::steady_clock;

// Every deadline here is a limit, not a sleep: each loop returns as soon as its process answers or
// exits.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kCommandTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(10);

struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;
};

// Both ends are close-on-exec, so a child keeps only the copies that spawn dup2's onto 0, 1 and 2.
// Without it, another child could hold a write end open and the reader would never see EOF.
Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return Fail(Error::Errno("pipe", errno));
  return Pipe{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words)
    text += (text.empty() ? "" : " ") + word;
  return text;
}

// The current environment with `extra` ("NAME=value") replacing or adding entries.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::set<std::string> replaced;
  for (const std::string& entry : extra)
    replaced.insert(entry.substr(0, entry.find('=')));
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    if (!replaced.contains(text.substr(0, text.find('='))))
      env.push_back(std::move(text));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers point into `words`, so that vector must outlive the list and must not grow while
// the list is in use.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> list;
  for (std::string& word : words)
    list.push_back(word.data());
  list.push_back(nullptr);
  return list;
}

struct SpawnFds {
  int in = -1;   // -1: /dev/null
  int out = -1;  // -1: /dev/null
  int err = -1;  // -1: /dev/null
};

// Owns a posix_spawn_file_actions_t and pairs its init with destroy, including on the early return
// after a failed spawn.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The machine an ELF executable was built for (its e_machine); nullopt for a
// script or anything else that is not an ELF file.
std::optional<std::uint16_t> elfMachine(const std::string& path) {
  unsigned char header[EI_NIDENT + 4];  // e_ident, e_type, e_machine
  std::ifstream file(path, std::ios::binary);
  if (!file.read(reinterpret_cast<char*>(header), sizeof header) ||
      std::memcmp(header, ELFMAG, SELFMAG) != 0 || header[EI_DATA] != ELFDATA2LSB) {
    return std::nullopt;
  }
  // e_machine is read as little-endian: bytes 0x34 then 0x12 give 0x1234. Big-endian files have
  // already returned nullopt.
  return std::uint16_t(header[EI_NIDENT + 2] | header[EI_NIDENT + 3] << 8);
}

// A cross build's tests run under an emulator (PELICOR_EMULATOR, set by CTest),
// and so must the project's programs they start: the host's kernel runs no
// foreign executable by itself, and no handler is registered for them, so that
// testing leaves the host's settings alone. The first argument naming a
// program built for the same machine as this test gets the emulator in front;
// the arguments before it are host programs that end by running it (unshare,
// setpriv, env, sh -c 'exec "$@"'), and those after it are its own.
void runProjectProgramEmulated(std::vector<std::string>& argv) {
  const char* emulator = std::getenv("PELICOR_EMULATOR");
  if (emulator == nullptr || *emulator == '\0')
    return;
  std::optional<std::uint16_t> own = elfMachine("/proc/self/exe");
  for (auto word = argv.begin(); word != argv.end(); ++word) {
    // A word only counts when it contains a '/' (a path, not a name looked up in PATH) and its
    // machine equals this test's. Because `own` must be set, two nullopts never compare equal, so
    // scripts and non-ELF files are skipped.
    if (word->find('/') != std::string::npos && own && elfMachine(*word) == own) {
      argv.insert(word, emulator);
      return;
    }
  }
}

Result<pid_t> spawn(std::vector<std::string> argv, const std::vector<std::string>& extra_env,
                    const SpawnFds& fds) {
  runProjectProgramEmulated(argv);
  FileActions actions;
  // A descriptor of -1 opens /dev/null on the target instead. Because the child's 0, 1 and 2
  // always get some file, it never inherits the test's own terminal or pipes.
  auto attach = [&](int fd, int target, int flags) {
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(actions.get(), fd, target);
    } else {
      posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", flags, 0);
    }
  };
  attach(fds.in, 0, O_RDONLY);
  attach(fds.out, 1, O_WRONLY);
  attach(fds.err, 2, O_WRONLY);
  std::vector<std::string> env = environment(extra_env);
  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<char*> env_pointers = pointers(env);
  pid_t pid = -1;
  // posix_spawnp searches PATH when argv[0] has no '/', which is how plain "curl" is found.
  int error = posix_spawnp(&pid, argv[0].c_str(), actions.get(), nullptr, argv_pointers.data(),
                           env_pointers.data());
  if (error != 0)
    return Fail(Error::Errno("spawn " + argv[0], error));
  return pid;
}

// A death by signal maps to 128 plus the signal number, as shells report it: SIGKILL (9) gives
// 137. -1 is for anything else.
int exitStatus(int wait_status) {
  if (WIFEXITED(wait_status))
    return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status))
    return 128 + WTERMSIG(wait_status);
  return -1;
}

// Waits for the child until the deadline; nullopt when it is still running.
// `usage`, when given, receives the child's resource usage.
std::optional<int> waitUntil(pid_t pid, Clock::time_point deadline, rusage* usage = nullptr) {
  for (;;) {
    int status = 0;
    pid_t done = ::wait4(pid, &status, WNOHANG, usage);
    if (done == pid)
      return exitStatus(status);
    // A failure other than EINTR (for example, no such child) gives -1 rather than waiting out the
    // deadline.
    if (done < 0 && errno != EINTR)
      return -1;
    if (Clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int killAndWait(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  // Retries only on EINTR, so a signal arriving during the wait cannot leave the killed child
  // unreaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exitStatus(status);
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE in the
// test process: the signal is blocked on this thread and any pending one consumed.
ssize_t writeQuietly(int fd, const char* data, std::size_t size) {
  sigset_t pipe_signal, old_mask;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // SIGPIPE for a failed write goes to the writing thread. Blocked, it stays pending instead of
  // killing the test, and the zero-timeout sigtimedwait removes it so that restoring the mask does
  // not deliver it.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  ssize_t written = ::write(fd, data, size);
  // Saved because the signal calls that follow may overwrite errno before the caller reads it.
  int error = errno;
  if (written < 0 && error == EPIPE) {
    struct timespec zero = {0, 0};
    sigtimedwait(&pipe_signal, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = error;
  return written;
}

std::string readLog(const std::string& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace

std::string BinDir() {
  return PELICOR_BIN_DIR;
}

std::string FaultShim() {
  return PELICOR_FAULT_SHIM;
}

std::vector<std::string> FaultShimEnv(std::vector<std::string> settings, const std::string& shim) {
  settings.push_back("LD_PRELOAD=" + shim);
  return settings;
}

std::string TestReleaseKey() {
  return PELICOR_TEST_RELEASE_KEY;
}

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout,
                                 const std::vector<std::string>& extra_env,
                                 const std::string& stdin_text) {
  if (argv.empty())
    return Fail("run: no program");
  Clock::time_point deadline = Clock::now() + timeout;
  Pipe in = TRY(makePipe());
  Pipe out = TRY(makePipe());
  Pipe err = TRY(makePipe());
  // The child gets the pipe ends it uses. The parent then closes its own copies of those ends so
  // that EOF on out and err arrives once the child and its descendants have closed theirs.
  pid_t pid = TRY(spawn(argv, extra_env, {in.read.get(), out.write.get(), err.write.get()}));
  in.read.Reset();
  out.write.Reset();
  err.write.Reset();
  // With nothing to send, stdin is closed at once, so the child reads EOF instead of waiting for
  // input.
  if (stdin_text.empty())
    in.write.Reset();
  // Non-blocking, so a large stdin cannot stall this loop while the child's output pipes fill up,
  // which would leave both sides waiting on each other.
  if (in.write.get() >= 0)
    ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);

  ProcessResult result{-1, "", ""};
  std::size_t written = 0;
  while (out.read.get() >= 0 || err.read.get() >= 0) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      killAndWait(pid);
      return Fail(joined(argv) + ": timed out after " + std::to_string(timeout.count()) + "ms");
    }
    // Ends already closed are -1; poll ignores negative descriptors and reports no events for
    // them, so the array keeps a fixed shape.
    pollfd polls[3] = {
        {out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}, {in.write.get(), POLLOUT, 0}};
    // Waking at least every 100 ms lets the deadline check at the top of the loop run even when
    // the child is silent.
    if (::poll(polls, 3, int(std::min<long>(remaining.count(), 100))) < 0 && errno != EINTR) {
      int error = errno;
      killAndWait(pid);
      return Fail(Error::Errno("poll", error));
    }
    if (polls[2].revents != 0) {
      ssize_t count =
          writeQuietly(in.write.get(), stdin_text.data() + written, stdin_text.size() - written);
      if (count > 0)
        written += std::size_t(count);
      // EAGAIN only means the pipe is full, so the rest is written on a later POLLOUT. Any other
      // error, such as EPIPE from a child that stopped reading, or the last byte written, closes
      // stdin.
      if ((count < 0 && errno != EAGAIN) || written == stdin_text.size())
        in.write.Reset();
    }
    for (int i = 0; i < 2; ++i) {
      if (polls[i].revents == 0)
        continue;
      base::UniqueFd& fd = i == 0 ? out.read : err.read;
      char buffer[16384];
      ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
      if (count > 0) {
        (i == 0 ? result.out : result.err).append(buffer, std::size_t(count));
      } else if (count == 0 || errno != EINTR) {
        fd.Reset();
      }
    }
  }
  // Reached with stdin still open when the child closed its outputs first. Closing it here keeps a
  // child that is still reading from waiting for input.
  in.write.Reset();
  // Uses what is left of the same deadline, so the whole run, output and exit together, stays
  // within `timeout`.
  std::optional<int> status = waitUntil(pid, deadline);
  if (!status) {
    killAndWait(pid);
    return Fail(joined(argv) + ": timed out after " + std::to_string(timeout.count()) + "ms");
  }
  result.exit_status = *status;
  return result;
}

Result<std::unique_ptr<Lab>> Lab::Start(LabOptions options) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pelicor-lab-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, so `pattern` then holds the real directory
  // name.
  if (::mkdtemp(pattern.data()) == nullptr)
    return Fail(Error::Errno("mkdtemp", errno));
  auto lab = std::make_unique<Lab>(Passkey());
  lab->dir_ = pattern;
  lab->log_path_ = lab->dir_ + "/serve.log";
  std::vector<std::string> init = {"init", lab->dir_};
  if (!options.release_key.empty())
    init.insert(init.end(), {"--release-key", options.release_key});
  TRY(lab->Run(init));

  // Port 0 leaves the choice of port to the lab, and serve learns each actual address from the
  // lab's output.
  std::string host = options.ipv6 ? "[::1]:0" : "127.0.0.1:0";
  // Kept on the Lab so that Restart serves again with exactly the same arguments.
  lab->serve_argv_ = {BinDir() + "/pelicor-lab", "serve", lab->dir_, "--ca", host, "--api", host};
  std::vector<std::string>& argv = lab->serve_argv_;
  if (options.echo)
    argv.insert(argv.end(), {"--echo", host});
  if (!options.echo_answer.empty())
    argv.insert(argv.end(), {"--echo-answer", options.echo_answer});
  if (!options.cert_lifetime.empty()) {
    argv.insert(argv.end(), {"--cert-lifetime", options.cert_lifetime});
  }
  TRY(lab->serve());
  return lab;
}

Result<void> Lab::Restart() {
  TRY(Stop());
  return serve();
}

// Precondition: serve_argv_ and log_path_ are set, which Start does before its first call.
Result<void> Lab::serve() {
  // Cleared first, so after a restart no URL from the previous run can survive if the new run
  // omits it.
  ca_url_.clear();
  api_url_.clear();
  echo_url_.clear();
  notes_.clear();
  Pipe out = TRY(makePipe());
  // Opened for append, so the log of a restarted lab follows the earlier run's.
  base::UniqueFd log = TRY(base::Open(log_path_, O_WRONLY | O_CREAT | O_APPEND, 0600));
  pid_ = TRY(spawn(serve_argv_, {}, {-1, out.write.get(), log.get()}));
  out.write.Reset();

  // The lab prints one "<service> <url>" line per service, a line for each fault
  // in force, then "ready".
  Clock::time_point deadline = Clock::now() + kStartTimeout;
  std::string pending;
  for (;;) {
    std::size_t newline;
    // Only complete lines are handled; a partial line stays in `pending` until the rest of it is
    // read.
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (line == "ready")
        return {};
      std::size_t space = line.find(' ');
      std::string service = line.substr(0, space);
      std::string url = space == std::string::npos ? "" : line.substr(space + 1);
      if (service == "ca") {
        ca_url_ = url;
      } else if (service == "api") {
        api_url_ = url;
      } else if (service == "echo") {
        echo_url_ = url;
      } else {
        notes_.push_back(line);
      }
    }
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0)
      return Fail("pelicor-lab serve: not ready within 30s");
    pollfd poll_out = {out.read.get(), POLLIN, 0};
    ::poll(&poll_out, 1, int(std::min<long>(remaining.count(), 100)));
    if (poll_out.revents == 0)
      continue;
    char buffer[4096];
    ssize_t count = ::read(out.read.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    // EOF before "ready" means the lab closed its stdout, normally by exiting.
    if (count <= 0) {
      // Give the process a moment to finish writing its error and exit.
      std::optional<int> status = waitUntil(pid_, Clock::now() + std::chrono::seconds(5));
      // pid_ is cleared only once the child is reaped. If it is still running, Stop, whether
      // called directly or from the destructor, still kills it.
      if (status)
        pid_ = -1;
      return Fail("pelicor-lab serve ended before it was ready" +
                  (status ? " (exit status " + std::to_string(*status) + ")" : std::string()) +
                  ": " + base::TrimSpace(Log()));
    }
    pending.append(buffer, std::size_t(count));
  }
}

Lab::~Lab() {
  (void)Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

Result<int> Lab::Stop() {
  if (pid_ <= 0)
    return Fail("lab is not running");
  // pid_ is cleared before signalling, so a second Stop reports that the lab is not running
  // instead of signalling a reaped, possibly reused pid.
  pid_t pid = std::exchange(pid_, -1);
  ::kill(pid, SIGTERM);
  std::optional<int> status = waitUntil(pid, Clock::now() + kStopTimeout);
  if (status)
    return *status;
  killAndWait(pid);
  return Fail("pelicor-lab serve did not stop within 10s of SIGTERM; killed");
}

Result<std::string> Lab::Run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {BinDir() + "/pelicor-lab"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult result = TRY(RunProcess(argv, kCommandTimeout));
  if (result.exit_status != 0) {
    return Fail("pelicor-lab " + joined(args) + ": exit status " +
                std::to_string(result.exit_status) + ": " + base::TrimSpace(result.err));
  }
  // Trimmed, so callers get a token or key without the trailing newline.
  return base::TrimSpace(result.out);
}

Result<std::string> Lab::Token(const std::string& tenant, const std::string& id) const {
  return Run({"token", dir_, "--tenant", tenant, "--id", id});
}

Result<std::string> Lab::ActivationKey(const std::string& tenant) const {
  return Run({"activation-key", dir_, "--tenant", tenant});
}

// Runs `pelicor-lab fault <dir> <path> <options...>`; what a fault does is up to the lab, which
// reports faults in force as note lines at its next start.
Result<void> Lab::Fault(const std::string& path, const std::vector<std::string>& options) const {
  std::vector<std::string> args = {"fault", dir_, path};
  args.insert(args.end(), options.begin(), options.end());
  TRY(Run(args));
  return {};
}

Result<void> Lab::ClearFaults() const {
  TRY(Run({"fault", dir_, "--clear-all"}));
  return {};
}

std::string Lab::Log() const {
  return readLog(log_path_);
}

Result<std::unique_ptr<BackgroundProcess>> BackgroundProcess::Start(
    const std::vector<std::string>& argv, const std::string& output_path,
    const std::vector<std::string>& extra_env) {
  if (argv.empty())
    return Fail("start: no program");
  base::UniqueFd output = TRY(base::Open(output_path, O_WRONLY | O_CREAT | O_APPEND, 0600));
  // Stdout and stderr share one descriptor, so their lines interleave in the file in the order
  // written.
  pid_t pid = TRY(spawn(argv, extra_env, {-1, output.get(), output.get()}));
  return std::make_unique<BackgroundProcess>(pid);
}

BackgroundProcess::~BackgroundProcess() {
  // exit_status_ is set only once the child has been reaped. The kill and wait are skipped
  // afterwards, so a pid that may since have been reused is never touched.
  if (!exit_status_)
    killAndWait(pid_);
}

void BackgroundProcess::Signal(int signal) const {
  if (!exit_status_)
    ::kill(pid_, signal);
}

// Once the child has been reaped, its status is cached and returned again, and `usage` is filled
// only by the call that reaped it.
std::optional<int> BackgroundProcess::Wait(std::chrono::milliseconds timeout, rusage* usage) {
  if (!exit_status_)
    exit_status_ = waitUntil(pid_, Clock::now() + timeout, usage);
  return exit_status_;
}

}  // namespace labtest
