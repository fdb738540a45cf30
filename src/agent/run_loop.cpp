/*
 * Computes the capped retry delay and chooses the run loop's next event. Next checks the context,
 * the timer deadline, the ticker deadline and the change signal. When none is ready, it waits in
 * change_.Wait until the earlier of the two deadlines. take then consumes the chosen event so that
 * it is not returned again.
 */
#include "agent/run_loop.h"

#include <algorithm>
#include <array>

namespace agent {
namespace {

constexpr int kLargestDoubling = 6;

}  // namespace

base::Duration backoff(int failures, base::Duration interval, base::Duration retry_base) {
  // Example: 3 failures with a 30 s base give 30 s × 8 = 4 min. Counts above six clamp to six (32
  // min) and negative counts clamp to zero, so the shift cannot overflow, and interval caps the
  // result.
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

}  // namespace agent
