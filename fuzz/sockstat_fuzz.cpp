// Fuzzes the socket statistics parser (/proc/net/sockstat and sockstat6) against a plain
// restatement built from whole lines and field lists: any difference, crash or sanitizer
// report (an overflowing page product, say) is a finding.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "metrics/health.h"

namespace {

int32_t clamp32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

std::optional<qv::protocol::Sockets> reference(std::string_view text, int64_t pageSize) {
  for (std::string_view line : qv::text::lines(text)) {
    const auto f = qv::text::fields(line);
    if (f.size() < 3 || (f[0] != "TCP:" && f[0] != "TCP6:")) continue;
    qv::protocol::Sockets s;
    for (size_t j = 1; j + 1 < f.size(); j += 2) {
      const auto v = qv::text::parseInt(f[j + 1]);
      if (!v) continue;
      if (f[j] == "inuse") s.InUse = clamp32(*v);
      if (f[j] == "orphan") s.Orphan = clamp32(*v);
      if (f[j] == "tw") s.TimeWait = clamp32(*v);
      if (f[j] == "alloc") s.Alloc = clamp32(*v);
      if (f[j] == "mem") {
        int64_t bytes = 0;
        s.MemBytes = __builtin_mul_overflow(*v, pageSize, &bytes) ? 0 : bytes;
      }
    }
    return s;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the page size: the usual ones and one that overflows easily.
  static constexpr int64_t kPages[] = {4096, 16384, 65536, int64_t{1} << 40};
  const int64_t page = kPages[data[0] % 4];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (qv::metrics::parseSockstat(text, page) != reference(text, page)) __builtin_trap();
  return 0;
}
