// quorvane-agent: the monitoring agent's one executable (the service and its commands).
#include <string>
#include <vector>

#include "cmd/entry.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qv::cmd::agentMain(args);
}
