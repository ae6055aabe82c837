#include <fmt/format.h>

#include <cstdio>

#include "base/context.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "sources/firewall.h"

namespace qv::cmd {

int reportFirewall(const std::string& statePath, const FirewallCollection& collect) {
  const Context ctx = Context().withTimeout(sources::kFirewallTimeout);
  const auto fail = [](const Error& e) {
    fmt::print(stderr, "{}: firewall: {}\n", kProgram, text::shown(e.message()));
    return 1;
  };
  Result<std::optional<sources::FirewallCounters>> counters = collect(ctx);
  if (!counters) return fail(counters.error());
  const std::string path = sources::firewallFile(statePath);
  if (*counters && !(*counters)->empty()) {
    if (Status s = sources::writeFirewall(path, **counters); !s) return fail(s.error());
  } else {
    // No counter: no file for the samples to take stale numbers from. A missing file is fine.
    std::remove(path.c_str());
  }
  return 0;
}

}  // namespace qv::cmd
