#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "base/files.h"
#include "cmd/pelicor-agent/commands.h"

namespace {

// Larger files are moved aside when a logger is built; one this size stays.
constexpr off_t kRotateAbove = 5'242'880;

// Copies the log into "<path>.1" and empties it. This is how the installed
// service rotates: its directory is root's, so it may not rename there, but
// install gives it both files. It runs at start, while no one else writes the
// log. Failures leave the log as it is.
void copyAndTruncate(const std::string& path) {
  base::UniqueFd log(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  base::UniqueFd old(::open((path + ".1").c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (log.get() < 0 || old.get() < 0)
    return;
  if (base::CopyAll(log.get(), path, old.get(), path + ".1") && old.Close(path + ".1"))
    (void)::ftruncate(log.get(), 0);
}

// Keeps one old generation as "<path>.1": the log moves there where the
// directory allows it, and is copied there otherwise.
void rotateIfLarge(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_size <= kRotateAbove)
    return;
  if (std::rename(path.c_str(), (path + ".1").c_str()) != 0)
    copyAndTruncate(path);
}

// The file is closed when the last logger sink that writes to it goes away.
std::shared_ptr<base::UniqueFd> openLogFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0)
    return nullptr;
  return std::make_shared<base::UniqueFd>(std::move(fd));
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
