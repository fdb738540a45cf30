// The network-change watcher. Polling rather than subscribing to the kernel's
// notices, it compares the machine's interface addresses every 10 s and, once a
// change has settled for 3 s, offers one signal to the run loop, which then runs
// a forced cycle. The signal has one slot, so a burst of changes that falls into
// one cycle leads to one forced cycle after it.
//
//   ChangeSignal change;
//   std::thread watcher([&] { watchInterfaces(ctx, logger, change); });
//   change.Wait(ctx, deadline);
//   if (change.Take()) ...  // run a forced cycle
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/ipdetect.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"

namespace agent {

// A channel of capacity one that carries no data.
class ChangeSignal {
 public:
  // Leaves a signal unless one is pending already; never waits.
  void Offer();
  // Takes the pending signal; false when there is none.
  bool Take();
  bool Pending() const;
  // Waits until a signal is pending, ctx ends or `until` passes, and leaves the
  // signal where it is.
  void Wait(const base::Context& ctx, std::chrono::steady_clock::time_point until);

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  bool pending_ = false;  // guarded by mutex_
};

// Every address as "address/prefix" (192.0.2.10/24, fe80::1/64), sorted by byte
// value and joined with ",": the same set listed in another order gives the same text.
std::string InterfaceSnapshot(const std::vector<InterfaceAddress>& addresses);
// The snapshot of the machine's interfaces now; "" when they cannot be listed.
std::string takeInterfaceSnapshot();

struct WatchSettings {
  base::Duration poll = std::chrono::seconds(10);
  base::Duration settle = std::chrono::seconds(3);
  // Where snapshots come from; "" stands for a failed listing, which is never a change.
  std::function<std::string()> snapshot = takeInterfaceSnapshot;
};

// Watches until ctx ends, offering a signal on `change` after each settled change.
void watchInterfaces(const base::Context& ctx, base::Logger& log, ChangeSignal& change,
                     const WatchSettings& settings = {});

}  // namespace agent
