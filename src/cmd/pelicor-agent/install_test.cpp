/*
 * Tests samePath and copyFile. The copy test also checks the order of copyFile's durability steps.
 * fsync and rename are defined here with C linkage, so the test program's calls go to them instead
 * of the C library's. Each one records the call only while recorded_calls points at a vector, then
 * forwards to the next definition found by dlsym(RTLD_NEXT). The test sets recorded_calls just
 * around copyFile, so calls made before and after it are not recorded.
 */
#include "cmd/pelicor-agent/install.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// The durability steps of the calls made while a test records them: this
// program's own fsync and rename stand in front of the C library's.
std::vector<std::string>* recorded_calls = nullptr;

// Reads the descriptor's path back through its /proc link; the error is ignored, so a failed
// lookup yields an empty path in the record.
std::string pathOfDescriptor(int fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

}  // namespace

extern "C" int fsync(int fd) {
  // Looked up once, on the first call, and kept in the static for every later call.
  static auto* real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  // The real call follows in every case, so recording never changes what the file system does.
  if (recorded_calls != nullptr)
    recorded_calls->push_back("fsync " + pathOfDescriptor(fd));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static auto* real =
      reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  if (recorded_calls != nullptr)
    recorded_calls->push_back(std::string("rename ") + from + " " + to);
  return real(from, to);
}

namespace cli {
namespace {

namespace fs = std::filesystem;

TEST(SamePathTest, ResolvesLinksCleansAndComparesExactly) {
  testsupport::TempDir dir;
  std::string agent = dir.Write("agent", "a");
  std::string other = dir.Write("Agent", "b");
  fs::create_symlink(agent, dir.file("link"));
  fs::create_directory(dir.file("sub"));

  struct Case {
    std::string a, b;
    bool same;
  };
  // "missing/../x/" does not exist, so realpath fails and the text is kept, but CleanPath still
  // reduces it to dir/x. "MISSING" and "missing" stay different after cleaning, so they compare
  // unequal.
  const Case cases[] = {
      {agent, agent, true},
      {dir.file("link"), agent, true},
      {dir.path() + "//sub/../agent", agent, true},
      {dir.file("missing/../x/"), dir.file("x"), true},
      // Two names that differ only in case are two files here.
      {other, agent, false},
      {dir.file("MISSING"), dir.file("missing"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(samePath(c.a, c.b), c.same);
    // Both orders are checked, so the comparison is symmetric.
    EXPECT_EQ(samePath(c.b, c.a), c.same);
  }
}

TEST(CopyFileTest, FlushesTheNewFileBeforeTheRenameAndTheDirectoryAfter) {
  testsupport::TempDir dir;
  // The trailing "end" checks that the tail of a large file reaches the copy.
  std::string source = dir.Write("source", std::string(200000, 'x') + "end");
  std::string target = dir.Write("target", "old");
  std::vector<std::string> calls;
  recorded_calls = &calls;
  base::Result<void> copied = copyFile(source, target);
  recorded_calls = nullptr;
  ASSERT_TRUE(copied.has_value()) << copied.error().text();

  // Exactly three steps, in this order: the temporary ".new" file is flushed, renamed over the
  // target, and then its directory is flushed.
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync " + target + ".new",
                                             "rename " + target + ".new " + target,
                                             "fsync " + dir.path()}));
  EXPECT_EQ(testsupport::ReadFile(target), testsupport::ReadFile(source));
  // copyInto sets the mode with fchmod, so 0755 holds whatever the umask is.
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(target + ".new"));
}

TEST(CopyFileTest, ReplacesAFileThatIsInUseAndLeavesNothingBehindOnFailure) {
  testsupport::TempDir dir;
  std::string source = dir.Write("source", "new");
  std::string target = dir.Write("target", "old");
  {
    // A running executable cannot be written to, but it can be replaced.
    std::ifstream busy(target);
    ASSERT_TRUE(copyFile(source, target).has_value());
    // The stream still holds the old file after the rename, so it reads "old" while the name now
    // holds "new".
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(busy), {}), "old");
  }
  EXPECT_EQ(testsupport::ReadFile(target), "new");

  // The source is opened before the temporary file is created, so its error names the source.
  base::Result<void> no_source = copyFile(dir.file("missing"), target);
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error().text(),
            "open " + dir.file("missing") + ": no such file or directory");
  base::Result<void> no_directory = copyFile(source, dir.file("gone/target"));
  ASSERT_FALSE(no_directory);
  EXPECT_EQ(no_directory.error().text(),
            "open " + dir.file("gone/target.new") + ": no such file or directory");
  // The source is a directory: opening works, reading fails, and the new file goes.
  base::Result<void> unreadable = copyFile(dir.path(), dir.file("copy"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "read " + dir.path() + ": is a directory");
  EXPECT_FALSE(fs::exists(dir.file("copy.new")));
  EXPECT_EQ(testsupport::ReadFile(target), "new");
}

}  // namespace
}  // namespace cli
