#include "agent/service.h"

#include <thread>
#include <vector>

#include "base/openssl.h"
#include "sdk/version/version.h"

namespace agent {
namespace {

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

// The update section after a check that found `check`: the release's version,
// and whether it is newer and built for this platform. Installation comes later.
void recordCheck(UpdateStatus& update, const UpdateCheck& check, bool release_build) {
  update.Error.clear();
  update.Available = false;
  update.State = "up-to-date";
  if (!check.manifest)
    return;
  update.Latest = check.manifest->Version;
  if (!release_build) {
    update.State = "dev-build";
  } else if (check.newer && check.platform) {
    update.Available = true;
    update.State = "available";
  }
}

}  // namespace

identity::Identity AgentIdentity(const Config& config) {
  return {config.Tenant, "pel", identity::Role("agent"), config.ID};
}

Service::Service(Parts parts)
    : config_(parts.config),
      log_(std::move(parts.log)),
      enroller_(parts.enroller),
      cycle_(parts.cycle),
      status_(parts.status),
      installer_(std::move(parts.installer)),
      restart_(std::move(parts.restart)) {}

base::Result<void> Service::Run(const base::Context& ctx, const RunTimings& timings) {
  // Without a certificate nothing is logged and no status file is written.
  base::Result<base::http::CertificatePtr> enrolled = enroller_.Ensure(ctx);
  if (ctx.Done()) {
    // A stop asked for during start-up is no failure. A certificate that came
    // with it has spent the bootstrap credential, which goes from the file too.
    if (enrolled)
      scrubCredentials();
    log_->Info("agent stopping");
    return {};
  }
  base::http::CertificatePtr certificate = TRY(std::move(enrolled));
  std::string identity = AgentIdentity(config_).URI();
  base::Time cert_not_after = notAfter(*certificate);
  log_->Info("agent starting", {{"identity", identity},
                                {"certNotAfter", cert_not_after},
                                {"server", config_.Server},
                                {"ipv4", config_.IPv4.Mode},
                                {"ipv6", config_.IPv6.Mode},
                                {"interval", config_.Interval}});

  ChangeSignal change;  // declared before the tasks, which use it until they end
  Tasks tasks(ctx);
  tasks.Start([this](const base::Context& task_ctx) { enroller_.Run(task_ctx, *log_); });

  status_.UpdateStatus([&](StatusFile& status) {
    status.Identity = identity;
    status.Server = config_.Server;
    status.Version = version::Get().Version;
    status.CertNotAfter = cert_not_after;
    status.Running = true;
  });
  scrubCredentials();

  if (config_.AutoUpdate != "off") {
    bool apply = config_.AutoUpdate == "apply";
    tasks.Start([this, apply, timings = timings.updater](const base::Context& task_ctx) {
      RunUpdater(task_ctx, apply, timings);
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
        status_.UpdateStatus([](StatusFile& status) { status.Running = false; });
        return {};
      case LoopEvents::Event::timer:
        events.SetTimer(runCycle(ctx, /*force=*/false, failures, timings.retry_base));
        break;
      case LoopEvents::Event::trigger:
        if (!status_.ConsumeTrigger())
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

base::Duration Service::runCycle(const base::Context& ctx, bool force, int& failures,
                                 base::Duration retry_base) {
  base::Result<CycleOutcome> outcome = cycle_.Once(ctx, force);
  base::Duration next_delay = config_.Interval;
  // A cycle cut short by the stop failed at nothing: the stop follows at once.
  if (!outcome && ctx.Done())
    return next_delay;
  base::Time now = base::Time::Now();
  const Result* pushed = nullptr;
  if (!outcome) {
    next_delay = backoff(failures, config_.Interval, retry_base);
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
  if (auto current = enroller_.Certificate(); current && *current && (*current)->leaf())
    cert_not_after = notAfter(**current);

  status_.UpdateStatus([&](StatusFile& status) {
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

void Service::scrubCredentials() {
  auto [rewritten, error] = config_.ScrubCredentials();
  if (error) {
    log_->Warn("could not remove the bootstrap credential from the config", {{"err", *error}});
  } else if (rewritten) {
    log_->Info("bootstrap credential removed from the config (certificate obtained)");
  }
}

void Service::RunUpdater(const base::Context& ctx, bool apply, const UpdaterTimings& timings) {
  UpdateSchedule schedule(timings, config_.UpdateInterval);
  base::Duration delay = schedule.First();
  while (ctx.Sleep(delay)) {
    // Drawn before the check and counted from its end: the time a check and a
    // download take adds to the interval.
    delay = schedule.Next();
    if (updateOnce(ctx, apply))
      return;
  }
}

bool Service::updateOnce(const base::Context& ctx, bool apply) {
  base::Time checked_at = base::Time::Now();
  base::Result<UpdateCheck> check = installer_.CheckUpdate(ctx);
  // A check or download cut short by the stop is no failure to report.
  if (!check && ctx.Done())
    return true;
  if (!check) {
    // What an earlier check found still stands.
    log_->Warn("update check failed", {{"err", check.error()}});
    status_.UpdateStatus([&](StatusFile& status) {
      status.Update.CheckedAt = checked_at;
      status.Update.State = "error";
      status.Update.Error = check.error().text();
    });
    return false;
  }

  // The same version as CheckUpdate compared with.
  std::string running = installer_.Running();
  bool release_build = release::ParseVersion(running).has_value();
  bool install = apply && release_build && check->newer && check->platform;
  status_.UpdateStatus([&](StatusFile& status) {
    status.Update.CheckedAt = checked_at;
    recordCheck(status.Update, *check, release_build);
    if (install)
      status.Update.State = "downloading";
  });
  if (!install)
    return false;

  log_->Info("applying update", {{"from", running}, {"to", check->manifest->Version}});
  base::Result<std::vector<std::string>> files =
      installer_.ApplyUpdate(ctx, *check->platform, check->manifest->Version);
  if (!files && ctx.Done()) {
    status_.UpdateStatus([](StatusFile& status) { status.Update.State = "available"; });
    return true;
  }
  if (!files) {
    // The release stays newer, so the next check tries again.
    log_->Warn("update failed", {{"err", files.error()}});
    status_.UpdateStatus([&](StatusFile& status) {
      status.Update.State = "error";
      status.Update.Error = files.error().text();
    });
    return false;
  }
  if (files->empty()) {
    // Another updater installed this release or a newer one while this one waited.
    log_->Info("update already installed", {{"version", check->manifest->Version}});
    status_.UpdateStatus([](StatusFile& status) { status.Update.State = "up-to-date"; });
    return false;
  }
  log_->Info("update applied; restarting", {{"files", *files}});
  base::Time applied_at = base::Time::Now();
  status_.UpdateStatus([&](StatusFile& status) {
    RecordInstallation(status.Update, *files, applied_at);
    status.Update.State = "applied";
  });
  if (restart_)
    restart_();
  return true;
}

}  // namespace agent
