#include "agent/run_loop.h"

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/openssl.h"
#include "sdk/version/version.h"

namespace agent {
namespace {

constexpr int kLargestDoubling = 6;

// The certificate's expiry; the zero time when it cannot be read.
base::Time notAfter(const base::http::Certificate& certificate) {
  if (certificate.leaf() == nullptr)
    return {};
  return base::TimeFromAsn1(X509_get0_notAfter(certificate.leaf())).value_or(base::Time{});
}

// Background tasks that share one context. Going out of scope cancels it and
// waits for them, so none outlives the agent and the values it was given; they
// end promptly because every wait and request of theirs ends with the context.
class Tasks {
 public:
  explicit Tasks(const base::Context& parent) : ctx_(parent.WithCancel()) {}
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() {
    ctx_.Cancel();
    for (std::thread& thread : threads_)
      thread.join();
  }

  template <typename Task>
  void Start(Task task) {
    threads_.emplace_back([task = std::move(task), ctx = ctx_] { task(ctx); });
  }

 private:
  base::Context ctx_;
  std::vector<std::thread> threads_;
};

}  // namespace

base::Duration backoff(int failures, base::Duration interval, base::Duration retry_base) {
  return std::min(retry_base * (1 << std::clamp(failures, 0, kLargestDoubling)), interval);
}

LoopEvents::LoopEvents(base::Context ctx, base::Duration trigger_period, ChangeSignal& change)
    : ctx_(std::move(ctx)),
      trigger_period_(trigger_period),
      change_(change),
      timer_(Clock::now()),
      tick_(timer_ + trigger_period) {}

void LoopEvents::SetTimer(base::Duration delay) {
  timer_ = Clock::now() + delay;
}

LoopEvents::Event LoopEvents::Next() {
  for (;;) {
    Clock::time_point now = Clock::now();
    std::array<Event, 4> ready;
    std::size_t count = 0;
    if (ctx_.Done())
      ready[count++] = Event::stop;
    if (now >= timer_)
      ready[count++] = Event::timer;
    if (now >= tick_)
      ready[count++] = Event::trigger;
    if (change_.Pending())
      ready[count++] = Event::change;
    if (count == 0) {
      change_.Wait(ctx_, std::min(timer_, tick_));
      continue;
    }
    Event event = ready[std::uniform_int_distribution<std::size_t>(0, count - 1)(random_)];
    take(event, now);
    return event;
  }
}

void LoopEvents::take(Event event, Clock::time_point now) {
  switch (event) {
    case Event::timer:
      timer_ = Clock::time_point::max();
      break;
    case Event::trigger:
      while (tick_ <= now)
        tick_ += trigger_period_;
      break;
    case Event::change:
      change_.Take();
      break;
    case Event::stop:
      break;
  }
}

base::Result<void> Agent::Run(const base::Context& ctx, const RunTimings& timings) {
  // Without a certificate nothing is logged and no status file is written.
  base::Result<base::http::CertificatePtr> enrolled = Enroll(ctx);
  if (ctx.Done()) {
    // A stop asked for during start-up is no failure. A certificate that came
    // with it has spent the bootstrap credential, which goes from the file too.
    if (enrolled)
      scrubCredentials();
    log_->Info("agent stopping");
    return {};
  }
  base::http::CertificatePtr certificate = TRY(std::move(enrolled));
  std::string identity = Identity().URI();
  base::Time cert_not_after = notAfter(*certificate);
  log_->Info("agent starting", {{"identity", identity},
                                {"certNotAfter", cert_not_after},
                                {"server", cfg_->Server},
                                {"ipv4", cfg_->IPv4.Mode},
                                {"ipv6", cfg_->IPv6.Mode},
                                {"interval", cfg_->Interval}});

  ChangeSignal change;  // declared before the tasks, which use it until they end
  Tasks tasks(ctx);
  tasks.Start([this](const base::Context& task_ctx) { enroller_->Run(task_ctx, *log_); });

  updateStatus([&](StatusFile& status) {
    status.Identity = identity;
    status.Server = cfg_->Server;
    status.Version = version::Get().Version;
    status.CertNotAfter = cert_not_after;
    status.Running = true;
  });
  scrubCredentials();

  if (cfg_->AutoUpdate != "off") {
    bool apply = cfg_->AutoUpdate == "apply";
    tasks.Start([this, apply, timings = timings.updater](const base::Context& task_ctx) {
      runUpdater(task_ctx, apply, timings);
    });
  }

  tasks.Start([&](const base::Context& task_ctx) {
    watchInterfaces(task_ctx, *log_, change, timings.watch);
  });

  LoopEvents events(ctx, timings.trigger_poll, change);
  int failures = 0;
  for (;;) {
    switch (events.Next()) {
      case LoopEvents::Event::stop:
        log_->Info("agent stopping");
        updateStatus([](StatusFile& status) { status.Running = false; });
        return {};
      case LoopEvents::Event::timer:
        events.SetTimer(runCycle(ctx, /*force=*/false, failures, timings.retry_base));
        break;
      case LoopEvents::Event::trigger:
        if (!consumeTrigger())
          break;
        log_->Info("update requested locally");
        runCycle(ctx, /*force=*/true, failures, timings.retry_base);
        break;
      case LoopEvents::Event::change:
        // A forced cycle leaves the regular schedule alone, and with it the
        // retry delay it logs.
        runCycle(ctx, /*force=*/true, failures, timings.retry_base);
        break;
    }
  }
}

base::Duration Agent::runCycle(const base::Context& ctx, bool force, int& failures,
                               base::Duration retry_base) {
  base::Result<CycleOutcome> outcome = Once(ctx, force);
  base::Duration next_delay = cfg_->Interval;
  // A cycle cut short by the stop failed at nothing: the stop follows at once.
  if (!outcome && ctx.Done())
    return next_delay;
  base::Time now = base::Time::Now();
  const Result* pushed = nullptr;
  if (!outcome) {
    next_delay = backoff(failures, cfg_->Interval, retry_base);
    log_->Warn("update failed", {{"err", outcome.error()}, {"retryIn", next_delay}});
    ++failures;
  } else {
    if (outcome->result.has_value()) {
      pushed = &*outcome->result;
      if (pushed->Changed) {
        log_->Info("record updated", {{"fqdn", pushed->FQDN},
                                      {"ipv4", pushed->IPv4},
                                      {"ipv6", pushed->IPv6},
                                      {"source", pushed->Source}});
      } else {
        log_->Debug("heartbeat", {{"fqdn", pushed->FQDN}});
      }
    }
    failures = 0;
  }

  // A certificate renewed in the background reaches the status file here.
  std::optional<base::Time> cert_not_after;
  if (auto current = enroller_->Certificate(); current && *current && (*current)->leaf())
    cert_not_after = notAfter(**current);

  updateStatus([&](StatusFile& status) {
    status.LastAttempt = now;
    status.LastError = outcome ? "" : outcome.error().text();
    if (pushed != nullptr) {
      status.FQDN = pushed->FQDN;
      status.IPv4 = pushed->IPv4;
      status.IPv6 = pushed->IPv6;
      status.ApexFQDN = pushed->Apex;
      status.Warning = pushed->Warning;
      status.LastPush = now;
      if (pushed->Changed)
        status.LastChange = now;
    }
    if (cert_not_after)
      status.CertNotAfter = *cert_not_after;
  });
  return next_delay;
}

void Agent::scrubCredentials() {
  auto [rewritten, error] = cfg_->ScrubCredentials();
  if (error) {
    log_->Warn("could not remove the bootstrap credential from the config", {{"err", *error}});
  } else if (rewritten) {
    log_->Info("bootstrap credential removed from the config (certificate obtained)");
  }
}

}  // namespace agent
