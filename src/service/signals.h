// Stop signals for the service: SIGINT and SIGTERM request the stop, SIGHUP is ignored. The
// signals are blocked in every thread (created after this object) and read by one sigwait
// thread, which keeps absorbing them until the object is destroyed.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <stop_token>
#include <thread>

namespace qv::service {

class StopSignals {
 public:
  explicit StopSignals(std::stop_source stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  std::stop_source stop_;
  sigset_t set_;
  std::atomic<bool> releasing_{false};
  std::thread thread_;
};

}  // namespace qv::service
