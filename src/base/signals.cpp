#include "base/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace base {

Result<std::unique_ptr<CancelOnSignal>> CancelOnSignal::Listen(Context ctx) {
  auto self = std::make_unique<CancelOnSignal>();
  sigemptyset(&self->signals_);
  sigaddset(&self->signals_, SIGINT);
  sigaddset(&self->signals_, SIGTERM);
  if (int error = pthread_sigmask(SIG_BLOCK, &self->signals_, &self->previous_mask_); error != 0)
    return Fail(Error::Errno("pthread_sigmask", error));
  self->blocked_ = true;
  self->signal_fd_ = UniqueFd(::signalfd(-1, &self->signals_, SFD_CLOEXEC));
  if (self->signal_fd_.get() < 0)
    return Fail(Error::Errno("signalfd", errno));
  self->stop_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (self->stop_fd_.get() < 0)
    return Fail(Error::Errno("eventfd", errno));
  self->thread_ = std::thread(listen, self->signal_fd_.get(), self->stop_fd_.get(), std::move(ctx));
  return self;
}

void CancelOnSignal::listen(int signal_fd, int stop_fd, const Context& ctx) {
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

}  // namespace base
