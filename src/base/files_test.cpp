/*
 * Exercises the file-system layer against the real kernel: descriptor ownership through moves,
 * error texts built as "<call> <path>: <lowercase system message>", flock conflicts between two
 * open files of one path, byte-exact round trips, directory creation under a narrow umask, and the
 * fresh-create and whole-file writers. Each test works inside its own testsupport::TempDir. Tests
 * that check modes set a known umask around the calls so the expected octal values do not depend
 * on the environment.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <utility>

#include "support/temp_dir.h"

namespace base {
namespace {

// fcntl(F_GETFD) returns -1 for a descriptor number that is not open, so this tells whether a
// UniqueFd has closed what it held.
bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, OwnershipFollowsMoves) {
  int pipe_fds[2];
  // A pipe gives two descriptors, so one can be owned inside the inner scope while the other
  // outlives it.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd write_end(pipe_fds[1]);
  {
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd moved(std::move(read_end));
    // A moved-from UniqueFd holds -1, so its destructor closes nothing and the descriptor is not
    // closed twice.
    EXPECT_EQ(read_end.get(), -1);
    EXPECT_EQ(moved.get(), pipe_fds[0]);
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(moved.get(), -1);
    // Neither the move constructor nor the move assignment closed the read end; only destroying
    // `assigned` at the end of the scope does.
    EXPECT_TRUE(isOpen(pipe_fds[0]));
  }
  EXPECT_FALSE(isOpen(pipe_fds[0]));

  UniqueFd other(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int replaced = other.get();
  // Move-assigning over a held descriptor closes the old one (the /dev/null descriptor) before
  // taking the new one.
  other = std::move(write_end);
  EXPECT_FALSE(isOpen(replaced));
  EXPECT_EQ(other.get(), pipe_fds[1]);
  other.Reset();
  EXPECT_EQ(other.get(), -1);
  EXPECT_FALSE(isOpen(pipe_fds[1]));
}

TEST(UniqueFd, CloseReportsFailureWithThePath) {
  UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int fd = file.get();
  // A successful Close leaves the object at -1, so its destructor will not close a number that a
  // later open may have reused.
  EXPECT_TRUE(file.Close("/dev/null").has_value());
  EXPECT_EQ(file.get(), -1);
  EXPECT_FALSE(isOpen(fd));

  // A default UniqueFd holds -1; Close still reports the failure (EBADF) with the path it was
  // given.
  Result<void> closed = UniqueFd().Close("/x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "close /x: bad file descriptor");
}

TEST(Files, SingleCallsNameTheCallAndPathAndToleratePathsAlreadyGone) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/a";
  Result<UniqueFd> missing = Open(path, O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + path + ": no such file or directory");
  // Remove treats an absent name as success, while Rename of the same absent name fails and names
  // both paths separated by a space.
  EXPECT_TRUE(Remove(path).has_value());
  Result<void> renamed = Rename(path, path + ".b");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text(),
            "rename " + path + " " + path + ".b: no such file or directory");

  // The `*` assumes the open succeeded; O_EXCL makes sure the file is created here rather than
  // reused.
  UniqueFd file = *Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_TRUE(Sync(file.get(), path).has_value());
  // After Link, removing the first name leaves the file reachable through the second, which 183
  // and 184 check.
  EXPECT_TRUE(Link(path, path + ".b").has_value());
  EXPECT_TRUE(Remove(path).has_value());
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(Exists(path + ".b"));
}

TEST(Files, LocksConflictAcrossOpenFilesAndEndWithTheirDescriptors) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/lock";
  // Two separate opens of one path give two open files; flock locks belong to open files, so they
  // conflict even within one process.
  UniqueFd first = *Open(path, O_RDWR | O_CREAT, 0600);
  UniqueFd second = *Open(path, O_RDWR);
  ASSERT_TRUE(Lock(first.get(), LockKind::shared, path).has_value());
  EXPECT_EQ(TryLock(second.get(), LockKind::shared, path), true);
  // Upgrading to exclusive is refused while `first` holds its shared lock, and TryLock reports
  // that as false, not as an error.
  EXPECT_EQ(TryLock(second.get(), LockKind::exclusive, path), false);
  // Closing the only descriptor of `first` releases its lock, so the exclusive lock can now be
  // taken.
  first.Reset();
  EXPECT_EQ(TryLock(second.get(), LockKind::exclusive, path), true);
  // An invalid descriptor is an error rather than false, and the message names the call as "lock".
  Result<bool> closed = TryLock(-1, LockKind::exclusive, path);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "lock " + path + ": bad file descriptor");
}

TEST(Files, WriteAllThenReadFileKeepsEveryByte) {
  testsupport::TempDir dir;
  std::string path = dir.file("data");
  // The content includes NUL bytes, so ReadFile must not stop at '\0'; since 7 and 251 share no
  // factor, i * 7 % 251 takes every value 0..250 (i = 36 gives 252 % 251 = 1).
  std::string data(200000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = char(i * 7 % 251);
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(file.get(), 0);
  ASSERT_TRUE(WriteAll(file.get(), data, path).has_value());
  ASSERT_TRUE(file.Close(path).has_value());

  Result<std::string> read = ReadFile(path);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, data);
  // An empty file reads as an empty string, not as an error; value_or("x") would show "x" on
  // failure.
  EXPECT_EQ(ReadFile(dir.Write("empty", "")).value_or("x"), "");
}

TEST(Files, ErrorsNameTheCallAndPath) {
  testsupport::TempDir dir;
  std::string missing = dir.file("missing");

  Result<std::string> not_there = ReadFile(missing);
  ASSERT_FALSE(not_there);
  EXPECT_EQ(not_there.error().text(), "open " + missing + ": no such file or directory");
  // Besides its text, the error carries a code that Is can test, here not_found.
  EXPECT_TRUE(not_there.error().Is(Code::not_found));

  Result<std::string> directory = ReadFile(dir.path());
  ASSERT_FALSE(directory);
  // Opening a directory read-only succeeds and the read fails with EISDIR, so the message names
  // "read".
  EXPECT_EQ(directory.error().text(), "read " + dir.path() + ": is a directory");

  UniqueFd read_only(::open(dir.Write("ro", "x").c_str(), O_RDONLY | O_CLOEXEC));
  // Writing to a descriptor opened read-only fails with EBADF.
  Result<void> written = WriteAll(read_only.get(), "data", "ro");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "write ro: bad file descriptor");
  // With no data nothing is written, so even the read-only descriptor gives no error.
  EXPECT_TRUE(WriteAll(read_only.get(), "", "ro").has_value());

  // SyncDirectoryOf opens the parent, so the error names the missing parent, not the child.
  Result<void> synced = SyncDirectoryOf(missing + "/file");
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().text(), "open " + missing + ": no such file or directory");
}

TEST(Files, SyncDirectoryOfFindsTheParent) {
  testsupport::TempDir dir;
  // Only the parent has to exist; the file itself need not.
  EXPECT_TRUE(SyncDirectoryOf(dir.file("not-yet-created")).has_value());
  EXPECT_TRUE(SyncDirectoryOf(dir.path() + "/").has_value());
  // A bare name lives in the working directory.
  EXPECT_TRUE(SyncDirectoryOf("name").has_value());

  std::string file = dir.Write("file", "x");
  Result<void> under_file = SyncDirectoryOf(file + "/child");
  ASSERT_FALSE(under_file);
  // A regular file in the parent's place makes the open fail with "not a directory".
  EXPECT_EQ(under_file.error().text(), "open " + file + ": not a directory");
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type;
// a failed stat gives 0, which no test expects.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(Files, MakeDirectoriesGivesNewOnesTheModeWhateverTheUmask) {
  testsupport::TempDir dir;
  // 0711 differs from both 0755 and 0700, so any change to an existing directory would show.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  // Under umask 077, a 0755 mkdir would give 0700; the old umask is restored before any ASSERT can
  // leave the test.
  mode_t old_umask = ::umask(077);
  Result<void> made = MakeDirectories(dir.path() + "/a/b", 0755);
  ::umask(old_umask);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_EQ(modeOf(dir.file("a")), 0755u);
  EXPECT_EQ(modeOf(dir.file("a/b")), 0755u);
  // Existing directories, the given one included, keep their mode.
  EXPECT_EQ(modeOf(dir.path()), 0711u);
  // Asking again with a trailing slash and 0700 succeeds and leaves the existing directories'
  // modes unchanged.
  ASSERT_TRUE(MakeDirectories(dir.path() + "/a/b/", 0700).has_value());
  EXPECT_EQ(modeOf(dir.file("a/b")), 0755u);

  std::string file = dir.Write("file", "x");
  Result<void> over_file = MakeDirectories(file, 0755);
  ASSERT_FALSE(over_file);
  // When the path itself is a regular file, mkdir's error names that path.
  EXPECT_EQ(over_file.error().text(), "mkdir " + file + ": not a directory");
  Result<void> under_file = MakeDirectories(file + "/child", 0755);
  ASSERT_FALSE(under_file);
  // When a parent is a regular file, the error names the full requested path.
  EXPECT_EQ(under_file.error().text(), "mkdir " + file + "/child: not a directory");
}

// Whatever has the name, a leftover file or a link another user put there, is
// replaced by a new file of exactly the mode asked for; nothing is written
// through a link.
TEST(Files, CreateFreshNeverWritesThroughWhatWasThere) {
  // If CreateFresh wrote through a link, this text would change; 317 checks that it did not.
  testsupport::TempDir dir;
  std::string target = dir.Write("target", "keep me");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> before;
  };
  // Each `before` puts something at the name first; dir.Write takes a name relative to the
  // directory, so the leftover case strips the directory and its slash ("/t/d/leftover.tmp"
  // becomes "leftover.tmp").
  const Case cases[] = {
      {"nothing", [](const std::string&) {}},
      {"leftover",
       [&](const std::string& path) { dir.Write(path.substr(dir.path().size() + 1), "old"); }},
      {"link", [&](const std::string& path) { std::filesystem::create_symlink(target, path); }},
      {"dangling link",
       [&](const std::string& path) { std::filesystem::create_symlink(dir.file("absent"), path); }},
  };
  // Under umask 077, 0644 would become 0600; 313 expects exactly 0644, so CreateFresh must set the
  // mode past the umask.
  mode_t saved = ::umask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name + ".tmp");
    c.before(path);
    Result<UniqueFd> file = CreateFresh(path, 0644);
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_TRUE(WriteAll(file->get(), "new", path));
    struct stat info {};
    // lstat, not stat, so a link still at the name would show up as a link rather than as its
    // target.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(testsupport::ReadFile(path), "new");
  }
  ::umask(saved);
  EXPECT_EQ(testsupport::ReadFile(target), "keep me");
  // Opening through the dangling link with O_CREAT would have created "absent"; it must not exist.
  EXPECT_FALSE(std::filesystem::exists(dir.file("absent")));

  // A directory with content in it cannot be removed, so CreateFresh fails at the remove step.
  std::filesystem::create_directories(dir.file("taken.tmp/inside"));
  Result<UniqueFd> taken = CreateFresh(dir.file("taken.tmp"), 0644);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "remove " + dir.file("taken.tmp") + ": is a directory");
}

TEST(Files, RewritesInPlaceOrThroughASiblingKeepingTheMode) {
  testsupport::TempDir dir;
  // Umask 022 leaves 0640 and 0604 unchanged, so a new file's mode is predictable.
  mode_t saved_umask = ::umask(022);
  using Write = Result<void> (*)(const std::string&, std::string_view, mode_t);
  struct Way {
    const char* name;
    Write write;
  };
  // Both writers share one signature and run the same sequence through a function pointer.
  for (const Way& way : {Way{"in place", RewriteInPlace}, Way{"sibling", ReplaceViaSibling}}) {
    SCOPED_TRACE(way.name);
    std::string path = dir.file(std::string(way.name) + ".txt");
    ASSERT_TRUE(way.write(path, "first\n", 0640));
    EXPECT_EQ(ReadFile(path).value_or(""), "first\n");
    EXPECT_EQ(modeOf(path), 0640u);
    // From here on, the calls pass 0600, which must be ignored because the file already exists.
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    // A longer, a shorter and an empty text check that the file grows, that the padding is cut
    // off, and that the size can reach zero.
    for (std::string text : {"a much longer second text\n", "short\n", ""}) {
      ASSERT_TRUE(way.write(path, text, 0600));
      EXPECT_EQ(ReadFile(path).value_or("?"), text);
      EXPECT_EQ(modeOf(path), 0604u) << "an existing file keeps its mode";
    }
    // Neither writer leaves a ".tmp" sibling behind.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  }
  // Where nothing can be written, nothing is left behind.
  std::string missing = dir.file("missing/file.txt");
  EXPECT_EQ(RewriteInPlace(missing, "x", 0600).error().text(),
            "open " + missing + ": no such file or directory");
  EXPECT_FALSE(ReplaceViaSibling(missing, "x", 0600));
  std::filesystem::create_directory(dir.file("link"));
  std::filesystem::create_symlink(dir.file("in place.txt"), dir.file("link/to.txt"));
  // The name is a symlink to a regular file, so ReplaceViaSibling must refuse rather than rename
  // over the link.
  EXPECT_FALSE(ReplaceViaSibling(dir.file("link/to.txt"), "x", 0600))
      << "a rename would replace the link, not the file";
  ::umask(saved_umask);
}

TEST(Files, ReserveSpaceKeepsTheSizeAndContent) {
  testsupport::TempDir dir;
  std::string path = dir.file("reserved");
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(file.get(), 0);
  ASSERT_TRUE(WriteAll(file.get(), "old\n", path));
  // The test reserves 1 MiB and then 0 bytes; neither reservation may change the 4-byte size or
  // the content.
  ASSERT_TRUE(ReserveSpace(file.get(), 1 << 20, '\n', path));
  ASSERT_TRUE(ReserveSpace(file.get(), 0, '\n', path));
  struct stat info {};
  ASSERT_EQ(::fstat(file.get(), &info), 0);
  EXPECT_EQ(info.st_size, 4);
  // st_blocks counts 512-byte units, so the allocation must cover at least 1048576 bytes.
  EXPECT_GE(info.st_blocks * 512, 1 << 20) << "the blocks are allocated";
  EXPECT_EQ(ReadFile(path).value_or(""), "old\n");
}

}  // namespace
}  // namespace base
