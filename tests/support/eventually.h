// Waiting in tests for something another thread or process brings about,
// without sleeping a fixed time:
//
//   ASSERT_TRUE(testsupport::Eventually([&] { return fs::exists(path); }));
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Checks `condition` every few milliseconds until it holds or `limit` has passed;
// its last answer.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace testsupport
