// Wake: a channel with room for one signal. The sampling task posts without ever blocking
// (a signal already waiting absorbs the new one); the delivery loop waits for it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace qv::service {

class Wake {
 public:
  using Clock = std::chrono::steady_clock;

  void post() {
    bool wakeNow = false;
    {
      std::lock_guard lock(mu_);
      pending_ = true;
      // A waiter that holds signals until a time still to come is left asleep: it takes
      // the signal when it wakes then, so the signal costs it no wake of its own.
      wakeNow = Clock::now() >= holdUntil_;
    }
    if (wakeNow) cv_.notify_one();
  }

  // Waits until a signal is waiting (and takes it), the time d passes, or the stop is
  // requested; a signal that comes within notBefore (at most d) is taken only then. True
  // when a signal was taken.
  bool waitFor(std::chrono::nanoseconds d, std::chrono::nanoseconds notBefore,
               const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    const Clock::time_point start = Clock::now();
    if (notBefore > std::chrono::nanoseconds::zero()) {
      holdUntil_ = start + std::min(notBefore, d);
      cv_.wait_until(lock, stop, holdUntil_, [] { return false; });
      holdUntil_ = Clock::time_point::min();
    }
    cv_.wait_until(lock, stop, start + d, [this] { return pending_; });
    const bool got = pending_;
    pending_ = false;
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
  Clock::time_point holdUntil_ = Clock::time_point::min();  // of the wait going on
};

}  // namespace qv::service
