#include <fmt/format.h>

#include "cmd/commands.h"

namespace qv::cmd {

// Not written yet: says so and fails, so that nothing pretends to work.
int enrol(const config::Config& /*cfg*/, const std::string& /*statePath*/,
          const std::string& /*token*/) {
  fmt::print(stderr, "{}: the enrol command is not built yet\n", kProgram);
  return 1;
}

}  // namespace qv::cmd
