// quorvane-agent: the monitoring agent's one executable (the service and its commands).
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/entry.h"

int main(int argc, char** argv) {
  // A peer that closes a connection, or a reader that goes away from standard error, must
  // give a write error, not end the process. Programs the agent runs get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Every local user can read a process's arguments: a secret among them is overwritten in
  // place, so that /proc/<pid>/cmdline and ps show it no more.
  return qv::cmd::agentMain(args, [argv](size_t index) {
    char* arg = argv[index + 1];
    std::memset(arg, 0, std::strlen(arg));
  });
}
