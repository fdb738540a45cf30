#include "base/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

namespace base {
namespace {

using namespace std::chrono_literals;

bool blocked(int signal) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// Each signal, sent to the whole process, cancels the context instead of ending
// the process; afterwards the mask is the caller's again.
TEST(CancelOnSignalTest, SignalsCancelTheContextAndTheMaskIsRestored) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    Context ctx = Context::Background().WithCancel();
    {
      auto listener = CancelOnSignal::Listen(ctx);
      ASSERT_TRUE(listener.has_value()) << listener.error().text();
      EXPECT_TRUE(blocked(signal));
      EXPECT_FALSE(ctx.Done());
      ASSERT_EQ(::kill(::getpid(), signal), 0);
      EXPECT_FALSE(ctx.Sleep(20s)) << "the signal did not cancel the context";
    }
    EXPECT_FALSE(blocked(signal));
  }
}

}  // namespace
}  // namespace base
