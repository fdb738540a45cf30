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

// Keeps one old generation as "<path>.1". Failures leave the file where it is.
void rotateIfLarge(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_size <= kRotateAbove)
    return;
  std::rename(path.c_str(), (path + ".1").c_str());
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
