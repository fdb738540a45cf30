// Fault injection: a fault set with "pelicor-lab fault" is kept in the lab's
// state and answers the requests to its path in place of the service: after a
// delay, by hanging, or with a status and body of its own, for a number of
// requests or until cleared. Kept in the state, a fault outlives a restart.
//
//   if (faults.Apply(req.path, res, Style::json))
//     return;  // the fault answered
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "base/duration.h"
#include "lab/requests.h"
#include "lab/state.h"

namespace lab {

// Wakes delayed and hanging requests when the services stop, so that stopping
// never waits for them.
class Stopper {
 public:
  void Stop();
  // Waits for the duration; false when the services stop first.
  bool Sleep(base::Duration duration);

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
};

class FaultInjector {
 public:
  FaultInjector(const std::string& dir, Stopper& stopper) : store_(dir), stopper_(stopper) {}
  // True when a fault answered the request to path, with its refusals in `style`.
  // A fault limited to a number of requests counts this one.
  bool Apply(const std::string& path, httplib::Response& res, Style style);

 private:
  StateStore store_;
  Stopper& stopper_;
};

// "fault /v1/update: status 503, body "down", for the next 2 requests"
std::string DescribeFault(const std::string& path, const Fault& fault);

}  // namespace lab
