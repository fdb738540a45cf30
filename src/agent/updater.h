// The background updater's schedule. A running agent checks for a new release
// two to three minutes after it starts, so that a fleet restarted together does
// not ask at once, and then once per update interval plus up to a tenth of it,
// counted from the end of the previous check.
//
//   UpdateSchedule schedule({}, config.UpdateInterval);
//   base::Duration delay = schedule.First();
//   while (ctx.Sleep(delay)) {
//     delay = schedule.Next();  // drawn before the check, counted from its end
//     ...                       // one check
//   }
#pragma once

#include <chrono>
#include <random>

#include "base/duration.h"

namespace agent {

// When the first check comes: `first_check` plus a whole number of seconds from
// 0 to `first_spread`. Tests shorten it.
struct UpdaterTimings {
  base::Duration first_check = std::chrono::seconds(120);
  std::chrono::seconds first_spread{59};
};

class UpdateSchedule {
 public:
  // `interval` is the configured update interval; zero or below stands for 6 hours.
  UpdateSchedule(const UpdaterTimings& timings, base::Duration interval);

  // The wait before the first check.
  base::Duration First();
  // The wait after a check: the period plus 0 to period/10 nanoseconds, both
  // bounds included.
  base::Duration Next();

 private:
  UpdaterTimings timings_;
  base::Duration period_;
  // Spreads the checks of many agents; no cryptographic quality is needed.
  std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace agent
