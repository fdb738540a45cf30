// The program's one way to the file system: descriptors, the single calls
// (open, rename, remove, sync, lock), and the whole-file reads, writes and
// replacements built from them. Each failure is an error that names the call
// and the path ("open /x: no such file or directory"):
//
//   base::UniqueFd file = TRY(base::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600));
//   TRY(base::WriteAll(file.get(), text, path));
//   TRY(base::Sync(file.get(), path));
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

// Opens path with `flags` (close-on-exec is always added); `mode` applies when
// the flags create the file, under the umask.
Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0);
// Renames `from` to `to`, replacing what `to` names.
Result<void> Rename(const std::string& from, const std::string& to);
// Makes `to` a second name of the file `from`.
Result<void> Link(const std::string& from, const std::string& to);
// Removes the name path (never a directory); a name already gone is no error.
Result<void> Remove(const std::string& path);
// Flushes the open file's content to the disk; path names it in the error.
Result<void> Sync(int fd, const std::string& path);
// True when something, of any kind, has the name path (links are followed).
bool Exists(const std::string& path);

// An advisory lock on a whole open file or directory (flock), held until every
// descriptor of that open file is closed. A shared lock admits other shared ones.
enum class LockKind { shared, exclusive };
// Waits for the lock; path names the file in the error.
Result<void> Lock(int fd, LockKind kind, const std::string& path);
// Takes the lock only when nobody holds a conflicting one: false when somebody does.
Result<bool> TryLock(int fd, LockKind kind, const std::string& path);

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
// Allocates the blocks for the first `length` bytes of the open file without
// changing its size or content, so that later writes into them cannot run out of
// space. Where the file system cannot allocate ahead, the file is extended to
// `length` with `filler` bytes instead and flushed; a text that such bytes do not
// change (line feeds after a configuration) stays what it was.
Result<void> ReserveSpace(int fd, std::size_t length, char filler, const std::string& path);
// Rewrites the file at path in place, creating it with `new_mode` (under the umask)
// when absent, so that a process killed at any moment leaves the whole old or the
// whole new text: the space for the new text is reserved first (on failure nothing
// has changed), then the text is written in one pass at offset 0, padded with line
// feeds to the old length, cut to its own length and flushed. For files whose
// directory the writer may not change; a crash of the machine itself is covered
// only by ReplaceViaSibling.
Result<void> RewriteInPlace(const std::string& path, std::string_view text, mode_t new_mode);
// Replaces the file at path with text through the sibling "<path>.tmp": written,
// flushed, renamed over path, directory flushed. The new file takes the mode and
// owner of the regular file it replaces (`new_mode` under the umask when there is
// none). Fails, with path untouched, where the sibling cannot be made, cannot take
// the old file's owner, or path is no regular file.
Result<void> ReplaceViaSibling(const std::string& path, std::string_view text, mode_t new_mode);
// Flushes the entries of the directory holding path ("." when path names none),
// so that a rename or creation in it survives a crash.
Result<void> SyncDirectoryOf(const std::string& path);

}  // namespace base
