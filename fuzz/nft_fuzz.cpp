// Feeds arbitrary bytes to the decoding of nft's JSON answer (`nft -j list counters`): a
// failure says why, and a decoded set holds only names "<table>/<name>", however odd the
// text. (Packets are signed 64-bit numbers in that document; sums stop at the ends.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sources/firewall_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qv::Result<qv::sources::FirewallCounters> counters = qv::sources::decodeNftCounters(text);
  if (!counters) {
    if (counters.error().message().empty()) std::abort();
    return 0;
  }
  for (const auto& [name, packets] : *counters) {
    (void)packets;
    if (name.find('/') == std::string::npos) std::abort();
  }
  return 0;
}
