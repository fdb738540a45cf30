/*
 * Exercises Context only through its public calls: cancellation flowing from a parent to its
 * descendants but never upward or sideways, deadlines taken as the earlier of parent and child,
 * expiry, wakeups from another thread, WaitUntil with Notify, and OnCancel subscriptions including
 * dropped and moved ones. Waits of a few milliseconds run against one-hour limits, so a passing
 * test returns quickly while a missed wakeup would block for up to an hour.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.Sleep(1ms));
}

TEST(Context, CancelEndsTheContextAndItsChildrenOnly) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  Context sibling = parent.WithCancel();

  // Cancelling the sibling first shows that cancellation stays inside the cancelled subtree before
  // the parent itself is ended.
  sibling.Cancel();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());

  parent.Cancel();
  // The grandchild has its own one-hour deadline, yet it reports cancellation rather than expiry
  // because an ancestor was cancelled.
  for (const Context& ctx : {parent, child, grandchild}) {
    ASSERT_TRUE(ctx.Err().has_value());
    EXPECT_EQ(ctx.Err()->text(), "context canceled");
    EXPECT_EQ(ctx.Err()->code(), Code::canceled);
  }
  EXPECT_TRUE(parent.WithCancel().Done()) << "a child of an ended context starts ended";
  EXPECT_FALSE(parent.Sleep(1h));
}

TEST(Context, DeadlineIsTheEarlierOfParentAndChild) {
  Context parent = Context::Background().WithTimeout(1h);
  Context shorter = parent.WithTimeout(1min);
  Context longer = parent.WithTimeout(2h);
  ASSERT_TRUE(parent.Deadline() && shorter.Deadline() && longer.Deadline());
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  EXPECT_EQ(*longer.Deadline(), *parent.Deadline());
  // A cancel-only child adds no deadline of its own and inherits the parent's exactly.
  EXPECT_EQ(*parent.WithCancel().Deadline(), *parent.Deadline());
}

TEST(Context, ExpiresAtItsDeadline) {
  Context ctx = Context::Background().WithTimeout(20ms);
  EXPECT_FALSE(ctx.Sleep(1h)) << "the deadline cuts the sleep short";
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->text(), "context deadline exceeded");
  EXPECT_EQ(ctx.Err()->code(), Code::deadline_exceeded);
  EXPECT_TRUE(ctx.WithCancel().Done());
  // A deadline already in the past yields a context that is done as soon as it is made.
  EXPECT_TRUE(Context::Background().WithDeadline(Context::Clock::now() - 1s).Done());
}

TEST(Context, CancelFromAnotherThreadWakesSleepAndWait) {
  Context ctx = Context::Background().WithCancel();
  // The lambda captures a copy of the handle; copies share state, so cancelling the copy ends the
  // context the main thread is sleeping on.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(ctx.Sleep(1h));
  canceller.join();
  EXPECT_FALSE(ctx.WaitUntil([] { return false; }, Context::Clock::now() + 1h));
}

TEST(Context, WaitUntilReturnsWhenNotifiedAndReady) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> ready = false;
  std::thread notifier([&] {
    std::this_thread::sleep_for(10ms);
    ready = true;
    ctx.Notify();
  });
  EXPECT_TRUE(ctx.WaitUntil([&] { return ready.load(); }, Context::Clock::now() + 1h));
  notifier.join();
  // With nothing ever ready, WaitUntil returns false once the 5 ms limit passes, even though the
  // context is still live.
  EXPECT_FALSE(ctx.WaitUntil([] { return false; }, Context::Clock::now() + 5ms));
}

TEST(Context, OnCancelRunsOnceOnCancellationOnly) {
  Context ctx = Context::Background().WithCancel();
  int calls = 0, dropped_calls = 0;
  Context::Subscription kept = ctx.OnCancel([&] { ++calls; });
  {
    Context::Subscription dropped = ctx.OnCancel([&] { ++dropped_calls; });
  }
  ctx.Cancel();
  // The second Cancel must not run the callbacks again.
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped_calls, 0);

  int late_calls = 0;
  Context::Subscription late = ctx.OnCancel([&] { ++late_calls; });
  EXPECT_EQ(late_calls, 1) << "registering on an ended context calls at once";

  int child_calls = 0;
  Context parent = Context::Background().WithCancel();
  // The child handle is a temporary, yet the subscription holds the shared state and still fires
  // when the parent is cancelled.
  Context::Subscription child = parent.WithCancel().OnCancel([&] { ++child_calls; });
  parent.Cancel();
  EXPECT_EQ(child_calls, 1);

  int deadline_calls = 0;
  Context expiring = Context::Background().WithTimeout(1ms);
  Context::Subscription on_deadline = expiring.OnCancel([&] { ++deadline_calls; });
  EXPECT_FALSE(expiring.Sleep(1h));
  // Expiry at the deadline does not count as cancellation, so this callback stays silent.
  EXPECT_EQ(deadline_calls, 0);
}

TEST(Context, MovedSubscriptionStaysRegistered) {
  Context ctx = Context::Background().WithCancel();
  int calls = 0;
  Context::Subscription first = ctx.OnCancel([&] { ++calls; });
  Context::Subscription second = std::move(first);
  Context::Subscription third;
  third = std::move(second);
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace base
