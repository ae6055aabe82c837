#include "service/signals.h"

#include "base/thread_name.h"

namespace qv::service {

StopSignals::StopSignals(std::stop_source stop) : stop_(std::move(stop)) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGHUP);
  sigaddset(&set_, SIGUSR1);  // private wake-up for the release
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  thread_ = std::thread([this] {
    nameThisThread("qv-signals");
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (releasing_.load()) return;
      if (sig == SIGINT || sig == SIGTERM) stop_.request_stop();
      // SIGHUP (and any repeated stop signal) is absorbed.
    }
  });
}

StopSignals::~StopSignals() {
  releasing_.store(true);
  pthread_kill(thread_.native_handle(), SIGUSR1);
  thread_.join();
  // Signals stay blocked in this thread until the process ends: a late SIGTERM is then
  // simply never delivered, which is what a stopping service wants.
}

}  // namespace qv::service
