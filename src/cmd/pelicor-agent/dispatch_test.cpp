#include <gtest/gtest.h>

#include <sstream>

#include "cmd/pelicor-agent/commands.h"

namespace cli {
namespace {

// The dispatcher, not the flag set, decides the exit status: help is a
// success, a bad flag the caller's mistake, a failed command an error line.
TEST(DispatchTest, ChoosesTheExitStatusOfEachWayACommandEnds) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  const Case cases[] = {
      {{"once", "--help"}, 0, "Usage of once:\n  -config string\n"},
      {{"status", "-x"}, 2, "flag provided but not defined: -x\nUsage of status:\n"},
      {{"uninstall", "extra"}, 2, "unexpected argument \"extra\"\nUsage of uninstall:\n"},
      {{"once", "--config", "/nonexistent/agent.yaml", "--"},
       1,
       "error: agent: read config: open /nonexistent/agent.yaml: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::ostringstream out, err;
    EXPECT_EQ(dispatch(c.args, out, err), c.status);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(err.str().starts_with(c.err_start)) << err.str();
  }
}

}  // namespace
}  // namespace cli
