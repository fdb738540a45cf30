// A Context carries cancellation and a deadline down to every operation that may
// block or use the network. Children end when their parent ends; cancelling a
// child leaves the parent alone. Contexts are cheap handles to shared state and
// may be copied and used from any thread.
//
//   Context ctx = Context::Background().WithTimeout(std::chrono::seconds(120));
//   if (!ctx.Sleep(std::chrono::seconds(2))) return ctx.Err();  // cancelled or expired
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static Context Background();

  // A child that can be cancelled on its own.
  Context WithCancel() const;
  // A child whose deadline is the earlier of the parent's and now + timeout.
  Context WithTimeout(Clock::duration timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;

  // Ends this context and its children with "context canceled".
  void Cancel() const;

  bool Done() const;
  // "context canceled" (Code::canceled) or "context deadline exceeded"
  // (Code::deadline_exceeded) once done; nullopt before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits for the duration; false when the context ended first.
  bool Sleep(Clock::duration duration) const;
  // Waits until the context ends or `ready` holds, checking `ready` whenever
  // Notify is called; true when `ready` held.
  bool WaitUntil(const std::function<bool()>& ready, Clock::time_point until) const;
  // Wakes WaitUntil callers so they check their condition again.
  void Notify() const;

  // Calls `callback` once when the context is cancelled (not at its deadline,
  // which waiters observe themselves). Destroying the handle unregisters it.
  class Subscription;
  [[nodiscard]] Subscription OnCancel(std::function<void()> callback) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Context::Subscription {
 public:
  Subscription() = default;
  Subscription(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription();

 private:
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

}  // namespace base
