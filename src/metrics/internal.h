// Names shared inside the metrics module and reached by its tests: a field cursor that walks
// a line without building lists, overflow-safe arithmetic for counters taken from outside
// text, the pure parsers behind the shared readers (so the collector can parse text it has
// already read into its own buffer), and the filesystem reader's pieces.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "metrics/health.h"
#include "metrics/readers.h"
#include "metrics/storage.h"

namespace qv::metrics::detail {

// The host files read at every sample, named once for the readers and the collector.
inline constexpr std::string_view kStatPath = "/proc/stat";
inline constexpr std::string_view kLoadavgPath = "/proc/loadavg";
inline constexpr std::string_view kMeminfoPath = "/proc/meminfo";
inline constexpr std::string_view kNetDevPath = "/proc/net/dev";
inline constexpr std::string_view kDiskstatsPath = "/proc/diskstats";
inline constexpr std::string_view kUptimePath = "/proc/uptime";
inline constexpr std::string_view kBootIdPath = "/proc/sys/kernel/random/boot_id";
inline constexpr std::string_view kFileNrPath = "/proc/sys/fs/file-nr";
inline constexpr std::string_view kSockstatPath = "/proc/net/sockstat";
inline constexpr std::string_view kSockstat6Path = "/proc/net/sockstat6";
inline constexpr std::string_view kSnmpPath = "/proc/net/snmp";
inline constexpr std::string_view kNetstatPath = "/proc/net/netstat";
inline constexpr std::string_view kPressureCpuPath = "/proc/pressure/cpu";
inline constexpr std::string_view kPressureMemoryPath = "/proc/pressure/memory";
inline constexpr std::string_view kPressureIoPath = "/proc/pressure/io";

// The next whitespace-separated field of rest, which moves past it; "" when none is left.
inline std::string_view nextField(std::string_view& rest) {
  size_t i = 0;
  while (i < rest.size() && text::isSpace(rest[i])) ++i;
  size_t start = i;
  while (i < rest.size() && !text::isSpace(rest[i])) ++i;
  std::string_view f = rest.substr(start, i - start);
  rest.remove_prefix(i);
  return f;
}

// The line of text that starts at pos (without its "\n"); pos moves to the next line.
// Call while pos <= text.size(); a text ending in "\n" yields a final empty line.
inline std::string_view nextLine(std::string_view text, size_t& pos) {
  size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(pos, end - pos);
  pos = end + 1;
  return line;
}

// Calls fn(line) for every line of text; fn returns false to stop early.
template <typename Fn>
void scanLines(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!fn(nextLine(text, pos))) return;
  }
}

// Saturating 64-bit arithmetic: counters read from outside text may hold anything, and a
// sum or difference of them must never be undefined behaviour.
inline int64_t addSat(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

inline int64_t subSat(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

inline int64_t mulSat(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
}

// A unit conversion (kB to bytes, sectors to bytes, pages to bytes) whose product does not
// fit in 64 bits reads as 0, like a number that does not parse.
inline int64_t scaleOr0(int64_t v, int64_t unit) {
  int64_t r;
  return __builtin_mul_overflow(v, unit, &r) ? 0 : r;
}

// The nearest 32-bit value (the wire record's 32-bit fields).
inline int32_t clamp32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// A double truncated toward zero into 64 bits, clamped at the ends; NaN and infinities,
// which only garbage produces, give 0.
inline int64_t truncTo64(double v) {
  if (!std::isfinite(v)) return 0;
  // 2^63 is the first double beyond the range.
  constexpr double kLimit = 9223372036854775808.0;
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

inline int32_t truncTo32(double v) { return clamp32(truncTo64(v)); }

// CPU use as a share of one CPU in tenths of a percent (1000 = one CPU busy throughout):
// used CPU time over the time one CPU had (both in the same unit), times scale, truncated.
inline int64_t cpuTenths(double used, double capacity, double scale = 1.0) {
  if (capacity <= 0) return 0;
  return truncTo64(scale * (1000.0 * used) / capacity);
}

// Pure parsers of the shared readers; each reader is one read plus one of these.
CpuTimes parseCPU(std::string_view statText);

// Calls fn(name, bytes) for each usable line of /proc/meminfo text, in file order.
template <typename Fn>
void scanMeminfo(std::string_view text, Fn&& fn) {
  scanLines(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view rest = line.substr(colon + 1);
    std::string_view value = nextField(rest);
    if (value.empty()) return true;
    fn(line.substr(0, colon), scaleOr0(text::intOr0(value), 1024));
    return true;
  });
}

// One pass over /proc/net/dev, over the counted interfaces (not "lo", not virtual).
struct NetDev {
  int64_t rxBytes = 0;
  int64_t txBytes = 0;
  int64_t errIn = 0;
  int64_t dropIn = 0;
  int64_t errOut = 0;
  int64_t dropOut = 0;
};
NetDev parseNetDev(std::string_view text);

std::array<int64_t, 3> parseDisk(std::string_view diskstatsText);

// /proc/loadavg: loads × 100 and the number of scheduling entities; set only when the
// text has at least 4 fields.
struct LoadAvg {
  int32_t load1 = 0;
  int32_t load5 = 0;
  int32_t load15 = 0;
  int32_t procs = 0;
};
std::optional<LoadAvg> parseLoad(std::string_view text);

// Whole seconds of /proc/uptime; nothing when its first field is not a number.
std::optional<int64_t> parseUptime(std::string_view text);

// readCounters for a caller that has already parsed /proc/net/dev; the other files are
// read into buffer, whose capacity is kept.
Counters readCounters(const HostFs& host, const NetDev& dev, std::string& buffer);

// The system's memory page size in bytes.
int64_t pageSize();

}  // namespace qv::metrics::detail

namespace qv::metrics {

// The records readMounts builds from the text of /proc/mounts, with statfs answered by
// statFs. Never fails: lines that do not qualify or whose statfs fails are skipped.
std::vector<Mount> mountsFrom(std::string_view text, const StatFsFn& statFs);

// A mount point as /proc/mounts writes it, with its octal escapes (\040 for a blank,
// \011, \012, \134) turned back into the bytes they stand for.
std::string unescapeMountPath(std::string_view path);

}  // namespace qv::metrics
