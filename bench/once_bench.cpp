// Times `pelicor-agent once` against a local lab with a cached certificate and a
// static address, and reports the wall time and peak resident memory of each run.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <filesystem>
#include <fstream>
#include <vector>

#include "support/lab_process.h"

// The environment is handed to posix_spawn so the child inherits it.
extern char** environ;

namespace {

struct Run {
  // The status stays -1 when posix_spawn fails, which main treats as a failed run.
  int exit_status = -1;
  double milliseconds = 0;
  long peak_rss_kib = 0;
};

// Runs the program with its output discarded; wait4 reports its peak memory.
Run measure(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Both output streams are discarded, so a failing run shows only through its exit status.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Run run;
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  // posix_spawn does not search PATH, so args[0] must be a path, as the BinDir one is.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    // A run killed by a signal is reported the way a shell does it: 128 plus the signal number, so
    // SIGKILL (9) gives 137.
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // On Linux ru_maxrss is in KiB.
    run.peak_rss_kib = usage.ru_maxrss;
  }
  // The time includes spawning and waiting, and it is set even when the spawn failed.
  run.milliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

}  // namespace

int main() {
  auto lab = labtest::Lab::Start();
  if (!lab) {
    std::fprintf(stderr, "lab: %s\n", lab.error().text().c_str());
    return 1;
  }
  auto token = (*lab)->Token("bench", "once");
  if (!token) {
    std::fprintf(stderr, "token: %s\n", token.error().text().c_str());
    return 1;
  }
  std::filesystem::path dir = (*lab)->dir() + "/agent";
  std::filesystem::create_directories(dir);
  std::string config = (dir / "agent.yaml").string();
  std::ofstream(config) << "server: " << (*lab)->api_url() << "\nca: " << (*lab)->ca_url()
                        << "\ntenant: bench\nid: once\ntoken: " << *token
                        << "\nbundleFile: " << (*lab)->root_pem()
                        << "\nstateDir: " << (dir / "state").string()
                        << "\nipv4:\n    mode: static\n    address: 203.0.113.7\n";

  std::vector<std::string> argv = {labtest::BinDir() + "/pelicor-agent", "once", "--config",
                                   config};
  // This run enrolls and caches the certificate in the state directory, so the timed runs below
  // find it there.
  Run enrollment = measure(argv);
  if (enrollment.exit_status != 0) {
    std::fprintf(stderr, "first run (enrollment) failed with status %d\n", enrollment.exit_status);
    return 1;
  }
  std::printf("first run, enrolling: %.1f ms, peak RSS %ld KiB\n", enrollment.milliseconds,
              enrollment.peak_rss_kib);

  constexpr int kRuns = 20;
  std::vector<double> times;
  long peak = 0;
  for (int i = 0; i < kRuns; ++i) {
    Run run = measure(argv);
    if (run.exit_status != 0) {
      std::fprintf(stderr, "run %d failed with status %d\n", i, run.exit_status);
      return 1;
    }
    times.push_back(run.milliseconds);
    // The reported memory is the maximum over all runs, not a median.
    peak = std::max(peak, run.peak_rss_kib);
  }
  // After sorting, times[kRuns / 2] is index 10 of 20, the upper middle.
  std::sort(times.begin(), times.end());
  std::printf(
      "cached certificate, static address, %d runs: median %.1f ms, max %.1f ms, "
      "peak RSS %ld KiB\n",
      kRuns, times[kRuns / 2], times.back(), peak);
  return 0;
}
