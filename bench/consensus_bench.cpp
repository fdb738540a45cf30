// How long an echo-service consensus takes compared with its slowest service.
// The services are asked in parallel, so a detection should cost the slowest
// service's delay plus a few milliseconds of connection and thread overhead.
//
// Three local echo services on 127.0.0.1 answer after fixed delays; the
// detector is run several times and each run is printed beside the slowest delay.
#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/ipdetect.h"

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr int kRuns = 10;
constexpr double kTargetOverheadMs = 10;

// An echo service answering every GET / with `answer` after `delay`.
class DelayedEcho {
 public:
  DelayedEcho(std::chrono::milliseconds delay, std::string answer) {
    server_.Get("/", [delay, answer](const httplib::Request&, httplib::Response& response) {
      std::this_thread::sleep_for(delay);
      response.set_content(answer, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0)
      thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~DelayedEcho() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  bool started() const { return port_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

int run() {
  const std::vector<std::chrono::milliseconds> delays = {std::chrono::milliseconds(50),
                                                         std::chrono::milliseconds(120),
                                                         std::chrono::milliseconds(300)};
  std::vector<std::unique_ptr<DelayedEcho>> services;
  agent::IPSource source;
  source.Mode = "auto";
  for (auto delay : delays) {
    services.push_back(std::make_unique<DelayedEcho>(delay, "203.0.113.7\n"));
    if (!services.back()->started()) {
      std::fprintf(stderr, "bench_consensus: cannot listen on 127.0.0.1\n");
      return 1;
    }
    source.URLs.push_back(services.back()->url());
  }
  auto choice = agent::NewDetector(source, 4);
  if (!choice) {
    std::fprintf(stderr, "bench_consensus: %s\n", choice.error().text().c_str());
    return 1;
  }
  double slowest = Milliseconds(*std::ranges::max_element(delays)).count();

  std::string delay_list;
  for (auto delay : delays)
    delay_list += " " + std::to_string(delay.count()) + " ms";
  std::printf("consensus of %zu local services delayed%s\n", delays.size(), delay_list.c_str());
  std::vector<double> overheads;
  for (int i = 1; i <= kRuns; ++i) {
    auto start = Clock::now();
    auto ip = choice->detector->Detect(base::Context::Background());
    double took = Milliseconds(Clock::now() - start).count();
    if (!ip) {
      std::fprintf(stderr, "bench_consensus: run %d: %s\n", i, ip.error().text().c_str());
      return 1;
    }
    overheads.push_back(took - slowest);
    std::printf("  run %2d: %7.1f ms  slowest service %5.1f ms  overhead %5.1f ms\n", i, took,
                slowest, took - slowest);
  }
  std::ranges::sort(overheads);
  double median = overheads[overheads.size() / 2];
  std::printf("median overhead %.1f ms, worst %.1f ms (target: within %.0f ms): %s\n", median,
              overheads.back(), kTargetOverheadMs,
              median <= kTargetOverheadMs ? "ok" : "SLOWER THAN TARGET");
  return 0;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = run();
  curl_global_cleanup();
  return status;
}
