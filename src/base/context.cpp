/*
 * Contexts share a reference-counted State. Each child registers itself weakly with its parent so
 * that Cancel spreads downward, and it keeps the parent's deadline unless its own is earlier.
 * OnCancel callbacks are kept by id and removed when their Subscription is destroyed.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace base {

struct Context::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool canceled = false;  // guarded by mutex
  std::optional<Clock::time_point> deadline;  // fixed at creation
  // Weak, so a dropped child context is not kept alive; expired entries are pruned when another
  // child is added.
  std::vector<std::weak_ptr<State>> children;  // guarded by mutex

  // Held while callbacks run, so a Subscription that is destroyed afterwards
  // knows its callback is no longer running.
  std::mutex callbacks_mutex;
  std::map<std::uint64_t, std::function<void()>> callbacks;  // guarded by callbacks_mutex
  std::uint64_t next_id = 1;                                // guarded by callbacks_mutex

  void Cancel() {
    std::vector<std::weak_ptr<State>> to_cancel;
    {
      std::lock_guard lock(mutex);
      if (canceled) return;
      canceled = true;
      // Emptying the list lets the children be cancelled after the lock is released, and a second
      // Cancel returns early above.
      to_cancel.swap(children);
    }
    changed.notify_all();
    {
      std::lock_guard lock(callbacks_mutex);
      // Callbacks run in registration order, since ids only grow.
      for (auto& [id, callback] : callbacks) callback();
      callbacks.clear();
    }
    for (auto& weak_child : to_cancel) {
      if (auto child = weak_child.lock()) child->Cancel();
    }
  }

  bool Canceled() {
    std::lock_guard lock(mutex);
    return canceled;
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const { return WithDeadline(Clock::time_point::max()); }

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline;
  // The earliest deadline wins: a parent due in 5 s keeps its 5 s under WithTimeout(10s).
  if (deadline != Clock::time_point::max() && (!child->deadline || deadline < *child->deadline)) {
    child->deadline = deadline;
  }
  bool parent_canceled;
  {
    std::lock_guard lock(state_->mutex);
    parent_canceled = state_->canceled;
    if (!parent_canceled) {
      std::erase_if(state_->children, [](const auto& weak) { return weak.expired(); });
      state_->children.push_back(child);
    }
  }
  // A child of an already cancelled parent starts cancelled.
  if (parent_canceled) child->Cancel();
  return Context(child);
}

void Context::Cancel() const { state_->Cancel(); }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  // Cancellation is checked first, so a cancelled context past its deadline reports canceled. The
  // deadline is compared with the clock on each call rather than stored.
  if (state_->Canceled()) return Error("context canceled", Code::canceled);
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    return Error("context deadline exceeded", Code::deadline_exceeded);
  }
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::Sleep(Clock::duration duration) const {
  auto until = Clock::now() + duration;
  WaitUntil([] { return false; }, until);
  return !Done();
}

bool Context::WaitUntil(const std::function<bool()>& ready, Clock::time_point until) const {
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::unique_lock lock(state_->mutex);
  while (true) {
    if (ready()) return true;
    if (state_->canceled || Clock::now() >= until) return false;
    state_->changed.wait_until(lock, until);
  }
}

void Context::Notify() const {
  { std::lock_guard lock(state_->mutex); }
  state_->changed.notify_all();
}

Context::Subscription Context::OnCancel(std::function<void()> callback) const {
  std::uint64_t id;
  {
    std::lock_guard lock(state_->callbacks_mutex);
    // Checked under callbacks_mutex: either Cancel later runs this callback from the map, or
    // cancellation already happened and it runs right here, on the caller's thread.
    if (!state_->Canceled()) {
      id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return Subscription(state_, id);
    }
  }
  callback();
  return Subscription();
}

Context::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The old registration moves into a temporary whose destructor unregisters it.
    Subscription discarded(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (!state_) return;
  // Locking waits out a Cancel that is running callbacks, so once this returns the callback is not
  // running.
  std::lock_guard lock(state_->callbacks_mutex);
  state_->callbacks.erase(id_);
}

}  // namespace base
