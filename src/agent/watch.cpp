/*
 * Polls interface addresses on a fixed tick, compares each order-independent snapshot text with
 * the last one, and after a settle delay raises a one-slot ChangeSignal. The watcher offers and a
 * consumer waits and takes; the signal's mutex guards the one flag they share.
 */
#include "agent/watch.h"

#include <algorithm>
#include <utility>

namespace agent {

using Clock = std::chrono::steady_clock;

void ChangeSignal::Offer() {
  {
    std::lock_guard lock(mutex_);
    // A second offer while one is pending changes nothing and wakes no one.
    if (pending_)
      return;
    pending_ = true;
  }
  ready_.notify_all();
}

bool ChangeSignal::Take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, false);
}

bool ChangeSignal::Pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void ChangeSignal::Wait(const base::Context& ctx, Clock::time_point until) {
  // Clamped here because reaching a context deadline wakes no OnCancel callback.
  if (auto deadline = ctx.Deadline(); deadline && *deadline < until)
    until = *deadline;
  // Declared before the lock, so that it is released first: a cancellation that
  // is calling the callback needs the mutex.
  base::Context::Subscription wake = ctx.OnCancel([this] {
    std::lock_guard lock(mutex_);
    ready_.notify_all();
  });
  std::unique_lock lock(mutex_);
  ready_.wait_until(lock, until, [&] { return pending_ || ctx.Done(); });
}

std::string InterfaceSnapshot(const std::vector<InterfaceAddress>& addresses) {
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const InterfaceAddress& address : addresses)
    texts.push_back(address.ip.String() + "/" + std::to_string(address.prefix_length));
  std::sort(texts.begin(), texts.end());
  std::string snapshot;
  for (const std::string& text : texts) {
    if (!snapshot.empty())
      snapshot += ',';
    snapshot += text;
  }
  return snapshot;
}

std::string takeInterfaceSnapshot() {
  auto addresses = ListInterfaceAddresses();
  return addresses ? InterfaceSnapshot(*addresses) : "";
}

void watchInterfaces(const base::Context& ctx, base::Logger& log, ChangeSignal& change,
                     const WatchSettings& settings) {
  std::string previous = settings.snapshot();
  // Ticks are absolute times: with a 10 s poll, a tick at 10 s and now at 25 s moves the next tick
  // to 30 s.
  Clock::time_point tick = Clock::now() + settings.poll;
  for (;;) {
    if (!ctx.Sleep(tick - Clock::now()))
      return;
    // Like a ticker's: ticks missed while settling are not made up.
    for (Clock::time_point now = Clock::now(); tick <= now;)
      tick += settings.poll;

    std::string current = settings.snapshot();
    // A failed listing keeps the old reference, so "" followed by the same text is no change.
    if (current.empty() || current == previous)
      continue;
    log.Info("network interfaces changed; re-detecting address");
    if (!ctx.Sleep(settings.settle))
      return;
    change.Offer();
    // The snapshot taken before the settle becomes the reference; anything that changed during the
    // settle shows at the next tick.
    previous = std::move(current);
  }
}

}  // namespace agent
