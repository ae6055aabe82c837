// Feeds arbitrary bytes to the decoding of the firewall counters file and checks that a set,
// when there is one, writes back to text that decodes to the same set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "metrics/firewall.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<qv::metrics::FirewallCounters> counters =
      qv::metrics::decodeFirewallCounters(text);
  if (!counters) return 0;
  std::string out;
  qv::json::Writer w(out);
  qv::metrics::writeFirewallCounters(w, *counters);
  if (qv::metrics::decodeFirewallCounters(out) != counters) std::abort();
  return 0;
}
