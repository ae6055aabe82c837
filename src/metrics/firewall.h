// Firewall packet counters, the "nft" key of a sample. The firewall command reads the named
// counters of nftables (over netlink, or through the nft program when netlink fails) and
// leaves them in a counters file beside the state database; the service's samples take them
// from that file while it is fresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace qv::metrics {

// "table/counter" → packets, keys in byte order. Counters of equal table and counter names
// in tables of different families share one key: their packets are added.
using FirewallCounters = std::map<std::string, int64_t>;

void writeFirewallCounters(json::Writer& w, const FirewallCounters& counters);

// The counters file that belongs to a state database: "firewall.json" in its directory.
std::string firewallFile(std::string_view statePath);

// A counters file older than this at sample time is stale.
inline constexpr std::chrono::seconds kFirewallFresh{60};
// A counters file longer than this is not read (tens of thousands of counters).
inline constexpr size_t kFirewallMaxFileBytes = size_t{1} << 20;
// The time limit of the firewall command, which bounds the run of the nft program.
inline constexpr std::chrono::seconds kFirewallTimeout{20};

// The counters file as the service reads it: used only while fresh.
class FirewallFile {
 public:
  explicit FirewallFile(std::string path);

  const std::string& path() const { return path_; }

  // The counter set for the sample at now, or nothing when the path is empty, the file is
  // missing, modified more than 60 s before now (a time after now counts as fresh), longer
  // than kFirewallMaxFileBytes, not one JSON object of 64-bit integers, or empty.
  std::optional<FirewallCounters> firewall(timefmt::SysTime now) const;

 private:
  std::string path_;
};

// Decodes the counters file's text; nothing when it is not exactly one JSON object whose
// members are integers within 64 bits.
std::optional<FirewallCounters> decodeFirewallCounters(std::string_view text);

// Writes the set as compact JSON to path + ".tmp." + the process id (created or truncated,
// mode 0644) and renames it to path, so a reader sees the old file or the new one whole.
// Fails with "open|write|chmod|rename <path>: <cause>"; a temporary file left by a failed
// write stays.
Status writeFirewall(const std::string& path, const FirewallCounters& counters);

// The firewall's counters: over netlink, or, when netlink fails, through `nft -j list
// counters` under ctx. Nothing without error when there is no counter, or when netlink
// fails and no nft program exists; the nft program is not tried when netlink works. When
// both fail: "netlink: <netlink's error>; nft: <nft's error>", with the nft error's code.
Result<std::optional<FirewallCounters>> collectFirewall(const Context& ctx);

}  // namespace qv::metrics
