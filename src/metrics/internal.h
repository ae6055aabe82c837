// Names shared inside the metrics module and reached by its tests: unit conversions and
// clamps for counters taken from outside text, the pure parsers behind the shared readers
// (so the collector can parse text it has already read into its own buffer), the filesystem
// reader's pieces, and the per-user pass's parsers and its accounting.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/saturating.h"
#include "base/text.h"
#include "metrics/health.h"
#include "metrics/readers.h"
#include "metrics/mounts.h"
#include "metrics/users.h"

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

// readCounters for a caller that has already parsed /proc/net/dev; the other files are
// read into buffer, whose capacity is kept.
Counters readCounters(const HostFs& host, const NetDev& dev, std::string& buffer);

// The system's memory page size in bytes.
int64_t pageSize();

// The records readMounts builds from the text of /proc/mounts, with statfs answered by
// statFs. Never fails: lines that do not qualify or whose statfs fails are skipped.
std::vector<Mount> mountsFrom(std::string_view text, const StatFsFn& statFs);

// A mount point as /proc/mounts writes it, with its octal escapes (\040 for a blank,
// \011, \012, \134) turned back into the bytes they stand for.
std::string unescapeMountPath(std::string_view path);

// ---------------------------------------------------------------- the per-user pass

// What the walk takes from /proc/<pid>/stat.
struct ProcStat {
  int64_t jiffies = 0;  // utime + stime
  int64_t kids = 0;     // cutime + cstime (0 when the line stops before them)

  bool operator==(const ProcStat&) const = default;
};

// Parses /proc/<pid>/stat after the last ")" (the command name before it may hold
// anything, ")" and newlines included). Nothing when there is no ")" or fewer than 13
// fields follow it; a field that is not a decimal 64-bit integer counts as 0.
std::optional<ProcStat> parseProcStat(std::string_view stat);

// The resident pages of /proc/<pid>/statm (its second field); 0 when it is missing or does
// not parse. Read from statm rather than from field 24 of stat: since the kernel keeps these
// counters per CPU, stat gives the quick approximate reading and statm the exact sum (they
// differ by tens of pages for an idle process).
int64_t parseStatmResident(std::string_view statm);

// The unified (v2) control-group path in the text of /proc/<pid>/cgroup: the rest of the
// first line starting "0::", trimmed; "" when there is none (v1 hierarchy only).
std::string_view cgroupPath(std::string_view cgroupText);

// The first run of exactly 64 lower-case hexadecimal digits in a control-group path (a
// container id), or "".
std::string_view containerID(std::string_view path);

// The container a process in this control group runs in: containerID of the path, except
// inside a user's delegated subtree (a "user.slice" component), where the user, not a
// container runtime, names the groups: "" there.
std::string_view containerOf(std::string_view cgroup);

// The top-level "Name" string of a container runtime's configuration (docker's
// config.v2.json, containerd's config.json), its escapes decoded; "" when the text is not a
// JSON object or has no such string. A "Name" nested deeper (an image label) is not it.
std::string containerNameIn(std::string_view configJson);

// The control group's charged memory from its memory.stat text: "anon" plus
// "file_mapped", counting only values that parse and are above 0.
int64_t parseCgroupMemory(std::string_view memoryStat);

// /etc/passwd: uid (third field) → name (first field); the first line for a uid wins and
// lines with fewer than three fields or a uid that does not parse are passed over.
UserNames parseUserNames(std::string_view passwd);

// One process of a pass, as the accounting takes it from the walk.
struct ProcUse {
  std::string_view owner{};  // as UserUsage::Name
  int64_t uid = 0;
  std::string_view cgroup{};         // "" when none
  int64_t rss = 0;                   // resident bytes
  ProcStat now{};                    // its CPU counters in this pass
  std::optional<ProcStat> before{};  // the same process (pid and uid) in the previous pass
};

// The interval between two passes: its length and the machine's CPU times at each end.
struct PassSpan {
  double seconds = 0;
  CpuTimes before;
  CpuTimes after;
};

// The memory charged to a control group, bytes (ProcessWalker::cgroupMemory on the host).
using CgroupMemoryFn = std::function<int64_t(std::string_view cgroup)>;

// The accounting of one pass, given its processes in the walk's order: one UserUsage per
// owner (its uid that of its first process), the CPU each used over the span in tenths of
// a percent of one CPU (all scaled down together when they add up to more than the machine
// was busy), its resident bytes, its shares of its control groups' memory (asked once per
// group that holds resident bytes) and its process count; sorted by CPU, then resident
// memory, both descending, then by name. Empty when the span is not positive.
std::vector<UserUsage> accountUsers(std::span<const ProcUse> procs, const PassSpan& span,
                                    const CgroupMemoryFn& cgroupMemory);

}  // namespace qv::metrics
