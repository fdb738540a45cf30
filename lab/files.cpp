/*
 * File steps for the lab's state: a file is replaced through a synced temporary and a rename,
 * names are checked with lstat, directories are created or narrowed to a mode, and FileLock holds
 * an flock on a descriptor it opens itself.
 */
#include "lab/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace lab {
namespace {

using base::Error;
using base::Fail;
using base::Result;

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string temporary = path + ".tmp";
  // O_TRUNC drops what a write that failed earlier left in the temporary file.
  base::UniqueFd fd = TRY(base::Open(temporary, O_WRONLY | O_CREAT | O_TRUNC, mode));
  // An earlier temporary file may have had another mode.
  if (::fchmod(fd.get(), mode) != 0)
    return Fail(Error::Errno("chmod " + temporary, errno));
  TRY(base::WriteAll(fd.get(), data, temporary));
  TRY(base::Sync(fd.get(), temporary));
  TRY(fd.Close(temporary));
  // The temporary is removed as far as possible, but the rename error is what gets returned.
  if (Result<void> renamed = base::Rename(temporary, path); !renamed) {
    (void)base::Remove(temporary);
    return renamed;
  }
  // Without this sync the rename itself may be lost on a crash.
  return base::SyncDirectoryOf(path);
}

bool Exists(const std::string& path) {
  struct stat info;
  // lstat looks at the link itself, so a dangling link still counts as existing.
  return ::lstat(path.c_str(), &info) == 0;
}

Result<void> MakePrivateDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0)
    return {};
  // Only EEXIST continues, and the name may still be a file, which the checks below refuse.
  if (errno != EEXIST)
    return Fail(Error::Errno("mkdir " + path, errno));
  struct stat info;
  if (::stat(path.c_str(), &info) != 0)
    return Fail(Error::Errno("stat " + path, errno));
  if (!S_ISDIR(info.st_mode))
    return Fail(path + " exists and is not a directory");
  // An existing directory gets the mode too, whatever it had before.
  if (::chmod(path.c_str(), mode) != 0)
    return Fail(Error::Errno("chmod " + path, errno));
  return {};
}

Result<FileLock> FileLock::Acquire(const std::string& path, Mode mode) {
  // A missing lock file is created, readable and writable by its owner only.
  base::UniqueFd fd = TRY(base::Open(path, O_RDWR | O_CREAT, 0600));
  TRY(base::Lock(fd.get(), mode, path));
  return FileLock(std::move(fd));
}

}  // namespace lab
