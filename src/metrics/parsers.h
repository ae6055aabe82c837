// The pure parsers behind the per-sample readers, for a caller that has already read the
// text into its own buffer (the collector), with the host files they read and the unit
// conversions and clamps for counters taken from outside text.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/held_file.h"
#include "base/saturating.h"
#include "base/text.h"
#include "metrics/health.h"
#include "metrics/readers.h"

namespace qv::metrics {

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
inline constexpr std::string_view kCpuinfoPath = "/proc/cpuinfo";
inline constexpr std::string_view kMountsPath = "/proc/mounts";
inline constexpr std::string_view kMdstatPath = "/proc/mdstat";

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
  text::eachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view rest = line.substr(colon + 1);
    std::string_view value = text::nextField(rest);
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

// readCounters for a caller that has already parsed /proc/net/dev and holds /proc/net/snmp
// and /proc/net/netstat open; the files are read into buffer, whose capacity is kept.
Counters readCounters(const HostFs& host, const NetDev& dev, HeldFile& snmp, HeldFile& netstat,
                      std::string& buffer);

// The system's memory page size in bytes.
int64_t pageSize();

}  // namespace qv::metrics
