// The lab's own file steps, built on base/files.h: its state files are replaced
// whole with a mode of their own, its directories kept private, and its readers
// and writers excluded from each other by a lock.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/files.h"

namespace lab {

using base::ReadFile;
// Writes a sibling "<path>.tmp" with `mode`, syncs it, renames it over `path` and
// syncs the directory, so readers see the old or the new content, never a part.
base::Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// True when the name exists; unlike base::Exists a link counts whatever it points to.
bool Exists(const std::string& path);
// Creates the directory with `mode`, or narrows an existing directory to it.
base::Result<void> MakePrivateDir(const std::string& path, mode_t mode);

// An advisory lock on a file (flock), released when the object goes away. Each
// object opens its own descriptor, so threads of one process exclude each other
// as separate processes do.
class FileLock {
 public:
  using Mode = base::LockKind;
  static base::Result<FileLock> Acquire(const std::string& path, Mode mode);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) = delete;

 private:
  explicit FileLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace lab
