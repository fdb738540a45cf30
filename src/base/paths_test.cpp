/*
 * Checks the lexical path functions against a table covering empty text, the root, repeated
 * separators, "." and ".." elements, and relative paths climbing above their start. AbsolutePath
 * is checked against the process's working directory.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace {

TEST(PathsTest, CleanDirectoryAndJoin) {
  struct Case {
    std::string path, clean, directory;
  };
  const Case cases[] = {
      {"", ".", "."},
      {"agent.yaml", "agent.yaml", "."},
      {"/", "/", "/"},
      {"/agent.yaml", "/agent.yaml", "/"},
      {"/srv//x/./state/../log/", "/srv/x/log", "/srv/x/state/../log"},
      {"/srv/x/state/", "/srv/x/state", "/srv/x/state"},
      {"/../../etc", "/etc", "/"},
      {"../a/../../b", "../../b", "../a/../.."},
      {"a/..", ".", "a"},
      {"//srv///x/./state", "/srv/x/state", "/srv/x"},
      {"a/b/../../..", "..", "a/b/../.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(base::CleanPath(c.path), c.clean);
    // The expected directory is cleaned too, so the table only gives everything before the last
    // slash.
    EXPECT_EQ(base::DirectoryOf(c.path), base::CleanPath(c.directory));
  }
  EXPECT_EQ(base::JoinPath("/srv/x/", "../y/agent.yaml"), "/srv/y/agent.yaml");
  EXPECT_EQ(base::JoinPath("", "state"), "state");
  EXPECT_EQ(base::JoinPath(".", "agent.key"), "agent.key");
  EXPECT_EQ(base::JoinPath("state", "../status"), "status");
}

TEST(PathsTest, AbsolutePathStartsFromTheWorkingDirectory) {
  std::string cwd = std::filesystem::current_path().string();
  // Built with JoinPath, the expectation holds whatever the working directory is when the test
  // runs.
  EXPECT_EQ(base::AbsolutePath("etc/../agent.yaml").value_or(""),
            base::JoinPath(cwd, "agent.yaml"));
  EXPECT_EQ(base::AbsolutePath("/srv//x/").value_or(""), "/srv/x");
}

}  // namespace
