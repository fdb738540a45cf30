// A verified 256 MiB release download by the agent (streamed to disk and hashed
// in one pass, flushed, swapped into place) next to
// `curl -o - | tee FILE | sha256sum` of the same file from the same lab, in the
// same run: throughput, and the agent's peak resident memory over its idle one.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "support/lab_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// 256 << 20 is 268435456 bytes, exactly 256 blocks of 1 MiB. It is also the size declared for the
// artifact and the byte count behind every rate.
constexpr std::size_t kArtifactBytes = std::size_t(256) << 20;
constexpr int kRounds = 3;
constexpr double kMiB = 1024.0 * 1024.0;
// The allowance, 2048 KiB (2 MiB), is compared with peak minus idle resident memory of the round
// that grew the most.
constexpr long kMemoryAllowanceKiB = 2048;

// The value of a "Name:   1234 kB" line of /proc/self/status, in KiB.
long statusKiB(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Matching "name:" keeps a key from matching a longer key that merely starts with it.
    // std::stol skips the leading spaces and stops at " kB"; an absent key gives -1.
    if (line.starts_with(name + ":"))
      return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// Starts a new peak: VmHWM falls back to the current resident size.
void resetPeakMemory() {
  // The temporary stream is flushed and closed at the end of this statement, so the reset is in
  // effect before the caller reads VmRSS.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A file of `size` bytes that does not compress: random 1 MiB blocks.
void writeArtifact(const std::string& path, std::size_t size) {
  // The fixed seed makes every run write the same bytes.
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
  std::ofstream out(path, std::ios::binary);
  // The size is stepped in whole MiB, so a size that is not a multiple of 1 MiB is rounded up to
  // the next whole block.
  for (std::size_t written = 0; written < size; written += 1 << 20) {
    // Each element takes one draw from the engine: 131072 64-bit words fill the 1 MiB block.
    std::ranges::generate(block, random);
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  // For an even count this takes the upper middle value; with the three rounds it is index 1.
  return values[values.size() / 2];
}

// It returns 1 so that main can write `return fail(...)`.
int fail(const std::string& what) {
  std::fprintf(stderr, "bench_download: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto lab = labtest::Lab::Start();
  if (!lab)
    return fail("lab: " + lab.error().text());
  std::string dir = (*lab)->dir() + "/bench";
  std::filesystem::create_directories(dir + "/bin");
  std::string source = dir + "/artifact";
  writeArtifact(source, kArtifactBytes);
  auto published =
      (*lab)->Run({"publish", (*lab)->dir(), "--version", "v9.0.0", "--agent", source});
  if (!published)
    return fail("publish: " + published.error().text());
  std::smatch digest;
  // Group 1 holds the 64 hex digits. They become the expected SHA-256 for the agent's update and
  // for the start of the curl pipeline's output.
  if (!std::regex_search(*published, digest, std::regex("sha256 ([0-9a-f]{64})")))
    return fail("no digest in: " + *published);
  // The local copy is removed after publishing, so both downloads below come from the lab.
  std::filesystem::remove(source);
  release::Artifact artifact{"pelicor-agent-v9.0.0", digest[1], std::int64_t(kArtifactBytes)};

  agent::Config config;
  config.Server = (*lab)->api_url();
  config.CA = (*lab)->ca_url();
  config.Tenant = "bench";
  config.ID = "download";
  config.Token = (*lab)->Token("bench", "download").value_or("");
  config.BundleFile = (*lab)->root_pem();
  config.StateDir = dir + "/state";
  config.IPv4.Mode = "observed";
  config.IPv6.Mode = "off";
  auto built =
      agent::Agent::New(config, std::make_shared<base::Logger>(std::vector<base::Logger::Sink>{}));
  if (!built)
    return fail(built.error().text());
  agent::Agent& agent = **built;
  // One 10-minute deadline is shared by enrollment and every round of both downloads.
  base::Context ctx = base::Context::Background().WithTimeout(10min);
  if (auto enrolled = agent.Enroll(ctx); !enrolled)
    return fail(enrolled.error().text());

  // The certificate and key under StateDir exist only after Enroll succeeds. curl writes to
  // stdout, tee keeps a copy, and sha256sum prints the digest first.
  std::string curl_pipeline = "curl --silent --show-error --fail --cert " + config.StateDir +
                              "/agent.crt --key " + config.StateDir + "/agent.key --cacert " +
                              config.BundleFile + " -o - " + config.Server + "/v1/agent/download/" +
                              artifact.Name + " | tee " + dir + "/curl-copy | sha256sum";

  std::vector<double> agent_rates, curl_rates;
  long idle_kib = 0, peak_kib = 0, worst_growth_kib = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The peak is reset before the idle figure is read, so VmHWM afterwards reflects only this
    // round's download.
    resetPeakMemory();
    long idle = statusKiB("VmRSS");
    Clock::time_point start = Clock::now();
    auto replaced = agent.ApplyUpdate(ctx, {artifact, std::nullopt}, dir + "/bin");
    double took = seconds(Clock::now() - start);
    if (!replaced)
      return fail("agent: " + replaced.error().text());
    long peak = statusKiB("VmHWM");
    // The rate is 256 MiB divided by the seconds taken; for example, 2 s gives 128 MiB/s.
    agent_rates.push_back(kArtifactBytes / kMiB / took);
    // This keeps the round with the largest growth, and ">=" lets a later tie win. If every growth
    // were negative, idle_kib and peak_kib would stay 0.
    if (peak - idle >= worst_growth_kib) {
      worst_growth_kib = peak - idle;
      idle_kib = idle;
      peak_kib = peak;
    }

    start = Clock::now();
    auto piped = labtest::RunProcess({"sh", "-c", curl_pipeline}, 10min);
    took = seconds(Clock::now() - start);
    // Without pipefail, sh reports sha256sum's exit status, so a failing curl is caught by the
    // digest not matching rather than by the status.
    if (!piped || piped->exit_status != 0 || !piped->out.starts_with(artifact.SHA256))
      return fail("curl: " + (piped ? piped->err + piped->out : piped.error().text()));
    curl_rates.push_back(kArtifactBytes / kMiB / took);
    std::printf(
        "  round %d: agent %6.1f MiB/s (idle RSS %ld KiB, peak %ld KiB)  curl|tee|sha256sum "
        "%6.1f MiB/s\n",
        round, agent_rates.back(), idle, peak, curl_rates.back());
  }

  double agent_rate = median(agent_rates);
  double curl_rate = median(curl_rates);
  // A ratio of 1.00 or more means the agent's median rate is at least curl's.
  double ratio = agent_rate / curl_rate;
  std::printf(
      "256 MiB verified download: agent %.1f MiB/s, curl|tee|sha256sum %.1f MiB/s, "
      "ratio %.2f (target: at least 1.00): %s\n",
      agent_rate, curl_rate, ratio, ratio >= 1.0 ? "ok" : "SLOWER THAN TARGET");
  std::printf(
      "agent memory: idle RSS %ld KiB, peak RSS %ld KiB, growth %ld KiB (target: at most "
      "%ld KiB): %s\n",
      idle_kib, peak_kib, worst_growth_kib, kMemoryAllowanceKiB,
      worst_growth_kib <= kMemoryAllowanceKiB ? "ok" : "ABOVE TARGET");
  return 0;
}
