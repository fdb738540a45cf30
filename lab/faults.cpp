/*
 * Answers requests in place of a service when the lab state holds a fault for the request path,
 * and renders a fault as a one-line description. Apply reads the state once and, for a counted
 * fault, counts the request down again inside a StateStore update. Delays and hangs sleep on the
 * shared Stopper, so Stop cuts them short and the request is refused with 503.
 */
#include "lab/faults.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "base/quote.h"

namespace lab {
namespace {

// A hanging request is released after this long even if the lab keeps running.
constexpr base::Duration kHangLimit = std::chrono::minutes(10);

}  // namespace

// The flag is set under the mutex before the notify, so a sleeper that checks its predicate just
// then still sees it.
void Stopper::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

bool Stopper::Sleep(base::Duration duration) {
  std::unique_lock lock(mutex_);
  // The predicate makes wait_for return true once stopping_ is set, even if Stop came before this
  // call, so Sleep returns false at once after a stop.
  return !wake_.wait_for(lock, duration, [this] { return stopping_; });
}

bool FaultInjector::Apply(const std::string& path, httplib::Response& res, Style style) {
  base::Result<State> state = store_.Read();
  if (!state) {
    Refuse(res, style, 500, "lab state: " + state.error().text());
    return true;
  }
  auto found = state->faults.find(path);
  if (found == state->faults.end())
    return false;
  // A copy is taken; for a counted fault it is replaced inside the update, since another request
  // or a clear may have changed the fault since the read.
  Fault fault = found->second;
  if (fault.remaining > 0) {
    bool still_set = false;
    auto counted = store_.Update([&](State& current) -> base::Result<void> {
      auto it = current.faults.find(path);
      if (it == current.faults.end())
        return {};
      still_set = true;
      fault = it->second;
      // With remaining 2, the first request leaves 1 and the second erases the fault, so the third
      // reaches the service; the copy above keeps the value before the count.
      if (it->second.remaining > 0 && --it->second.remaining == 0)
        current.faults.erase(it);
      return {};
    });
    if (!counted) {
      Refuse(res, style, 500, "lab state: " + counted.error().text());
      return true;
    }
    // Cleared between the read and the update, so the service answers.
    if (!still_set)
      return false;
  }
  // A delay with no hang and no status sleeps and then falls through to the false return below, so
  // the service answers late.
  if (fault.delay > base::Duration::zero() && !stopper_.Sleep(fault.delay)) {
    Refuse(res, style, 503, "lab stopping");
    return true;
  }
  if (fault.hang) {
    // True means the whole kHangLimit passed, which gives 504; a stop gives 503.
    bool released = stopper_.Sleep(kHangLimit);
    Refuse(res, style, released ? 504 : 503, released ? "hang limit reached" : "lab stopping");
    return true;
  }
  if (!fault.status)
    return false;
  std::string content_type = fault.content_type;
  if (content_type.empty()) {
    // With exceptions off, a failed parse yields a discarded value instead of throwing, so
    // {"error":"boom"} gets application/json and " maintenance \n" gets text/plain.
    bool is_json = !nlohmann::json::parse(fault.body, nullptr, false).is_discarded();
    content_type = is_json ? "application/json" : "text/plain; charset=utf-8";
  }
  res.status = *fault.status;
  res.set_content(fault.body, content_type);
  return true;
}

// Parts come in a fixed order, and a fault with only hang set reads "fault /v1/whoami: hang, until
// cleared".
std::string DescribeFault(const std::string& path, const Fault& fault) {
  std::vector<std::string> parts;
  if (fault.hang)
    parts.push_back("hang");
  if (fault.delay > base::Duration::zero())
    parts.push_back("delay " + base::FormatDuration(fault.delay));
  if (fault.status)
    parts.push_back("status " + std::to_string(*fault.status));
  if (!fault.body.empty())
    parts.push_back("body " + base::Quote(fault.body));
  if (!fault.content_type.empty())
    parts.push_back("content-type " + fault.content_type);
  parts.push_back(fault.remaining > 0 ? "for the next " + std::to_string(fault.remaining) +
                                            (fault.remaining == 1 ? " request" : " requests")
                                      : "until cleared");
  std::string text = "fault " + path + ":";
  for (std::size_t i = 0; i < parts.size(); ++i)
    text += (i == 0 ? " " : ", ") + parts[i];
  return text;
}

}  // namespace lab
