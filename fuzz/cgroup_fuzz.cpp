// Fuzzes the control-group readers of the per-user walk (the /proc/<pid>/cgroup path, the
// container id in it, memory.stat) and the container name lookup in a runtime's
// configuration against plain restatements: any difference, crash or sanitizer report is a
// finding. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "sources/users_internal.h"

namespace {

std::string_view referencePath(std::string_view text) {
  for (std::string_view line : qv::text::lines(text)) {
    if (line.starts_with("0::")) return qv::text::trim(line.substr(3));
  }
  return {};
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Every start position: 64 hex digits with no hex digit on either side.
std::string_view referenceID(std::string_view path) {
  for (size_t i = 0; i + 64 <= path.size(); ++i) {
    bool all = true;
    for (size_t k = i; k < i + 64 && all; ++k) all = hex(path[k]);
    if (!all) continue;
    if (i > 0 && hex(path[i - 1])) continue;
    if (i + 64 < path.size() && hex(path[i + 64])) continue;
    return path.substr(i, 64);
  }
  return {};
}

int64_t referenceMemory(std::string_view text) {
  int64_t sum = 0;
  for (std::string_view line : qv::text::lines(text)) {
    const auto f = qv::text::fields(line);
    if (f.size() < 2 || (f[0] != "anon" && f[0] != "file_mapped")) continue;
    const auto v = qv::text::parseInt(f[1]);
    if (v && *v > 0 && __builtin_add_overflow(sum, *v, &sum)) sum = INT64_MAX;
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      if (qv::sources::cgroupPath(text) != referencePath(text)) __builtin_trap();
      break;
    case 1:
      if (qv::sources::containerID(text) != referenceID(text)) __builtin_trap();
      break;
    case 2:
      if (qv::sources::parseCgroupMemory(text) != referenceMemory(text)) __builtin_trap();
      break;
    default: {
      // Found only in a JSON object, and then valid UTF-8 (escapes decoded).
      const std::string name = qv::sources::containerNameIn(text);
      if (!name.empty() &&
          (!qv::text::validUtf8(name) || text.find('{') == std::string_view::npos)) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
