// The run loop's schedule: the retry delays after failed cycles, and the four
// events the loop waits for (its context ending, the cycle timer, the trigger
// ticker and the change signal), taken one at a time with no priority among
// those that are ready.
//
//   LoopEvents events(ctx, timings.trigger_poll, change);  // the timer fires at once
//   for (;;) {
//     switch (events.Next()) {
//       case LoopEvents::Event::timer: events.SetTimer(cycle()); break;
//       ...
#pragma once

#include <chrono>
#include <random>

#include "agent/updater.h"
#include "agent/watch.h"
#include "base/context.h"
#include "base/duration.h"

namespace agent {

// The run loop's fixed periods; tests shorten them.
struct RunTimings {
  base::Duration trigger_poll = std::chrono::seconds(2);
  base::Duration retry_base = std::chrono::seconds(30);
  WatchSettings watch{};
  UpdaterTimings updater{};
};

// The delay before retrying after `failures` earlier failures in a row:
// retry_base doubled at most six times (30 s to 32 min), never above interval.
base::Duration backoff(int failures, base::Duration interval,
                       base::Duration retry_base = std::chrono::seconds(30));

class LoopEvents {
 public:
  enum class Event { stop, timer, trigger, change };
  using Clock = std::chrono::steady_clock;

  // The cycle timer fires at once, the trigger ticker first after one period.
  LoopEvents(base::Context ctx, base::Duration trigger_period, ChangeSignal& change);

  // The cycle timer fires once, `delay` from now.
  void SetTimer(base::Duration delay);
  // Waits until an event is ready and takes one of the ready ones at random.
  // Events wait while the loop is busy: the timer until it is taken, the ticker
  // as one tick however many periods passed, the change signal in its one slot.
  Event Next();

 private:
  void take(Event event, Clock::time_point now);

  base::Context ctx_;
  base::Duration trigger_period_;
  ChangeSignal& change_;
  Clock::time_point timer_;  // Clock::time_point::max() once fired
  Clock::time_point tick_;
  std::minstd_rand random_{std::random_device{}()};
};

}  // namespace agent
