// Wake: a channel with room for one signal. The sampling task posts without ever blocking
// (a signal already waiting absorbs the new one); the delivery loop waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace qv::service {

class Wake {
 public:
  void post() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }

  // Waits until a signal is waiting (and takes it), the time passes, or the stop is
  // requested. True when a signal was taken.
  bool waitFor(std::chrono::nanoseconds d, const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, d, [this] { return pending_; });
    const bool got = pending_;
    pending_ = false;
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace qv::service
