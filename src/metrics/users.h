// Per-user and per-container usage, the "users" key of a sample: who uses the machine,
// grouped by owner (a container, else the user).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/hostfs.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "metrics/readers.h"

namespace qv::metrics {

// One owner's use since the previous pass.
struct UserUsage {
  std::string Name;  // "name": "container:<name>", the user name, or the decimal uid
  int64_t UID = 0;   // "uid": uid of the owner's first process met in the pass
  int64_t CPU = 0;   // "cpu": tenths of a percent of one CPU (1000 = one CPU busy throughout)
  int64_t RSS = 0;   // "rss": resident bytes of the owner's processes
  int64_t Mem = 0;   // "mem": share of its control groups' charged memory, omitted when 0
  int64_t N = 0;     // "n": number of processes

  bool operator==(const UserUsage&) const = default;
};

void writeUserUsage(json::Writer& w, const UserUsage& u);
void writeUsers(json::Writer& w, const std::vector<UserUsage>& users);

// One process as the previous pass saw it.
struct ProcCPU {
  int64_t uid = 0;
  std::string owner;    // as UserUsage::Name
  std::string cgroup;   // unified control-group path, "" when none
  int64_t jiffies = 0;  // user + system clock ticks so far
  int64_t kids = 0;     // user + system clock ticks of its waited-for children so far
};

// The walk over the host's process table that tells who uses the machine. One per service:
// it keeps the previous pass's process table and its name caches between passes.
class ProcessWalker {
 public:
  explicit ProcessWalker(HostFs host);

  // Per-user and per-container usage since the previous pass, sorted; empty between
  // passes and on the first one (the walk is not built yet, so always empty).
  std::vector<UserUsage> sampleUsers(timefmt::SysTime now);

 private:
  HostFs host_;
  timefmt::SysTime usersAt_{};
  std::map<int64_t, ProcCPU> prevProcs_;
  CpuTimes prevBusy_;
};

}  // namespace qv::metrics
