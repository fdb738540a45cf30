/*
 * Wraps POSIX file calls in Result-returning helpers that name the failing call and path, with
 * UniqueFd owning one descriptor. Reads and writes retry on EINTR and loop over short transfers.
 * RewriteInPlace overwrites an existing file's bytes through rewriteOpenFile after reserving space
 * with ReserveSpace. ReplaceViaSibling writes a ".tmp" sibling, gives it the old file's owner and
 * mode through takeAttributes, renames it over the target and then syncs the directory.
 */
#include "base/files.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/paths.h"

namespace base {

// Leaving -1 in the source makes its destructor do nothing, so only the new owner closes the
// descriptor.
UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  Reset();
}

void UniqueFd::Reset() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

Result<void> UniqueFd::Close(const std::string& path) {
  // The descriptor is cleared before close reports, so the handle never closes it again, whatever
  // the result.
  if (::close(std::exchange(fd_, -1)) != 0)
    return Fail(Error::Errno("close " + path, errno));
  return {};
}

Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) {
  // O_CLOEXEC is always added so descriptors are not inherited by programs started through exec.
  UniqueFd file(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (file.get() < 0)
    return Fail(Error::Errno("open " + path, errno));
  return file;
}

Result<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Fail(Error::Errno("rename " + from + " " + to, errno));
  return {};
}

Result<void> Link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0)
    return Fail(Error::Errno("link " + from + " " + to, errno));
  return {};
}

Result<void> Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Fail(Error::Errno("remove " + path, errno));
  return {};
}

Result<void> Sync(int fd, const std::string& path) {
  if (::fsync(fd) != 0)
    return Fail(Error::Errno("sync " + path, errno));
  return {};
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

namespace {

int lockOperation(LockKind kind) {
  return kind == LockKind::shared ? LOCK_SH : LOCK_EX;
}

}  // namespace

Result<void> Lock(int fd, LockKind kind, const std::string& path) {
  while (::flock(fd, lockOperation(kind)) != 0) {
    if (errno != EINTR)
      return Fail(Error::Errno("lock " + path, errno));
  }
  return {};
}

Result<bool> TryLock(int fd, LockKind kind, const std::string& path) {
  while (::flock(fd, lockOperation(kind) | LOCK_NB) != 0) {
    // EWOULDBLOCK means another holder has a conflicting lock, which is reported as false rather
    // than as an error.
    if (errno == EWOULDBLOCK)
      return false;
    if (errno != EINTR)
      return Fail(Error::Errno("lock " + path, errno));
  }
  return true;
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd file = TRY(Open(path, O_RDONLY));
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return Fail(Error::Errno("read " + path, errno));
    if (count == 0)
      return content;
    content.append(buffer, std::size_t(count));
  }
}

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t count = ::write(fd, data.data(), data.size());
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return Fail(Error::Errno("write " + path, errno));
    // write may accept fewer bytes than asked, so the remainder goes out on the next pass.
    data.remove_prefix(std::size_t(count));
  }
  return {};
}

Result<void> MakeDirectories(const std::string& path, mode_t mode) {
  // Each prefix ending before a '/' is made in turn, then the whole path; the search starts at 1
  // so a leading '/' gives no empty prefix. For "/a/b" the prefixes are "/a" and "/a/b".
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), mode) == 0) {
      // mkdir's mode is narrowed by the umask, so chmod sets the requested bits on directories
      // made here; directories that already existed keep theirs.
      if (::chmod(prefix.c_str(), mode) != 0)
        return Fail(Error::Errno("chmod " + prefix, errno));
    } else if (errno != EEXIST) {
      return Fail(Error::Errno("mkdir " + prefix, errno));
    }
    if (end == std::string::npos)
      break;
  }
  struct stat info {};
  // mkdir also reports EEXIST when the last component is a regular file, so this stat confirms a
  // directory.
  if (::stat(path.c_str(), &info) != 0)
    return Fail(Error::Errno("stat " + path, errno));
  if (!S_ISDIR(info.st_mode))
    return Fail("mkdir " + path + ": not a directory");
  return {};
}

Result<void> CopyAll(int from, const std::string& from_path, int to, const std::string& to_path) {
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(from, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return Fail(Error::Errno("read " + from_path, errno));
    if (count == 0)
      return {};
    TRY(WriteAll(to, std::string_view(buffer, std::size_t(count)), to_path));
  }
}

Result<UniqueFd> CreateFresh(const std::string& path, mode_t mode) {
  // Another process may put its entry back between the removal and the creation;
  // a few tries, then the name is left to it.
  constexpr int kTries = 3;
  for (int tries = 1;; ++tries) {
    // O_EXCL with O_NOFOLLOW fails on any existing entry, a symbolic link included, so a returned
    // file is always one this call created.
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.get() >= 0) {
      // fchmod sets the exact mode, which open alone narrows by the umask.
      if (::fchmod(file.get(), mode) != 0)
        return Fail(Error::Errno("chmod " + path, errno));
      return file;
    }
    if (errno != EEXIST || tries == kTries)
      return Fail(Error::Errno("open " + path, errno));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return Fail(Error::Errno("remove " + path, errno));
  }
}

Result<void> ReserveSpace(int fd, std::size_t length, char filler, const std::string& path) {
  if (length == 0)
    return {};
  int reserved = 0;
  do {
    // FALLOC_FL_KEEP_SIZE allocates blocks up to length without changing the file's size.
    reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(length));
  } while (reserved != 0 && errno == EINTR);
  if (reserved == 0)
    return {};
  // Only a file system without fallocate support falls through to writing padding; every other
  // error is returned.
  if (errno != EOPNOTSUPP)
    return Fail(Error::Errno("reserve space for " + path, errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return Fail(Error::Errno("stat " + path, errno));
  if (std::size_t(info.st_size) >= length)
    return {};
  // The fallback grows the file itself: an existing 10-byte file reserved to 25 bytes gets 15
  // filler bytes appended, making its size 25.
  std::string padding(length - std::size_t(info.st_size), filler);
  auto extended = [&]() -> Result<void> {
    if (::lseek(fd, 0, SEEK_END) < 0)
      return Fail(Error::Errno("seek " + path, errno));
    TRY(WriteAll(fd, padding, path));
    if (::fsync(fd) != 0)
      return Fail(Error::Errno("sync " + path, errno));
    return {};
  }();
  // A failed extension is cut back to the original size.
  if (!extended)
    (void)!::ftruncate(fd, info.st_size);
  return extended;
}

namespace {

Result<void> writeAllAt(int fd, std::string_view data, const std::string& path) {
  // pwrite at explicit offsets from 0 ignores the descriptor's position, such as one left at the
  // end by ReserveSpace's padding.
  for (off_t offset = 0; !data.empty();) {
    ssize_t count = ::pwrite(fd, data.data(), data.size(), offset);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return Fail(Error::Errno("write " + path, errno));
    data.remove_prefix(std::size_t(count));
    offset += count;
  }
  return {};
}

// Writes text over the open file's old content; see RewriteInPlace.
Result<void> rewriteOpenFile(UniqueFd& file, std::string_view text, const std::string& path) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0)
    return Fail(Error::Errno("stat " + path, errno));
  auto old_size = std::size_t(info.st_size);
  // Space is reserved only when the file grows, so lack of space can fail the call before any old
  // byte is overwritten.
  if (text.size() > old_size)
    TRY(ReserveSpace(file.get(), text.size(), '\n', path));
  // One pass from offset 0 over at least the old length: a kill before it leaves
  // the old text, a kill after it the new text followed by blank lines.
  std::string padded(text);
  if (padded.size() < old_size)
    padded.append(old_size - padded.size(), '\n');
  TRY(writeAllAt(file.get(), padded, path));
  // When the new text is shorter, the newline padding is cut off: with 100 old bytes and 60 new
  // ones, 60 bytes of text and 40 newlines are written, then the file is truncated to 60.
  if (padded.size() > text.size() && ::ftruncate(file.get(), off_t(text.size())) != 0)
    return Fail(Error::Errno("truncate " + path, errno));
  if (::fsync(file.get()) != 0)
    return Fail(Error::Errno("sync " + path, errno));
  // Closing through Close reports a failing close, which the destructor would not.
  return file.Close(path);
}

// Gives the new file `fd` the mode, owner and group of the existing one, or fails.
Result<void> takeAttributes(int fd, const std::string& path, const struct stat& existing) {
  struct stat created {};
  if (::fstat(fd, &created) != 0)
    return Fail(Error::Errno("stat " + path, errno));
  if ((created.st_uid != existing.st_uid || created.st_gid != existing.st_gid) &&
      ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
    return Fail(Error::Errno("chown " + path, errno));
  }
  // The mask keeps the permission bits plus setuid, setgid and sticky, dropping the file type bits
  // of st_mode.
  if (::fchmod(fd, existing.st_mode & 07777) != 0)
    return Fail(Error::Errno("chmod " + path, errno));
  return {};
}

}  // namespace

Result<void> RewriteInPlace(const std::string& path, std::string_view text, mode_t new_mode) {
  bool created = false;
  // Opening without O_CREAT keeps an existing file's inode, owner and mode; new_mode applies only
  // to a file created here.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (file.get() < 0 && errno == ENOENT) {
    // O_EXCL makes this fail with EEXIST if another process created the file after the first open
    // found none.
    file = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_mode));
    created = file.get() >= 0;
  }
  if (file.get() < 0)
    return Fail(Error::Errno("open " + path, errno));
  auto rewritten = rewriteOpenFile(file, text, path);
  // A file that was not there before is not left behind half made.
  if (!rewritten && created)
    ::unlink(path.c_str());
  return rewritten;
}

Result<void> ReplaceViaSibling(const std::string& path, std::string_view text, mode_t new_mode) {
  struct stat existing {};
  // lstat does not follow a link, so a symbolic link at path is rejected below as not a regular
  // file.
  bool replacing = ::lstat(path.c_str(), &existing) == 0;
  if (!replacing && errno != ENOENT)
    return Fail(Error::Errno("stat " + path, errno));
  if (replacing && !S_ISREG(existing.st_mode))
    return Fail(path + " is no regular file");
  std::string sibling = path + ".tmp";
  // A leftover of an interrupted write must not lend the new file its attributes.
  if (::unlink(sibling.c_str()) != 0 && errno != ENOENT)
    return Fail(Error::Errno("remove " + sibling, errno));
  UniqueFd file(::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_mode));
  if (file.get() < 0)
    return Fail(Error::Errno("open " + sibling, errno));
  auto written = [&]() -> Result<void> {
    if (replacing)
      TRY(takeAttributes(file.get(), sibling, existing));
    TRY(WriteAll(file.get(), text, sibling));
    if (::fsync(file.get()) != 0)
      return Fail(Error::Errno("sync " + sibling, errno));
    TRY(file.Close(sibling));
    // rename replaces path in one step, so readers see either the old file or the complete new
    // one.
    if (::rename(sibling.c_str(), path.c_str()) != 0)
      return Fail(Error::Errno("rename " + sibling + " " + path, errno));
    return {};
  }();
  if (!written) {
    ::unlink(sibling.c_str());
    return written;
  }
  // The new text is in place; an unflushed directory risks only its survival of a
  // power loss, which the next write retries.
  (void)SyncDirectoryOf(path);
  return {};
}

Result<void> SyncDirectoryOf(const std::string& path) {
  std::string directory = DirectoryOf(path);
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0)
    return Fail(Error::Errno("open " + directory, errno));
  if (::fsync(fd.get()) != 0)
    return Fail(Error::Errno("sync " + directory, errno));
  return {};
}

}  // namespace base
