// quorvane-receiver: the development receiver. Exit status 0 after SIGINT or SIGTERM, 1 when
// it cannot open its database or listen, 2 on a usage error.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "receiver.h"

int main(int argc, char** argv) {
  using qv::receiver::Receiver;
  const std::vector<std::string> args(argv + 1, argv + argc);
  qv::Result<qv::receiver::Options> options = qv::receiver::parseArgs(args);
  if (!options) {
    std::fprintf(stderr, "quorvane-receiver: %s\n", options.error().message().c_str());
    return 2;
  }

  // Signals are taken by one thread that stops the server; every other thread blocks them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  qv::Result<std::unique_ptr<Receiver>> receiver = Receiver::create(std::move(*options));
  if (!receiver) {
    std::fprintf(stderr, "quorvane-receiver: %s\n", receiver.error().message().c_str());
    return 1;
  }
  Receiver& r = **receiver;
  std::thread waiter([&r, &stopSignals] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    r.stop();
  });
  const qv::Status served = r.run();
  // Ends the waiter when the server stopped on its own.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  if (!served) {
    std::fprintf(stderr, "quorvane-receiver: %s\n", served.error().message().c_str());
    return 1;
  }
  return 0;
}
