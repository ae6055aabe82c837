// Fuzzes the header/value line-pair reader (/proc/net/snmp, /proc/net/netstat) against a
// plain restatement built from whole lines and field lists: any difference, crash or
// sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "metrics/health.h"

namespace {

using Calls = std::vector<std::pair<std::string_view, int64_t>>;

Calls reference(std::string_view text, std::string_view prefix) {
  Calls calls;
  const std::vector<std::string_view> ls = qv::text::lines(text);
  for (size_t i = 0; i + 1 < ls.size(); ++i) {
    if (!ls[i].starts_with(prefix) || !ls[i + 1].starts_with(prefix)) continue;
    const auto header = qv::text::fields(ls[i]);
    const auto values = qv::text::fields(ls[i + 1]);
    for (size_t j = 1; j < header.size() && j < values.size(); ++j) {
      if (auto v = qv::text::parseInt(values[j])) calls.emplace_back(header[j], *v);
    }
    break;
  }
  return calls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kPrefixes[] = {"Tcp:", "TcpExt:", "Ip:", "", "T"};
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view prefix;
  const uint8_t choice = data[0];
  if (choice < 5) {
    prefix = kPrefixes[choice];
  } else {
    // The prefix is taken from the input itself, up to its first NUL byte.
    size_t cut = input.find('\0');
    if (cut == std::string_view::npos) cut = 0;
    prefix = input.substr(0, cut);
    input.remove_prefix(cut);
  }
  Calls got;
  qv::metrics::pairs(input, prefix,
                     [&](std::string_view name, int64_t v) { got.emplace_back(name, v); });
  if (got != reference(input, prefix)) __builtin_trap();
  return 0;
}
