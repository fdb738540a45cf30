#include "sdk/enroll/cache_files.h"

#include <fcntl.h>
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
  TRY(base::Remove(pending));
  base::UniqueFd fd = TRY(base::Open(pending, O_WRONLY | O_CREAT | O_EXCL, new_mode));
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
    (void)base::Remove(pending);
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
    TRY(base::Sync(fd.get(), pending));
    return fd.Close(pending);
  }();
  if (!reserved)
    (void)base::Remove(pending);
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
    TRY(base::Sync(fd.get(), pending));
    return fd.Close(pending);
  }();
  if (!written)
    (void)base::Remove(pending);
  return written;
}

base::Result<void> commitPending(const std::string& path) {
  return base::Rename(pendingPath(path), path);
}

void discardPending(const std::string& path) {
  (void)base::Remove(pendingPath(path));
}

CacheLock::CacheLock(const std::string& file_path) {
  std::string directory = base::DirectoryOf(file_path);
  base::Result<base::UniqueFd> opened = base::Open(directory, O_RDONLY | O_DIRECTORY);
  if (opened && base::Lock(opened->get(), base::LockKind::exclusive, directory))
    fd_ = std::move(*opened);
}

}  // namespace enroll
