// The network-change watcher: snapshots, the one-slot signal, and watching
// scripted listings and real interfaces in a network namespace of the test's own.
#include "agent/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "support/captured_log.h"
#include "support/eventually.h"
#include "support/lab_process.h"

namespace agent {
namespace {

using testsupport::Eventually;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kChanged = "msg=\"network interfaces changed; re-detecting address\"";

InterfaceAddress address(const char* text, int prefix_length) {
  return {"eth0", 2, *base::IPAddress::Parse(text), prefix_length};
}

TEST(InterfaceSnapshot, IsTheSortedSetWhateverTheListingOrder) {
  std::vector<InterfaceAddress> listed = {address("192.0.2.10", 24), address("fe80::1", 64),
                                          address("10.0.0.1", 8), address("2001:db8::5", 64)};
  EXPECT_EQ(InterfaceSnapshot(listed), "10.0.0.1/8,192.0.2.10/24,2001:db8::5/64,fe80::1/64");
  std::vector<InterfaceAddress> reversed(listed.rbegin(), listed.rend());
  EXPECT_EQ(InterfaceSnapshot(reversed), InterfaceSnapshot(listed));
  EXPECT_NE(InterfaceSnapshot({address("192.0.2.10", 25)}),
            InterfaceSnapshot({address("192.0.2.10", 24)}))
      << "a prefix change is a change";
  EXPECT_EQ(InterfaceSnapshot({}), "");
  EXPECT_NE(takeInterfaceSnapshot(), "") << "this host has at least a loopback address";
}

TEST(ChangeSignal, HoldsOneSignalAndOffersNeverWait) {
  ChangeSignal change;
  EXPECT_FALSE(change.Take());
  change.Offer();
  change.Offer();
  change.Offer();
  EXPECT_TRUE(change.Pending());
  EXPECT_TRUE(change.Take());
  EXPECT_FALSE(change.Pending());
  EXPECT_FALSE(change.Take());
}

TEST(ChangeSignal, WaitEndsWithASignalTheContextOrTheDeadline) {
  ChangeSignal change;
  base::Context ctx = base::Context::Background().WithCancel();
  Clock::time_point start = Clock::now();
  change.Wait(ctx, start + 30ms);
  EXPECT_GE(Clock::now() - start, 30ms);

  std::thread offer([&] {
    std::this_thread::sleep_for(20ms);
    change.Offer();
  });
  change.Wait(ctx, Clock::now() + 1h);
  offer.join();
  EXPECT_TRUE(change.Pending()) << "waiting leaves the signal in place";
  change.Take();

  std::thread cancel([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  change.Wait(ctx, Clock::now() + 1h);
  cancel.join();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(change.Pending());
}

// Snapshots handed out in order; the last one again and again after that.
class ScriptedListing {
 public:
  explicit ScriptedListing(std::vector<std::string> snapshots) : snapshots_(std::move(snapshots)) {}
  std::string Next() {
    std::lock_guard lock(mutex_);
    return snapshots_[std::min(calls_++, snapshots_.size() - 1)];
  }
  std::size_t Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> snapshots_;
  std::size_t calls_ = 0;  // guarded by mutex_
};

TEST(WatchInterfaces, SignalsSettledChangesOnlyAndCoalescesThem) {
  struct Case {
    const char* name;
    std::vector<std::string> snapshots;  // the first is taken before the first tick
    int changes_logged;
    bool signalled;
  };
  const Case cases[] = {
      {"same addresses", {"a", "a", "a"}, 0, false},
      {"an address added", {"a", "a", "a,b"}, 1, true},
      {"an address removed", {"a,b", "b"}, 1, true},
      {"a failed listing is no change", {"a", "", "", "a"}, 0, false},
      {"the reference survives a failed listing", {"a", "", "b"}, 1, true},
      {"a failed first listing", {"", "", "a", "a"}, 1, true},
      {"two changes leave one signal", {"a", "b", "c"}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CapturedLog log;
    auto logger = log.logger();
    ChangeSignal change;
    ScriptedListing listing(c.snapshots);
    base::Context ctx = base::Context::Background().WithCancel();
    std::thread watcher([&] {
      watchInterfaces(ctx, *logger, change,
                      {.poll = 2ms, .settle = 1ms, .snapshot = [&] { return listing.Next(); }});
    });
    // Once the script is through, the listing after it shows its last step is done.
    EXPECT_TRUE(Eventually([&] { return listing.Calls() > c.snapshots.size() + 1; }));
    ctx.Cancel();
    watcher.join();
    EXPECT_EQ(log.count(kChanged), c.changes_logged);
    EXPECT_EQ(change.Pending(), c.signalled);
  }
}

TEST(WatchInterfaces, CancellingTheSettleWaitEndsWithoutASignal) {
  testsupport::CapturedLog log;
  auto logger = log.logger();
  ChangeSignal change;
  ScriptedListing listing({"a", "b"});
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread watcher([&] {
    watchInterfaces(ctx, *logger, change,
                    {.poll = 2ms, .settle = 1h, .snapshot = [&] { return listing.Next(); }});
  });
  EXPECT_TRUE(Eventually([&] { return log.count(kChanged) == 1; }));
  ctx.Cancel();
  watcher.join();
  EXPECT_FALSE(change.Pending());
}

// A network namespace made for one test, with a veth pair whose ends both stay
// inside it; removed, links and all, when the object goes away.
class TestNetns {
 public:
  TestNetns() : name_("pw" + std::to_string(::getpid())) {}
  ~TestNetns() {
    if (created_)
      (void)run({"ip", "netns", "del", name_});
  }

  // An empty text on success, else why the namespace could not be made.
  std::string Create() {
    if (::geteuid() != 0)
      return "needs root to create a network namespace";
    if (auto added = run({"ip", "netns", "add", name_}); !added)
      return added.error().text();
    created_ = true;
    return "";
  }
  std::string link(char end) const { return std::string("pw") + end + std::to_string(::getpid()); }

  // `ip -n <namespace> args...`
  base::Result<void> ip(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "-n", name_});
    return run(args);
  }

  // Moves the calling thread into the namespace.
  void Enter() const {
    base::Result<base::UniqueFd> ns = base::Open("/run/netns/" + name_, O_RDONLY);
    ASSERT_TRUE(ns) << ns.error().text();
    ASSERT_EQ(::setns(ns->get(), CLONE_NEWNET), 0);
  }

  // Runs fn on a thread inside the namespace.
  template <typename Fn>
  auto Inside(Fn fn) const {
    decltype(fn()) result{};
    std::thread([&] {
      Enter();
      result = fn();
    }).join();
    return result;
  }

 private:
  static base::Result<void> run(const std::vector<std::string>& argv) {
    auto done = TRY(labtest::RunProcess(argv, 10s));
    if (done.exit_status != 0)
      return base::Fail(argv[0] + " " + argv[1] + ": " + done.err);
    return {};
  }

  std::string name_;
  bool created_ = false;
};

TEST(WatchInterfacesNetns, RealAddressChangesSignalOnceAndReorderingNever) {
  TestNetns ns;
  if (std::string why_not = ns.Create(); !why_not.empty())
    GTEST_SKIP() << why_not;
  std::string veth = ns.link('a');
  // The links stay down: no automatic IPv6 addresses appear behind the test's back.
  ASSERT_TRUE(ns.ip({"link", "add", veth, "type", "veth", "peer", "name", ns.link('b')}));
  ASSERT_TRUE(ns.ip({"addr", "add", "10.91.0.1/24", "dev", veth}));
  ASSERT_TRUE(ns.ip({"addr", "add", "10.92.0.1/24", "dev", veth}));

  testsupport::CapturedLog log;
  auto logger = log.logger();
  ChangeSignal change;
  // Holding the gate keeps the watcher from listing in the middle of a step.
  std::mutex gate;
  std::size_t listings = 0;  // guarded by gate
  auto listed = [&] {
    std::lock_guard lock(gate);
    return listings;
  };
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread watcher([&] {
    ns.Enter();
    watchInterfaces(ctx, *logger, change, {.poll = 20ms, .settle = 10ms, .snapshot = [&] {
                                             std::lock_guard lock(gate);
                                             ++listings;
                                             return takeInterfaceSnapshot();
                                           }});
  });
  // The snapshots of a few more polls after each step must have been compared.
  auto settled = [&] {
    std::size_t seen = listed();
    return Eventually([&] { return listed() >= seen + 3; });
  };
  ASSERT_TRUE(settled());
  EXPECT_FALSE(change.Pending());

  ASSERT_TRUE(ns.ip({"addr", "add", "10.93.0.1/24", "dev", veth}));
  ASSERT_TRUE(Eventually([&] { return change.Pending(); }));
  EXPECT_TRUE(change.Take());
  ASSERT_TRUE(settled());
  EXPECT_FALSE(change.Pending()) << "one signal per change";

  ASSERT_TRUE(ns.ip({"addr", "del", "10.93.0.1/24", "dev", veth}));
  ASSERT_TRUE(Eventually([&] { return change.Pending(); }));
  EXPECT_TRUE(change.Take());
  ASSERT_TRUE(settled());
  EXPECT_FALSE(change.Pending());

  // The same addresses listed in another order.
  auto order = [&] {
    std::vector<std::string> texts;
    for (const InterfaceAddress& entry :
         ListInterfaceAddresses().value_or(std::vector<InterfaceAddress>{}))
      texts.push_back(entry.ip.String());
    return texts;
  };
  std::vector<std::string> before = ns.Inside(order);
  {
    std::lock_guard lock(gate);
    ASSERT_TRUE(ns.ip({"addr", "del", "10.91.0.1/24", "dev", veth}));
    ASSERT_TRUE(ns.ip({"addr", "add", "10.91.0.1/24", "dev", veth}));
  }
  std::vector<std::string> after = ns.Inside(order);
  ASSERT_NE(before, after) << "the listing order did not change; the step tests nothing";
  ASSERT_TRUE(settled());
  EXPECT_FALSE(change.Pending());

  ctx.Cancel();
  watcher.join();
  EXPECT_EQ(log.count(kChanged), 2);
}

}  // namespace
}  // namespace agent
