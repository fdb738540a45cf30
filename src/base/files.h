// File descriptors and whole-file reads and writes, each failure an error that
// names the call and the path ("open /x: no such file or directory"):
//
//   base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
//   TRY(base::WriteAll(file.get(), text, path));
//   TRY(file.Close(path));
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Owns a file descriptor (or none, -1) and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  // Closes now, ignoring the result; the object holds nothing afterwards.
  void Reset();
  // Closes now, so that an error a deferred write surfaces only at close is
  // reported: "close <path>: ...".
  Result<void> Close(const std::string& path);

 private:
  int fd_ = -1;
};

Result<std::string> ReadFile(const std::string& path);
// Writes all of data, resuming after short and interrupted writes; path names
// the file in the error.
Result<void> WriteAll(int fd, std::string_view data, const std::string& path);
// Creates path and its missing parents, each new directory with exactly `mode`
// (the umask does not narrow it); existing directories keep theirs. Fails when
// path exists but is no directory.
Result<void> MakeDirectories(const std::string& path, mode_t mode);
// Copies everything from the file descriptor `from` (from its current offset
// to its end) to `to`; the paths name the files in errors.
Result<void> CopyAll(int from, const std::string& from_path, int to, const std::string& to_path);
// Creates path as a new, empty file of exactly `mode`, for writing, in a
// directory that others may write too: the name is never followed (a link or a
// file another process put there is removed first, not written through), and
// the file opened is the one this call created.
Result<UniqueFd> CreateFresh(const std::string& path, mode_t mode);
// Flushes the entries of the directory holding path ("." when path names none),
// so that a rename or creation in it survives a crash.
Result<void> SyncDirectoryOf(const std::string& path);

}  // namespace base
