#include "sdk/enroll/cache_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace enroll {
namespace {

std::string directoryOf(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// Gives the new file the mode and owner of the file it is about to replace.
base::Result<void> inheritAttributes(int fd, const std::string& pending,
                                     const struct stat& existing) {
  if (::fchmod(fd, existing.st_mode & 07777) != 0) {
    return base::Fail(base::Error::Errno("chmod " + pending, errno));
  }
  struct stat created {};
  if (::fstat(fd, &created) != 0)
    return base::Fail(base::Error::Errno("stat " + pending, errno));
  if ((created.st_uid != existing.st_uid || created.st_gid != existing.st_gid) &&
      ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
    return base::Fail(base::Error::Errno("chown " + pending, errno));
  }
  return {};
}

}  // namespace

std::string pendingPath(const std::string& path) {
  return path + ".tmp";
}

base::Result<void> writePending(const std::string& path, const std::string& content,
                                mode_t new_mode) {
  std::string pending = pendingPath(path);
  // A leftover from an interrupted run must not lend the new file its mode.
  if (::unlink(pending.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::Errno("remove " + pending, errno));
  }
  base::UniqueFd fd(::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_mode));
  if (fd.get() < 0)
    return base::Fail(base::Error::Errno("open " + pending, errno));
  auto written = [&]() -> base::Result<void> {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) {
      TRY(inheritAttributes(fd.get(), pending, existing));
    } else if (errno != ENOENT) {
      return base::Fail(base::Error::Errno("stat " + path, errno));
    }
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
    : fd_(::open(directoryOf(file_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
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
