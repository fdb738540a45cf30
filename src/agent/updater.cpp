/*
 * Computes the updater's waits. The first check comes after first_check plus a random whole number
 * of seconds up to first_spread. Each later check comes after the period plus up to a tenth of it,
 * drawn in nanoseconds.
 */
#include "agent/updater.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultPeriod = 6h;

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

}  // namespace agent
