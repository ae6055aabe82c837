#include <fmt/format.h>

#include "cmd/commands.h"

namespace qv::cmd {

// Not written yet: says so and fails, so that nothing pretends to work.
int run(const config::Config& /*cfg*/, const std::string& /*statePath*/) {
  fmt::print(stderr, "{}: the service is not built yet\n", kProgram);
  return 1;
}

}  // namespace qv::cmd
