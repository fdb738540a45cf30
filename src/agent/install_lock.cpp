/*
 * Implements the directory lock. Acquire opens or creates the lock file and refuses it unless it
 * is a regular file owned by the effective user. It then forces mode 0600 and polls for an
 * exclusive lock every 100 ms until the lock is won or the context ends. The file also holds one
 * "version inode" line at offset 0, written by RecordInstalled and read back by Installed, which
 * trusts the version only while the executable's inode still matches.
 */
#include "agent/install_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>

#include "base/paths.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLockFile = "update.lock";
constexpr auto kLockRetry = 100ms;

std::optional<ino_t> inodeOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return std::nullopt;
  return info.st_ino;
}

}  // namespace

base::Result<InstallLock> InstallLock::Acquire(const base::Context& ctx,
                                               const std::string& directory) {
  std::string path = base::JoinPath(directory, kLockFile);
  base::UniqueFd fd = TRY(base::Open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  struct stat info {};
  // Checked through the descriptor, not the path, so the checks apply to the very file that gets
  // locked.
  if (::fstat(fd.get(), &info) != 0)
    return base::Fail(base::Error::Errno("stat " + path, errno));
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    return base::Fail(path + " is not a file of the updater's own");
  if ((info.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
    return base::Fail(base::Error::Errno("chmod " + path, errno));
  // Polled rather than blocking, so that the caller's context still ends the wait.
  while (!TRY(base::TryLock(fd.get(), base::LockKind::exclusive, path))) {
    if (!ctx.Sleep(kLockRetry))
      return base::Wrap("waiting for another update", *ctx.Err());
  }
  return InstallLock(std::move(fd));
}

std::optional<release::Version> InstallLock::Installed(const std::string& executable) const {
  char buffer[256];
  ssize_t count = ::pread(fd_.get(), buffer, sizeof buffer - 1, 0);
  if (count <= 0)
    return std::nullopt;
  std::istringstream record(std::string(buffer, std::size_t(count)));
  std::string version;
  ino_t inode = 0;
  // A record such as "v1.3.0 4211" while the executable now has inode 5007 means the file was
  // replaced since, so nothing is reported.
  if (!(record >> version >> inode) || inodeOf(executable) != inode)
    return std::nullopt;
  return release::ParseVersion(version);
}

void InstallLock::RecordInstalled(std::string_view version, const std::string& executable) {
  std::optional<ino_t> inode = inodeOf(executable);
  // If the executable's inode cannot be read, the previous record is left untouched.
  if (!inode || ::ftruncate(fd_.get(), 0) != 0)
    return;
  std::string record = std::string(version) + " " + std::to_string(*inode) + "\n";
  (void)!::pwrite(fd_.get(), record.data(), record.size(), 0);
}

}  // namespace agent
