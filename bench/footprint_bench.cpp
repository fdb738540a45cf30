// Measures what the agent costs the machine it runs on: the shared libraries it loads; wall
// time, CPU time and peak resident memory of `--version` and of `once` with a cached
// certificate against a local lab (medians); and the resident memory of `run` once its first
// cycle is done. Prints a table with the targets of the lean build.
//
//   bench_footprint [--runs N] [--baseline OTHER_BINARY]
//
// With --baseline, a second build of the agent is measured in the same run, its runs
// interleaved with this build's, so that both see the same machine load.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/lab_process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
  double wall_ms = 0;
  double cpu_ms = 0;
  double peak_rss_mib = 0;
};

struct Binary {
  std::string label{};
  std::string path{};
  std::string config{};  // agent.yaml of its own agent at the lab
  std::string status_file{};
  std::vector<Sample> version{}, once{};
  std::optional<int> libraries{};
  std::vector<double> run_rss_mib{};
  std::string run_skipped{};  // why `run` was not measured
};

std::vector<char*> argvOf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

double millisecondsOf(const timeval& time) {
  return time.tv_sec * 1e3 + time.tv_usec / 1e3;
}

// Starts a program with standard output discarded and standard error going to err_path.
pid_t spawn(const std::vector<std::string>& args, const std::string& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> argv = argvOf(args);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs a program to its end; wait4 reports its CPU time and peak resident memory.
std::optional<Sample> measure(const std::vector<std::string>& args) {
  Clock::time_point start = Clock::now();
  pid_t pid = spawn(args, "/dev/null");
  if (pid < 0)
    return std::nullopt;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return Sample{
      .wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
      .cpu_ms = millisecondsOf(usage.ru_utime) + millisecondsOf(usage.ru_stime),
      .peak_rss_mib = usage.ru_maxrss / 1024.0,
  };
}

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The entries `ldd` lists: the shared libraries, the vDSO and the dynamic loader.
std::optional<int> countLibraries(const std::string& path) {
  auto ldd = labtest::RunProcess({"ldd", path}, std::chrono::seconds(10));
  if (!ldd || ldd->exit_status != 0)
    return std::nullopt;
  return static_cast<int>(std::count(ldd->out.begin(), ldd->out.end(), '\n'));
}

// True once the status file records the end of a cycle.
bool firstCycleDone(const std::string& status_file) {
  nlohmann::json status = nlohmann::json::parse(readFile(status_file), nullptr, false);
  if (!status.is_object() || !status.contains("lastAttempt") || !status["lastAttempt"].is_string())
    return false;
  return !status["lastAttempt"].get<std::string>().starts_with("0001-01-01");
}

double residentMib(pid_t pid) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:"))
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;  // in kB
  }
  return 0;
}

// Starts `run`, reads its resident memory after the first cycle, stops it with SIGTERM.
// Gives no figure, with the reason in binary.run_skipped, when the build has no run loop.
std::optional<double> measureRun(Binary& binary) {
  std::string err_path = binary.config + ".run-err";
  std::filesystem::remove(binary.status_file);
  pid_t pid = spawn({binary.path, "run", "--config", binary.config}, err_path);
  if (pid < 0)
    return std::nullopt;
  std::optional<double> rss;
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (Clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::string err = readFile(err_path);
      binary.run_skipped = err.find("not available yet") != std::string::npos
                               ? "the run command is not available yet in this build"
                               : "run ended before its first cycle: " + err;
      return std::nullopt;
    }
    if (firstCycleDone(binary.status_file)) {
      rss = residentMib(pid);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!rss)
    binary.run_skipped = "no cycle within 30 s";
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  return rss;
}

template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? T{} : values[values.size() / 2];
}

double medianOf(const std::vector<Sample>& samples, double Sample::*field) {
  std::vector<double> values;
  for (const Sample& sample : samples)
    values.push_back(sample.*field);
  return median(values);
}

// One line of the table: a figure per binary, then the target and whether this build meets it.
void printRow(const std::vector<Binary>& binaries, const char* name,
              const std::function<std::optional<double>(const Binary&)>& figure, const char* unit,
              double target = 0) {
  std::printf("%-34s", name);
  for (const Binary& binary : binaries) {
    char text[32] = "-";
    if (std::optional<double> value = figure(binary))
      std::snprintf(text, sizeof text, "%.*f %s", *unit ? 1 : 0, *value, unit);
    std::printf("%16s", text);
  }
  if (target > 0) {
    std::optional<double> value = figure(binaries.front());
    std::printf("   target <= %g%s%s: %s", target, *unit ? " " : "", unit,
                !value             ? "not measured"
                : *value <= target ? "met"
                                   : "MISSED");
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 31;
  std::vector<Binary> binaries = {
      {.label = "this build", .path = labtest::BinDir() + "/pelicor-agent"}};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--runs")
      runs = std::max(30, std::atoi(argv[i + 1]));
    else if (flag == "--baseline")
      binaries.push_back({.label = "baseline", .path = argv[i + 1]});
  }

  auto lab = labtest::Lab::Start();
  if (!lab) {
    std::fprintf(stderr, "lab: %s\n", lab.error().text().c_str());
    return 1;
  }
  for (size_t i = 0; i < binaries.size(); ++i) {
    Binary& binary = binaries[i];
    std::string id = "footprint-" + std::to_string(i);
    auto token = (*lab)->Token("bench", id);
    if (!token) {
      std::fprintf(stderr, "token: %s\n", token.error().text().c_str());
      return 1;
    }
    std::filesystem::path dir = (*lab)->dir() + "/" + id;
    std::filesystem::create_directories(dir);
    binary.config = (dir / "agent.yaml").string();
    binary.status_file = (dir / "status" / "status.json").string();
    std::ofstream(binary.config) << "server: " << (*lab)->api_url() << "\nca: " << (*lab)->ca_url()
                                 << "\ntenant: bench\nid: " << id << "\ntoken: " << *token
                                 << "\nbundleFile: " << (*lab)->root_pem()
                                 << "\nstateDir: " << (dir / "state").string()
                                 << "\nipv4:\n    mode: static\n    address: 203.0.113.7\n";
    // The first run enrolls; every measured run then finds the certificate in its cache.
    if (!measure({binary.path, "once", "--config", binary.config})) {
      std::fprintf(stderr, "%s: the enrolling run of once failed\n", binary.path.c_str());
      return 1;
    }
    binary.libraries = countLibraries(binary.path);
  }

  // The cost of starting any program on this machine now, to read the figures against.
  std::vector<Sample> true_runs;
  for (int i = 0; i < runs; ++i) {
    if (std::optional<Sample> sample = measure({"/bin/true"}))
      true_runs.push_back(*sample);
    for (Binary& binary : binaries) {
      std::optional<Sample> sample = measure({binary.path, "--version"});
      if (!sample) {
        std::fprintf(stderr, "%s --version failed\n", binary.path.c_str());
        return 1;
      }
      binary.version.push_back(*sample);
    }
  }
  for (int i = 0; i < runs; ++i) {
    for (Binary& binary : binaries) {
      std::optional<Sample> sample = measure({binary.path, "once", "--config", binary.config});
      if (!sample) {
        std::fprintf(stderr, "%s once failed\n", binary.path.c_str());
        return 1;
      }
      binary.once.push_back(*sample);
    }
  }
  constexpr int kRunStarts = 5;
  for (int i = 0; i < kRunStarts; ++i) {
    for (Binary& binary : binaries) {
      if (!binary.run_skipped.empty())
        continue;
      if (std::optional<double> rss = measureRun(binary))
        binary.run_rss_mib.push_back(*rss);
    }
  }

  std::printf("medians of %d runs (run: of %d starts); CPU is user plus system time\n", runs,
              kRunStarts);
  std::printf("%-34s", "");
  for (const Binary& binary : binaries)
    std::printf("%16s", binary.label.c_str());
  std::printf("\n");
  auto of = [](const std::vector<Sample> Binary::*samples, double Sample::*field) {
    return [=](const Binary& binary) -> std::optional<double> {
      return medianOf(binary.*samples, field);
    };
  };
  printRow(
      binaries, "shared libraries (ldd entries)",
      [](const Binary& binary) -> std::optional<double> { return binary.libraries; }, "", 6);
  printRow(binaries, "--version wall", of(&Binary::version, &Sample::wall_ms), "ms");
  printRow(binaries, "--version CPU", of(&Binary::version, &Sample::cpu_ms), "ms", 3);
  printRow(binaries, "--version peak RSS", of(&Binary::version, &Sample::peak_rss_mib), "MiB", 7);
  printRow(binaries, "once (cached certificate) wall", of(&Binary::once, &Sample::wall_ms), "ms");
  printRow(binaries, "once CPU", of(&Binary::once, &Sample::cpu_ms), "ms", 13);
  printRow(binaries, "once peak RSS", of(&Binary::once, &Sample::peak_rss_mib), "MiB", 9);
  printRow(
      binaries, "run RSS after its first cycle",
      [](const Binary& binary) -> std::optional<double> {
        if (binary.run_rss_mib.empty())
          return std::nullopt;
        return median(binary.run_rss_mib);
      },
      "MiB", 10);
  std::printf("for comparison, /bin/true: wall %.1f ms, CPU %.1f ms, peak RSS %.1f MiB\n",
              medianOf(true_runs, &Sample::wall_ms), medianOf(true_runs, &Sample::cpu_ms),
              medianOf(true_runs, &Sample::peak_rss_mib));
  for (const Binary& binary : binaries) {
    if (!binary.run_skipped.empty())
      std::printf("run (%s) skipped: %s\n", binary.label.c_str(), binary.run_skipped.c_str());
  }
  return 0;
}
