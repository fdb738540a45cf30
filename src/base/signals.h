// Turns SIGINT and SIGTERM into the cancellation of a context, so that a
// long-running command stops the way it stops on its deadline. The two signals
// are blocked and read from a signalfd by a thread of its own: no code runs in a
// signal handler.
//
//   base::Context ctx = base::Context::Background().WithCancel();
//   auto signals = TRY(base::CancelOnSignal::Listen(ctx));  // before any other thread starts
//   return service.Run(ctx);  // ends once a signal has cancelled ctx
#pragma once

#include <signal.h>

#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace base {

// Cancels a context when SIGINT or SIGTERM arrives. Going out of scope stops
// listening, drops the signals that arrived meanwhile and restores the signal
// mask.
class CancelOnSignal {
 public:
  // Blocks the signals in the calling thread and in every thread it starts from
  // now on; call it before any other thread exists.
  static Result<std::unique_ptr<CancelOnSignal>> Listen(Context ctx);

  CancelOnSignal() = default;
  CancelOnSignal(const CancelOnSignal&) = delete;
  CancelOnSignal& operator=(const CancelOnSignal&) = delete;
  ~CancelOnSignal();

 private:
  static void listen(int signal_fd, int stop_fd, const Context& ctx);

  sigset_t signals_{};
  sigset_t previous_mask_{};
  bool blocked_ = false;
  UniqueFd signal_fd_;
  UniqueFd stop_fd_;
  std::thread thread_;
};

}  // namespace base
