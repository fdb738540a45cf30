// Structured logging: one line per record, key=value pairs:
//
//   time=2026-09-06T19:19:19.042+02:00 level=INFO msg="agent starting" interval=5m0s
//
// Values that are empty or hold a space, '"', '=' or a non-printable character are
// written quoted. Records below the minimum level (INFO) are dropped. A record is
// written whole to each sink in turn, never interleaved with another.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/timetext.h"

namespace base {

enum class Level { debug = -4, info = 0, warn = 4, error = 8 };

using LogValue =
    std::variant<std::string, std::int64_t, bool, Duration, Time, Error, std::vector<std::string>>;

struct LogAttr {
  std::string_view key;
  LogValue value;
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  explicit Logger(std::vector<Sink> sinks, Level minimum = Level::info)
      : sinks_(std::move(sinks)), minimum_(minimum) {}

  void Log(Level level, std::string_view message, std::initializer_list<LogAttr> attrs = {});
  void Debug(std::string_view message, std::initializer_list<LogAttr> attrs = {}) {
    Log(Level::debug, message, attrs);
  }
  void Info(std::string_view message, std::initializer_list<LogAttr> attrs = {}) {
    Log(Level::info, message, attrs);
  }
  void Warn(std::string_view message, std::initializer_list<LogAttr> attrs = {}) {
    Log(Level::warn, message, attrs);
  }

  // The text of one record, without the line break.
  static std::string FormatRecord(const Time& when, Level level, std::string_view message,
                                  std::initializer_list<LogAttr> attrs);

 private:
  std::mutex mutex_;
  std::vector<Sink> sinks_;  // guarded by mutex_ while writing
  Level minimum_;
};

// A sink that writes whole lines to a file descriptor it does not own.
Logger::Sink FdSink(int fd);

}  // namespace base
