#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "agent/agent.h"
#include "base/files.h"
#include "cmd/pelicor-agent/commands.h"

namespace {

// The restart hook: ends the process at once with exit status 3, and the service
// manager starts the replaced executable. The updater has written the status
// file already; the run loop's stop steps are skipped on purpose.
[[noreturn]] void restartAfterUpdate() {
  std::_Exit(3);
}

// Cancels a context when SIGINT or SIGTERM arrives. The two signals are blocked
// and read from a signalfd by a thread of its own, so no code runs in a signal
// handler. Going out of scope stops listening, drops the signals that arrived
// meanwhile and restores the signal mask.
class CancelOnSignal {
 public:
  // Blocks the signals in the calling thread and in every thread it starts from
  // now on; call it before any other thread exists.
  static base::Result<std::unique_ptr<CancelOnSignal>> Listen(base::Context ctx);

  CancelOnSignal() = default;
  CancelOnSignal(const CancelOnSignal&) = delete;
  CancelOnSignal& operator=(const CancelOnSignal&) = delete;
  ~CancelOnSignal();

 private:
  static void listen(int signal_fd, int stop_fd, const base::Context& ctx);

  sigset_t signals_{};
  sigset_t previous_mask_{};
  bool blocked_ = false;
  base::UniqueFd signal_fd_;
  base::UniqueFd stop_fd_;
  std::thread thread_;
};

base::Result<std::unique_ptr<CancelOnSignal>> CancelOnSignal::Listen(base::Context ctx) {
  auto self = std::make_unique<CancelOnSignal>();
  sigemptyset(&self->signals_);
  sigaddset(&self->signals_, SIGINT);
  sigaddset(&self->signals_, SIGTERM);
  if (int error = pthread_sigmask(SIG_BLOCK, &self->signals_, &self->previous_mask_); error != 0)
    return base::Fail(base::Error::Errno("pthread_sigmask", error));
  self->blocked_ = true;
  self->signal_fd_ = base::UniqueFd(::signalfd(-1, &self->signals_, SFD_CLOEXEC));
  if (self->signal_fd_.get() < 0)
    return base::Fail(base::Error::Errno("signalfd", errno));
  self->stop_fd_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (self->stop_fd_.get() < 0)
    return base::Fail(base::Error::Errno("eventfd", errno));
  self->thread_ = std::thread(listen, self->signal_fd_.get(), self->stop_fd_.get(), std::move(ctx));
  return self;
}

void CancelOnSignal::listen(int signal_fd, int stop_fd, const base::Context& ctx) {
  pollfd watched[] = {{signal_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      // Without this thread the two signals would stay blocked for good: the
      // process stops now rather than become one that SIGTERM cannot end.
      ctx.Cancel();
      return;
    }
    if (watched[1].revents != 0)
      return;
    signalfd_siginfo received{};
    if (::read(signal_fd, &received, sizeof received) == sizeof received)
      ctx.Cancel();
  }
}

CancelOnSignal::~CancelOnSignal() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_.get(), &one, sizeof one);
    thread_.join();
  }
  if (!blocked_)
    return;
  // A signal still pending would otherwise take its default action (ending the
  // process) the moment the mask is restored.
  timespec no_wait{};
  while (::sigtimedwait(&signals_, nullptr, &no_wait) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

}  // namespace

base::Result<void> cmdRun(const std::vector<std::string>& args) {
  base::FlagSet flags("run");
  base::OwnerRights rights;
  agent::Config config = TRY(loadConfig(flags, args, rights));
  // The only command that logs to the configured log file as well.
  auto agent = TRY(agent::Agent::New(config, newLogger(config.LogFile)));
  agent->SetUpdateHooks(std::string(kInstallDir) + "/bin", restartAfterUpdate);

  // No thread exists yet: every thread started from here on keeps the two
  // signals blocked, so only the listener sees them.
  base::Context ctx = base::Context::Background().WithCancel();
  auto signals = TRY(CancelOnSignal::Listen(ctx));
  return agent->Run(ctx);
}
