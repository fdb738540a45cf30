#include "sdk/enroll/cache_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"

namespace enroll {
namespace {

// Gives the new file the mode and owner of the file it is about to replace. The
// group is kept where the process may give it; a file of another owner that the
// process cannot hand back is an error, as the replacement would change hands.
base::Result<void> inheritAttributes(int fd, const std::string& pending,
                                     const struct stat& existing) {
  if (::fchmod(fd, existing.st_mode & 07777) != 0) {
    return base::Fail(base::Error::Errno("chmod " + pending, errno));
  }
  struct stat created {};
  if (::fstat(fd, &created) != 0)
    return base::Fail(base::Error::Errno("stat " + pending, errno));
  if (created.st_uid != existing.st_uid) {
    if (::fchown(fd, existing.st_uid, existing.st_gid) != 0)
      return base::Fail(base::Error::Errno("chown " + pending, errno));
  } else if (created.st_gid != existing.st_gid && ::fchown(fd, -1, existing.st_gid) != 0 &&
             errno != EPERM) {
    return base::Fail(base::Error::Errno("chown " + pending, errno));
  }
  return {};
}

// Creates the pending sibling of `path` afresh with the attributes of the regular
// file at `path`, or `new_mode` when there is none. A symbolic link lends nothing:
// the rename replaces the link, not what it points to.
base::Result<base::UniqueFd> createPending(const std::string& path, mode_t new_mode) {
  std::string pending = pendingPath(path);
  // A leftover from an interrupted run must not lend the new file its mode.
  if (::unlink(pending.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::Errno("remove " + pending, errno));
  }
  base::UniqueFd fd(::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_mode));
  if (fd.get() < 0)
    return base::Fail(base::Error::Errno("open " + pending, errno));
  struct stat existing {};
  auto inherited = [&]() -> base::Result<void> {
    if (::lstat(path.c_str(), &existing) == 0) {
      if (S_ISREG(existing.st_mode))
        return inheritAttributes(fd.get(), pending, existing);
      return {};
    }
    if (errno == ENOENT)
      return {};
    return base::Fail(base::Error::Errno("stat " + path, errno));
  }();
  if (!inherited) {
    ::unlink(pending.c_str());
    return base::Fail(std::move(inherited).error());
  }
  return fd;
}

}  // namespace

std::string pendingPath(const std::string& path) {
  return path + ".tmp";
}

base::Result<void> reservePending(const std::string& path, std::size_t size, mode_t new_mode) {
  std::string pending = pendingPath(path);
  base::UniqueFd fd = TRY(createPending(path, new_mode));
  auto reserved = [&]() -> base::Result<void> {
    TRY(base::ReserveSpace(fd.get(), size, '\n', pending));
    if (::fsync(fd.get()) != 0)
      return base::Fail(base::Error::Errno("sync " + pending, errno));
    return fd.Close(pending);
  }();
  if (!reserved)
    ::unlink(pending.c_str());
  return reserved;
}

base::Result<void> fillPending(const std::string& path, const std::string& content,
                               mode_t new_mode) {
  return base::RewriteInPlace(pendingPath(path), content, new_mode);
}

base::Result<void> writePending(const std::string& path, const std::string& content,
                                mode_t new_mode) {
  std::string pending = pendingPath(path);
  base::UniqueFd fd = TRY(createPending(path, new_mode));
  auto written = [&]() -> base::Result<void> {
    TRY(base::WriteAll(fd.get(), content, pending));
    if (::fsync(fd.get()) != 0)
      return base::Fail(base::Error::Errno("sync " + pending, errno));
    return fd.Close(pending);
  }();
  if (!written)
    ::unlink(pending.c_str());
  return written;
}

base::Result<void> commitPending(const std::string& path) {
  std::string pending = pendingPath(path);
  if (::rename(pending.c_str(), path.c_str()) != 0) {
    return base::Fail(base::Error::Errno("rename " + pending + " " + path, errno));
  }
  return {};
}

void discardPending(const std::string& path) {
  ::unlink(pendingPath(path).c_str());
}

CacheLock::CacheLock(const std::string& file_path)
    : fd_(::open(base::DirectoryOf(file_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_.get() < 0)
    return;
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno == EINTR)
      continue;
    fd_.Reset();
    return;
  }
}

}  // namespace enroll
