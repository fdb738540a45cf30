/*
 * Table test of updateStatusLine: each case gives the check result, the --check flag and the
 * running version, and the line expected, or nullopt when installing should go ahead.
 */
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "cmd/pelicor-agent/commands.h"

namespace cli {
namespace {

TEST(UpdateStatusLineTest, SaysWhyAReleaseIsNotInstalled) {
  // A platform with an agent artifact and no tray artifact; only its presence matters to
  // updateStatusLine.
  const release::Platform build{{"pelicor-agent-v1.3.0", "00", 1}, std::nullopt};
  struct Case {
    std::string name;
    agent::UpdateCheck check;
    bool check_only;
    std::string running;
    std::optional<std::string> line;  // nullopt: install
  };
  // The "dev" running version does not parse as a version, so with no newer release it gets the
  // development-build line.
  const Case cases[] = {
      {"no build for this platform",
       {release::Manifest{}, std::nullopt, false},
       false,
       "v1.2.0",
       "status       no build for this platform in the latest release"},
      {"same or older release",
       {release::Manifest{}, build, false},
       false,
       "v1.2.0",
       "status       up to date"},
      {"development build, even without --check",
       {release::Manifest{}, build, false},
       false,
       "dev",
       "status       development build \u2014 automatic updates disabled"},
      {"newer, only checking",
       {release::Manifest{}, build, true},
       true,
       "v1.2.0",
       "status       UPDATE AVAILABLE (run without --check to install)"},
      {"newer, installing", {release::Manifest{}, build, true}, false, "v1.2.0", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(updateStatusLine(c.check, c.check_only, c.running), c.line) << c.name;
  }
}

}  // namespace
}  // namespace cli
