// Fuzzes the kernel log watcher's record handling (take, then drain) with whole device
// records: a record files at most one event, whose text is the record's first message line
// trimmed and cut at 300 bytes, with a count of 1 for its kind. Any other result, crash or
// sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/text.h"
#include "sources/kmsg.h"

namespace {

// The message as the watcher keeps it: after the first ";", up to the first newline,
// trimmed, cut to 300 bytes plus an ellipsis.
std::string keptText(std::string_view record) {
  std::string_view m = record.substr(record.find(';') + 1);
  m = qv::text::trimUnicodeSpace(m.substr(0, m.find('\n')));
  if (m.size() <= 300) return std::string(m);
  return std::string(m.substr(0, 300)) + "\u2026";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // No host files under this root: the uptime reads as 0.
  static qv::sources::KernelLog log(qv::HostFs("/nonexistent-fuzz-root"), [] {
    return qv::timefmt::SysTime(std::chrono::seconds(1'700'000'000));
  });
  static const std::set<std::string> kinds = {"mce", "edac", "oom",       "hung",
                                              "io",  "nvme", "filesystem"};
  const std::string_view record(reinterpret_cast<const char*>(data), size);
  log.take(record);
  const qv::sources::KernelDrain d = log.drain();
  if (d.events.empty()) {
    if (!d.counts.empty()) __builtin_trap();
    return 0;
  }
  if (d.events.size() != 1 || d.counts.size() != 1) __builtin_trap();
  const qv::sources::KernelEvent& e = d.events[0];
  if (record.find(';') == std::string_view::npos) __builtin_trap();
  if (!kinds.contains(e.Kind) || d.counts.begin()->first != e.Kind) __builtin_trap();
  if (e.N != 1 || d.counts.begin()->second != 1) __builtin_trap();
  if (e.Text.empty() || e.Text != keptText(record)) __builtin_trap();
  return 0;
}
