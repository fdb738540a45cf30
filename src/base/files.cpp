#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/paths.h"

namespace base {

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
  if (::close(std::exchange(fd_, -1)) != 0)
    return Fail(Error::Errno("close " + path, errno));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0)
    return Fail(Error::Errno("open " + path, errno));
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
    data.remove_prefix(std::size_t(count));
  }
  return {};
}

Result<void> MakeDirectories(const std::string& path, mode_t mode) {
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), mode) == 0) {
      if (::chmod(prefix.c_str(), mode) != 0)
        return Fail(Error::Errno("chmod " + prefix, errno));
    } else if (errno != EEXIST) {
      return Fail(Error::Errno("mkdir " + prefix, errno));
    }
    if (end == std::string::npos)
      break;
  }
  struct stat info {};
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
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.get() >= 0) {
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
