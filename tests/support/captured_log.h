// A logger for tests that keeps every record's line (without its line break), for counting and
// searching while the code under test may still be logging from other threads.
//
//   CapturedLog log;
//   auto agent = Agent::New(config, log.logger(base::Level::debug));
//   EXPECT_EQ(log.count("msg=heartbeat"), 1);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace testsupport {

class CapturedLog {
 public:
  std::shared_ptr<base::Logger> logger(base::Level minimum = base::Level::info) {
    return std::make_shared<base::Logger>(
        std::vector<base::Logger::Sink>{[this](std::string_view line) {
          if (line.ends_with('\n'))
            line.remove_suffix(1);
          std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
        }},
        minimum);
  }
  // The number of lines that contain text.
  int count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    int found = 0;
    for (const auto& line : lines_)
      found += line.find(text) != std::string::npos;
    return found;
  }
  // The lines that contain text, in order.
  std::vector<std::string> lines(std::string_view text = "") const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos)
        found.push_back(line);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

}  // namespace testsupport
