// quorvane-receiver: the development receiver. Exit status 0 after SIGINT or SIGTERM, 1 when
// it cannot open its database or listen, 2 on a usage error.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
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

  // Signals are taken by one thread; every other thread blocks them.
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
  // On a signal: answer what is in progress, close the database and end the process
  // without waiting for idle kept-alive connections to time out.
  std::thread waiter([&r, &stopSignals] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    r.shutdown();
    std::fflush(stdout);
    std::_Exit(0);
  });
  waiter.detach();
  const qv::Status served = r.run();
  if (!served) {
    std::fprintf(stderr, "quorvane-receiver: %s\n", served.error().message().c_str());
    std::_Exit(1);
  }
  // The server stopped: the waiter is ending the process.
  for (;;) pause();
}
