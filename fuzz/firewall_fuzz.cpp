// Feeds arbitrary bytes to the decoding of the firewall counters file and checks that a set,
// when there is one, writes back to text that decodes to the same set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "sources/firewall.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<qv::sources::FirewallCounters> counters =
      qv::sources::decodeFirewallCounters(text);
  if (!counters) return 0;
  std::string out;
  qv::json::Writer w(out);
  qv::sources::writeFirewallCounters(w, *counters);
  if (qv::sources::decodeFirewallCounters(out) != counters) std::abort();
  return 0;
}
