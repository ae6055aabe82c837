// Fuzzes the kernel log watcher's record handling (take, then drain) with whole device
// records: a record files at most one event, whose text is the record's first message line
// trimmed and cut at 300 bytes, with a count of 1 for its kind. And what the kernel quotes
// decides nothing: a record of the kernel's own (facility kern) whose message holds single
// quotes and no double quote takes the same kind, or none, when the text between its first
// and last single quote is replaced. Any other result, crash or sanitizer report is a
// finding.
#include <cstddef>
#include <cstdint>
#include <optional>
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

// The record with the text between the first and last single quote of its message
// replaced; nothing unless it is the kernel's own (its priority below 8, or no readable one)
// with two single quotes and no double quote in its message.
std::optional<std::string> requoted(std::string_view record) {
  const size_t semicolon = record.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = record.substr(0, semicolon);
  const std::optional<int64_t> priority = qv::text::parseInt(prefix.substr(0, prefix.find(',')));
  if (priority && *priority >= 8) return std::nullopt;
  const size_t end = record.find('\n', semicolon);
  const std::string_view message = record.substr(semicolon + 1, end == std::string_view::npos
                                                                    ? std::string_view::npos
                                                                    : end - semicolon - 1);
  if (message.find('"') != std::string_view::npos) return std::nullopt;
  const size_t first = message.find('\'');
  const size_t last = message.rfind('\'');
  if (first == std::string_view::npos || last == first) return std::nullopt;
  std::string out(record);
  const size_t at = semicolon + 1 + first + 1;
  out.replace(at, last - first - 1, "tmpfs");
  return out;
}

// The kind a record files, "" for none.
std::string kindOf(qv::sources::KernelLog& log, std::string_view record) {
  log.take(record);
  const qv::sources::KernelDrain d = log.drain();
  return d.events.empty() ? "" : d.events[0].Kind;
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
    if (const std::optional<std::string> other = requoted(record)) {
      if (!kindOf(log, *other).empty()) __builtin_trap();
    }
    return 0;
  }
  if (d.events.size() != 1 || d.counts.size() != 1) __builtin_trap();
  const qv::sources::KernelEvent& e = d.events[0];
  if (record.find(';') == std::string_view::npos) __builtin_trap();
  if (!kinds.contains(e.Kind) || d.counts.begin()->first != e.Kind) __builtin_trap();
  if (e.N != 1 || d.counts.begin()->second != 1) __builtin_trap();
  if (e.Text.empty() || e.Text != keptText(record)) __builtin_trap();
  if (const std::optional<std::string> other = requoted(record)) {
    if (kindOf(log, *other) != e.Kind) __builtin_trap();
  }
  return 0;
}
