#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/files.h"
#include "cmd/pelicor-agent/commands.h"

namespace cli {
namespace {

// Larger files are moved aside when a logger is built; one this size stays.
constexpr off_t kRotateAbove = 5'242'880;

// Copies the log into "<path>.1" and empties it. This is how the installed
// service rotates: its directory is root's, so it may not rename there, but
// install gives it both files. It runs at start, while no one else writes the
// log. Failures leave the log as it is.
void copyAndTruncate(const std::string& path) {
  const std::string old_path = path + ".1";
  base::Result<base::UniqueFd> log = base::Open(path, O_RDWR | O_NOFOLLOW);
  base::Result<base::UniqueFd> old = base::Open(old_path, O_WRONLY | O_TRUNC | O_NOFOLLOW);
  if (!log || !old)
    return;
  if (base::CopyAll(log->get(), path, old->get(), old_path) && old->Close(old_path))
    (void)::ftruncate(log->get(), 0);
}

// Keeps one old generation as "<path>.1": the log moves there where the
// directory allows it, and is copied there otherwise.
void rotateIfLarge(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_size <= kRotateAbove)
    return;
  if (!base::Rename(path, path + ".1"))
    copyAndTruncate(path);
}

// The file is closed when the last logger sink that writes to it goes away.
std::shared_ptr<base::UniqueFd> openLogFile(const std::string& path) {
  base::Result<base::UniqueFd> file = base::Open(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!file)
    return nullptr;
  return std::make_shared<base::UniqueFd>(std::move(*file));
}

}  // namespace

std::shared_ptr<base::Logger> newLogger(const std::string& log_file) {
  std::vector<base::Logger::Sink> sinks{base::FdSink(STDERR_FILENO)};
  if (!log_file.empty()) {
    rotateIfLarge(log_file);
    if (std::shared_ptr<base::UniqueFd> file = openLogFile(log_file)) {
      sinks.push_back(
          [file, write = base::FdSink(file->get())](std::string_view line) { write(line); });
    }
  }
  return std::make_shared<base::Logger>(std::move(sinks));
}

}  // namespace cli
