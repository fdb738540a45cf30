// File operations of the certificate cache. The key and certificate files are
// replaced crash-safely: each new text is written whole to a ".tmp" sibling and
// flushed before either file is renamed into place, the key first. A crash
// between the two renames leaves the new key beside the old certificate and the
// flushed new certificate in "<cert>.tmp", from which the next load finishes the
// replacement; a crash before the first rename of a first pair leaves both new
// files pending, and the next load commits them. A lock on the cache directory
// keeps processes that share the cache from reading or writing it while another
// one is in the middle of that.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "base/files.h"

namespace enroll {

// The sibling that holds a file's new content until it is renamed into place.
std::string pendingPath(const std::string& path);

// Writes `content` to the pending sibling of `path` and flushes it to disk. The
// sibling takes the mode and owner of the existing regular file (never those of
// what a symbolic link points to), or `new_mode` (under the process's umask) when
// there is none. The group is kept only where the process may give it.
base::Result<void> writePending(const std::string& path, const std::string& content,
                                mode_t new_mode);
// Creates the pending sibling as writePending would, empty but with the blocks for
// `size` bytes allocated and flushed: proves, before anything is spent on the new
// content, that the file can be replaced and that the disk holds that much of it.
base::Result<void> reservePending(const std::string& path, std::size_t size, mode_t new_mode);
// Writes `content` into the pending sibling made by reservePending, over the
// space reserved there, and flushes it.
base::Result<void> fillPending(const std::string& path, const std::string& content,
                               mode_t new_mode);
// Renames the pending sibling over `path`.
base::Result<void> commitPending(const std::string& path);
void discardPending(const std::string& path);

// Holds an exclusive lock on the directory of a cache file while it lives; when
// the directory cannot be opened, holds nothing and the file operations report
// the problem themselves.
class CacheLock {
 public:
  explicit CacheLock(const std::string& file_path);
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

 private:
  base::UniqueFd fd_;
};

}  // namespace enroll
