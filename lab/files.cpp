#include "lab/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace lab {
namespace {

using base::Error;
using base::Fail;
using base::Result;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failing close can be reported.
  int Close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0)
      return Fail(Error::Errno("write " + path, errno));
    data.remove_prefix(std::size_t(written));
  }
  return {};
}

Result<void> syncDirectory(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0)
    return Fail(Error::Errno("open " + dir, errno));
  if (::fsync(fd.get()) != 0)
    return Fail(Error::Errno("fsync " + dir, errno));
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return Fail(Error::Errno("open " + path, errno));
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return Fail(Error::Errno("read " + path, errno));
    if (count == 0)
      return data;
    data.append(buffer, std::size_t(count));
  }
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string temporary = path + ".tmp";
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0)
    return Fail(Error::Errno("open " + temporary, errno));
  // An earlier temporary file may have had another mode.
  if (::fchmod(fd.get(), mode) != 0)
    return Fail(Error::Errno("chmod " + temporary, errno));
  TRY(writeAll(fd.get(), data, temporary));
  if (::fsync(fd.get()) != 0)
    return Fail(Error::Errno("fsync " + temporary, errno));
  if (fd.Close() != 0)
    return Fail(Error::Errno("close " + temporary, errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return Fail(Error::Errno("rename " + temporary, error));
  }
  return syncDirectory(path);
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
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return Fail(Error::Errno("open " + path, errno));
  FileLock lock(fd);
  int operation = mode == Mode::shared ? LOCK_SH : LOCK_EX;
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR)
      return Fail(Error::Errno("flock " + path, errno));
  }
  return lock;
}

FileLock::~FileLock() {
  if (fd_ >= 0)
    ::close(fd_);
}

}  // namespace lab
