// The per-user pass's parsers of a process's files and its accounting, shared by the
// process walker and its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/readers.h"
#include "sources/users.h"

namespace qv::sources {

using metrics::CpuTimes;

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

// The interval between two passes: its length, from one reading of the machine's CPU
// counters to the next, and those counters at each end.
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
// was busy, which is taken as at most every CPU busy throughout the span when the
// counters say how many CPUs there are), its resident bytes, its shares of its control groups'
// memory (asked once per group that holds resident bytes) and its process count; sorted by CPU,
// then resident memory, both descending, then by name. Empty when the span is not positive.
std::vector<UserUsage> accountUsers(std::span<const ProcUse> procs, const PassSpan& span,
                                    const CgroupMemoryFn& cgroupMemory);

}  // namespace qv::sources
