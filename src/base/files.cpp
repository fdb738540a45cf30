#include "base/files.h"

#include <fcntl.h>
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
