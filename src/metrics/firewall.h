// Firewall packet counters, the "nft" key of a sample: the set the firewall command leaves
// in its counters file beside the state database.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/timefmt.h"

namespace qv::metrics {

// "table/counter" → packets, keys in byte order.
using FirewallCounters = std::map<std::string, int64_t>;

void writeFirewallCounters(json::Writer& w, const FirewallCounters& counters);

// The counters file that belongs to a state database: "firewall.json" in its directory.
std::string firewallFile(std::string_view statePath);

// The counters file as the service reads it: used only while fresh.
class FirewallFile {
 public:
  explicit FirewallFile(std::string path);

  const std::string& path() const { return path_; }

  // The counter set for the sample at now, or nothing when there is none to use (the
  // counters file is not read yet, so this is always nothing).
  std::optional<FirewallCounters> firewall(timefmt::SysTime now);

 private:
  std::string path_;
};

}  // namespace qv::metrics
