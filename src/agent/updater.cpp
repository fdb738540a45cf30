// The background updater: release checks on a jittered schedule, their outcome
// in the status file and, in apply mode, the installation of a newer release.
#include "agent/updater.h"

#include "agent/agent.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultPeriod = 6h;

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

UpdateSchedule::UpdateSchedule(const UpdaterTimings& timings, base::Duration interval)
    : timings_(timings), period_(interval > base::Duration::zero() ? interval : kDefaultPeriod) {}

base::Duration UpdateSchedule::First() {
  std::uniform_int_distribution<std::chrono::seconds::rep> spread(0, timings_.first_spread.count());
  return timings_.first_check + std::chrono::seconds(spread(random_));
}

base::Duration UpdateSchedule::Next() {
  std::uniform_int_distribution<base::Duration::rep> jitter(0, period_.count() / 10);
  return period_ + base::Duration(jitter(random_));
}

void Agent::runUpdater(const base::Context& ctx, bool apply, const UpdaterTimings& timings) {
  UpdateSchedule schedule(timings, cfg_->UpdateInterval);
  base::Duration delay = schedule.First();
  while (ctx.Sleep(delay)) {
    // Drawn before the check and counted from its end: the time a check and a
    // download take adds to the interval.
    delay = schedule.Next();
    if (updateOnce(ctx, apply))
      return;
  }
}

bool Agent::updateOnce(const base::Context& ctx, bool apply) {
  base::Time checked_at = base::Time::Now();
  base::Result<UpdateCheck> check = CheckUpdate(ctx);
  // A check or download cut short by the stop is no failure to report.
  if (!check && ctx.Done())
    return true;
  if (!check) {
    // What an earlier check found still stands.
    log_->Warn("update check failed", {{"err", check.error()}});
    updateStatus([&](StatusFile& status) {
      status.Update.CheckedAt = checked_at;
      status.Update.State = "error";
      status.Update.Error = check.error().text();
    });
    return false;
  }

  // The same version as CheckUpdate compared with.
  std::string running = runningVersion();
  bool release_build = release::ParseVersion(running).has_value();
  bool install = apply && release_build && check->newer && check->platform;
  updateStatus([&](StatusFile& status) {
    status.Update.CheckedAt = checked_at;
    recordCheck(status.Update, *check, release_build);
    if (install)
      status.Update.State = "downloading";
  });
  if (!install)
    return false;

  log_->Info("applying update", {{"from", running}, {"to", check->manifest->Version}});
  base::Result<std::vector<std::string>> files =
      ApplyUpdate(ctx, *check->platform, install_dir_, check->manifest->Version);
  if (!files && ctx.Done()) {
    updateStatus([](StatusFile& status) { status.Update.State = "available"; });
    return true;
  }
  if (!files) {
    // The release stays newer, so the next check tries again.
    log_->Warn("update failed", {{"err", files.error()}});
    updateStatus([&](StatusFile& status) {
      status.Update.State = "error";
      status.Update.Error = files.error().text();
    });
    return false;
  }
  if (files->empty()) {
    // Another updater installed this release or a newer one while this one waited.
    log_->Info("update already installed", {{"version", check->manifest->Version}});
    updateStatus([](StatusFile& status) { status.Update.State = "up-to-date"; });
    return false;
  }
  log_->Info("update applied; restarting", {{"files", *files}});
  updateStatus([](StatusFile& status) { status.Update.State = "applied"; });
  if (restart_)
    restart_();
  return true;
}

}  // namespace agent
