#include "base/paths.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Paths, CleanJoinAndDirectoryOf) {
  struct Case {
    std::string path, cleaned, directory;
  } cases[] = {
      {"", ".", "."},
      {"agent.crt", "agent.crt", "."},
      {"/agent.crt", "/agent.crt", "/"},
      {"/srv/x/state", "/srv/x/state", "/srv/x"},
      {"/srv/x/state/", "/srv/x/state", "/srv/x/state"},
      {"//srv///x/./state", "/srv/x/state", "/srv/x"},
      {"/srv/x/../state", "/srv/state", "/srv"},
      {"/../a", "/a", "/"},
      {"../../a", "../../a", "../.."},
      {"a/b/../../..", "..", "a/b/../.."},
      {"state/..", ".", "state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CleanPath(c.path), c.cleaned);
    EXPECT_EQ(DirectoryOf(c.path), CleanPath(c.directory));
  }
  EXPECT_EQ(JoinPath("/srv/x/state/", "agent.crt"), "/srv/x/state/agent.crt");
  EXPECT_EQ(JoinPath("state", "../status"), "status");
  EXPECT_EQ(JoinPath("", "agent.key"), "/agent.key");
  EXPECT_EQ(JoinPath(".", "agent.key"), "agent.key");
}

}  // namespace
}  // namespace base
