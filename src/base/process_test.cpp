#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "base/process.h"

namespace base {
namespace {

TEST(RunProgramTest, CollectsOutputAndExitStatus) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string output;
    std::string error;  // empty: success
  };
  // Under a cross build's emulator, posix_spawn's child is a plain fork of the
  // emulated process: a failed exec reaches the caller as exit status 127 only.
  const bool emulated = std::getenv("PELICOR_EMULATOR") != nullptr;
  const Case cases[] = {
      {"sh", {"-c", "echo out; echo err >&2"}, "out\nerr\n", ""},
      {"sh", {"-c", "echo failing; exit 9"}, "failing\n", "exit status 9"},
      {"sh", {"-c", "kill -KILL $$"}, "", "signal: killed"},
      // No input: a program that reads its standard input sees its end at once.
      {"cat", {}, "", ""},
      {"pelicor-no-such-program",
       {},
       "",
       emulated ? "exit status 127" : "exec pelicor-no-such-program: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + (c.args.empty() ? "" : c.args.back()));
    ProgramRun run = RunProgram(c.program, c.args);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.error ? run.error->text() : "", c.error);
  }
}

// The run command blocks SIGTERM for its own use; a program it starts must not
// inherit that.
TEST(RunProgramTest, ChildStopsOnSignalsTheCallerBlocks) {
  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &saved), 0);
  ProgramRun run = RunProgram("sh", {"-c", "kill -TERM $$; echo survived"});
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.error ? run.error->text() : "", "signal: terminated");
}

}  // namespace
}  // namespace base
