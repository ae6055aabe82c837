// Fuzzes the header/value line-pair reader (/proc/net/snmp, /proc/net/netstat) against a
// plain restatement built from whole lines and field lists, for a few wanted names: any
// difference, crash or sanitizer report is a finding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "metrics/health.h"

namespace {

constexpr std::string_view kWanted[] = {"A", "B", "RetransSegs", "ListenDrops"};
constexpr size_t kCount = std::size(kWanted);
using Values = std::array<int64_t, kCount>;

// For each wanted name, the first position of the first pair whose header is the name and
// whose value parses; -1 (kept) where there is none.
Values reference(std::string_view text, std::string_view prefix) {
  Values out;
  out.fill(-1);
  const std::vector<std::string_view> ls = qv::text::lines(text);
  for (size_t i = 0; i + 1 < ls.size(); ++i) {
    if (!ls[i].starts_with(prefix) || !ls[i + 1].starts_with(prefix)) continue;
    const auto header = qv::text::fields(ls[i]);
    const auto values = qv::text::fields(ls[i + 1]);
    for (size_t k = 0; k < kCount; ++k) {
      for (size_t j = 1; j < header.size() && j < values.size(); ++j) {
        if (header[j] != kWanted[k]) continue;
        if (auto v = qv::text::parseInt(values[j])) {
          out[k] = *v;
          break;
        }
      }
    }
    break;
  }
  return out;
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
  Values got;
  got.fill(-1);
  qv::metrics::PairField fields[kCount];
  for (size_t k = 0; k < kCount; ++k) fields[k] = {kWanted[k], &got[k]};
  qv::metrics::pairs(input, prefix, fields);
  if (got != reference(input, prefix)) __builtin_trap();
  return 0;
}
