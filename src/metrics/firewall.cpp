#include "metrics/firewall.h"

namespace qv::metrics {

void writeFirewallCounters(json::Writer& w, const FirewallCounters& counters) {
  w.beginObject();
  for (const auto& [name, packets] : counters) w.key(name).integer(packets);
  w.endObject();
}

std::optional<FirewallCounters> firewall(timefmt::SysTime /*now*/) { return std::nullopt; }

}  // namespace qv::metrics
