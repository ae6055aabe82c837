/*
 * Checks how the counters file's path is derived from the state database's path: whatever follows
 * the last slash is replaced by the fixed file name, a path without a slash means the current
 * directory, and the result is normalised, so "a/../b/agent.db" gives "b/firewall.json".
 */
#include "metrics/firewall.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::metrics {
namespace {

TEST(FirewallFile, LiesBesideTheStateDatabase) {
  struct Case {
    std::string state;
    std::string want;
  } cases[] = {
      {"/var/lib/quorvane/agent.db", "/var/lib/quorvane/firewall.json"},
      {"/tmp/x/state.sqlite", "/tmp/x/firewall.json"},
      {"agent.db", "firewall.json"},
      {"", "firewall.json"},
      {"/agent.db", "/firewall.json"},
      {"data/agent.db", "data/firewall.json"},
      {"./data//agent.db", "data/firewall.json"},
      {"a/../b/agent.db", "b/firewall.json"},
      {"../agent.db", "../firewall.json"},
      {"/var/lib/quorvane/", "/var/lib/quorvane/firewall.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(firewallFile(c.state), c.want);
  }
}

}  // namespace
}  // namespace qv::metrics
