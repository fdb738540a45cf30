// File-system calls of the lab, each turning errno into an error that names the
// call and the path.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace lab {

base::Result<std::string> ReadFile(const std::string& path);
// Writes a sibling "<path>.tmp" with `mode`, syncs it, renames it over `path` and
// syncs the directory, so readers see the old or the new content, never a part.
base::Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
bool Exists(const std::string& path);
// Creates the directory with `mode`, or narrows an existing directory to it.
base::Result<void> MakePrivateDir(const std::string& path, mode_t mode);

// An advisory lock on a file (flock), released when the object goes away. Each
// object opens its own descriptor, so threads of one process exclude each other
// as separate processes do.
class FileLock {
 public:
  enum class Mode { shared, exclusive };
  static base::Result<FileLock> Acquire(const std::string& path, Mode mode);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace lab
