#include "lab/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lab {
namespace {

using base::Error;
using base::Fail;
using base::Result;

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string temporary = path + ".tmp";
  base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0)
    return Fail(Error::Errno("open " + temporary, errno));
  // An earlier temporary file may have had another mode.
  if (::fchmod(fd.get(), mode) != 0)
    return Fail(Error::Errno("chmod " + temporary, errno));
  TRY(base::WriteAll(fd.get(), data, temporary));
  if (::fsync(fd.get()) != 0)
    return Fail(Error::Errno("fsync " + temporary, errno));
  TRY(fd.Close(temporary));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return Fail(Error::Errno("rename " + temporary, error));
  }
  return base::SyncDirectoryOf(path);
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

Result<void> MakePrivateDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0)
    return {};
  if (errno != EEXIST)
    return Fail(Error::Errno("mkdir " + path, errno));
  struct stat info;
  if (::stat(path.c_str(), &info) != 0)
    return Fail(Error::Errno("stat " + path, errno));
  if (!S_ISDIR(info.st_mode))
    return Fail(path + " exists and is not a directory");
  if (::chmod(path.c_str(), mode) != 0)
    return Fail(Error::Errno("chmod " + path, errno));
  return {};
}

Result<FileLock> FileLock::Acquire(const std::string& path, Mode mode) {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0)
    return Fail(Error::Errno("open " + path, errno));
  int operation = mode == Mode::shared ? LOCK_SH : LOCK_EX;
  while (::flock(fd.get(), operation) != 0) {
    if (errno != EINTR)
      return Fail(Error::Errno("flock " + path, errno));
  }
  return FileLock(std::move(fd));
}

}  // namespace lab
