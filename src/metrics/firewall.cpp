#include "metrics/firewall.h"

#include <utility>

#include "base/hostfs.h"

namespace qv::metrics {

void writeFirewallCounters(json::Writer& w, const FirewallCounters& counters) {
  w.beginObject();
  for (const auto& [name, packets] : counters) w.key(name).integer(packets);
  w.endObject();
}

std::string firewallFile(std::string_view statePath) {
  const size_t slash = statePath.rfind('/');
  const std::string dir =
      slash == std::string_view::npos ? "." : std::string(statePath.substr(0, slash + 1));
  return cleanPath(dir + "/firewall.json");
}

FirewallFile::FirewallFile(std::string path) : path_(std::move(path)) {}

std::optional<FirewallCounters> FirewallFile::firewall(timefmt::SysTime /*now*/) {
  return std::nullopt;
}

}  // namespace qv::metrics
