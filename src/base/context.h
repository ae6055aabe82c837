// Context: a deadline plus a stop token, handed down to every wait (sleeps, HTTP requests,
// outside programs) so that a stop or a deadline ends it early.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace qv {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline, never stopped.
  Context() = default;

  // A child that also ends at the given time; it keeps the earlier of the two deadlines.
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const {
    return withDeadline(Clock::now() + timeout);
  }
  // A child that also ends when the token is stopped (it replaces any earlier token).
  Context withStop(std::stop_token token) const;

  std::optional<Clock::time_point> deadline() const { return deadline_; }
  const std::stop_token& stopToken() const { return stop_; }

  bool stopped() const { return stop_.stop_requested(); }
  bool expired() const { return deadline_ && Clock::now() >= *deadline_; }
  bool done() const { return stopped() || expired(); }

  // Why the context ended: "context canceled" (kCanceled) or "context deadline exceeded"
  // (kDeadline); nothing while it is still live.
  std::optional<Error> err() const;

  // Waits for the duration; true when it passed, false as soon as the context ends.
  bool sleep(Clock::duration d) const;

 private:
  std::optional<Clock::time_point> deadline_;
  std::stop_token stop_;
};

}  // namespace qv
