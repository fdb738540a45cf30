// The idle footprint of `pelicor-agent run` against a local lab: resident memory,
// CPU time (from /proc schedstat) and wakeups (voluntary context switches) over
// a quiet minute after its first cycle, beside one `once` with a cached
// certificate. Targets: at most 1 ms of CPU and 40 wakeups per idle minute.
// Beside them it prints this machine's floor: the CPU time that a bare thread
// spends per wakeup when it wakes every 2 s only to look for a file, as the
// agent's trigger poll does; under virtualisation that floor alone can exceed
// the target.
//
//   bench_idle [seconds]   (60 by default)
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/lab_process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr double kCpuTargetMsPerMinute = 1.0;
constexpr double kWakeupTargetPerMinute = 40.0;

// One process's counters summed over its threads.
struct Sample {
  long long cpu_ns = 0;
  long long voluntary_switches = 0;
  long rss_kib = 0;
  int threads = 0;
};

// The first number after `key` in a /proc status file.
long long statusField(const std::string& path, const std::string& key) {
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with(key))
      return std::atoll(line.c_str() + key.size());
  }
  return 0;
}

Sample sample(pid_t pid) {
  Sample result;
  std::string process = "/proc/" + std::to_string(pid);
  for (const fs::directory_entry& task : fs::directory_iterator(process + "/task")) {
    long long on_cpu = 0;
    std::ifstream(task.path() / "schedstat") >> on_cpu;
    result.cpu_ns += on_cpu;
    result.voluntary_switches +=
        statusField((task.path() / "status").string(), "voluntary_ctxt_switches:");
    ++result.threads;
  }
  result.rss_kib = long(statusField(process + "/status", "VmRSS:"));
  return result;
}

// Runs `once` to its end and reports what wait4 saw.
bool measureOnce(const std::string& label, const std::string& agent, const std::string& config) {
  auto started =
      labtest::BackgroundProcess::Start({agent, "once", "--config", config}, "/dev/null");
  if (!started)
    return false;
  Clock::time_point start = Clock::now();
  rusage usage{};
  if ((*started)->Wait(std::chrono::milliseconds(60000), &usage) != 0) {
    std::fprintf(stderr, "once failed\n");
    return false;
  }
  double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  double cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  std::printf("once (%s): %.1f ms wall, %.1f ms CPU, %ld wakeups, peak RSS %ld KiB\n",
              label.c_str(), wall_ms, cpu_ms, usage.ru_nvcsw, usage.ru_maxrss);
  return true;
}

// The calling thread's time on the CPU.
long long threadCpuNs() {
  long long on_cpu = 0;
  std::ifstream("/proc/thread-self/schedstat") >> on_cpu;
  return on_cpu;
}

// The CPU time per wakeup of a thread that sleeps 2 s and looks for a file,
// `wakeups` times.
double bareWakeupUs(int wakeups) {
  long long start = threadCpuNs();
  for (int i = 0; i < wakeups; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::error_code ignored;
    (void)fs::exists("/nonexistent/update-now", ignored);
  }
  return (threadCpuNs() - start) / 1e3 / wakeups;
}

bool firstCycleDone(const std::string& status_file) {
  std::ifstream file(status_file);
  std::stringstream text;
  text << file.rdbuf();
  std::string content = text.str();
  return content.find("\"lastAttempt\"") != std::string::npos &&
         content.find("\"lastAttempt\": \"0001-") == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: bench_idle [seconds]\n");
    return 2;
  }
  auto lab = labtest::Lab::Start();
  if (!lab) {
    std::fprintf(stderr, "lab: %s\n", lab.error().text().c_str());
    return 1;
  }
  auto token = (*lab)->Token("bench", "idle");
  if (!token) {
    std::fprintf(stderr, "token: %s\n", token.error().text().c_str());
    return 1;
  }
  fs::path dir = (*lab)->dir() + "/agent";
  fs::create_directories(dir);
  std::string config = (dir / "agent.yaml").string();
  std::ofstream(config) << "server: " << (*lab)->api_url() << "\nca: " << (*lab)->ca_url()
                        << "\ntenant: bench\nid: idle\ntoken: " << *token
                        << "\nbundleFile: " << (*lab)->root_pem()
                        << "\nstateDir: " << (dir / "state").string()
                        << "\nipv4:\n    mode: static\n    address: 203.0.113.7\n";
  std::string agent = labtest::BinDir() + "/pelicor-agent";

  // The first run enrolls; the measured one uses the cached certificate.
  if (!measureOnce("enrolling", agent, config) ||
      !measureOnce("cached certificate, static address", agent, config))
    return 1;

  auto run = labtest::BackgroundProcess::Start({agent, "run", "--config", config},
                                               (dir / "run.log").string());
  if (!run) {
    std::fprintf(stderr, "run: %s\n", run.error().text().c_str());
    return 1;
  }
  std::string status_file = (dir / "status" / "status.json").string();
  for (Clock::time_point end = Clock::now() + std::chrono::seconds(30);
       !firstCycleDone(status_file);) {
    if (Clock::now() > end || (*run)->Wait(std::chrono::milliseconds(0))) {
      std::fprintf(stderr, "run: no first cycle within 30 s\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the first cycle's echoes settle

  double bare_wakeup_us = 0;
  std::thread baseline([&] { bare_wakeup_us = bareWakeupUs(std::max(1, seconds / 2 - 1)); });
  Sample before = sample((*run)->pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Sample after = sample((*run)->pid());
  baseline.join();
  double minutes = seconds / 60.0;
  double cpu_ms = (after.cpu_ns - before.cpu_ns) / 1e6 / minutes;
  double wakeups = (after.voluntary_switches - before.voluntary_switches) / minutes;
  std::printf(
      "run, idle for %d s after its first cycle: %.2f ms CPU per minute (target %.0f), "
      "%.0f wakeups per minute (target %.0f), RSS %ld KiB, %d threads\n",
      seconds, cpu_ms, kCpuTargetMsPerMinute, wakeups, kWakeupTargetPerMinute, after.rss_kib,
      after.threads);
  std::printf(
      "this machine's floor: a bare 2 s wakeup costs %.0f us of CPU, %.2f ms per minute at the "
      "agent's rate of wakeups\n",
      bare_wakeup_us, bare_wakeup_us * wakeups / 1e3);

  Clock::time_point stop = Clock::now();
  (*run)->Signal(SIGTERM);
  std::optional<int> status = (*run)->Wait(std::chrono::milliseconds(5000));
  std::printf("run, stop by SIGTERM: exit status %d after %.1f ms\n", status.value_or(-1),
              std::chrono::duration<double, std::milli>(Clock::now() - stop).count());

  std::printf("idle CPU: %s; idle wakeups: %s\n",
              cpu_ms <= kCpuTargetMsPerMinute ? "ok" : "OVER TARGET",
              wakeups <= kWakeupTargetPerMinute ? "ok" : "OVER TARGET");
  return status == 0 ? 0 : 1;
}
