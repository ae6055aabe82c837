// The pieces of the service health watch that only it and its tests use: configured names
// as unit names, a unit's record from its properties and control group, and the rule of
// which failed units the sample lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sources/services.h"

namespace qv::sources {

// The unit a configured name means: the name itself when it ends in a unit type's suffix
// (".service", ".socket", ".timer", ...), else the name plus ".service" ("php8.2-fpm" is
// "php8.2-fpm.service").
std::string unitName(std::string_view configured);

// What systemd says of one unit (its properties, by their names).
struct UnitProps {
  std::string LoadState{};  // "not-found" for a unit systemd does not know
  std::string ActiveState{};
  std::string SubState{};
  int64_t NRestarts = 0;
  uint64_t ActiveEnterTimestamp = 0;  // microseconds since the Unix epoch, 0 when never
  int64_t MainPID = 0;
  std::string ControlGroup{};  // "/system.slice/nginx.service", "" when it has none
};

// What a control group's files say: CPU time (-1 when cpu.stat has no usage_usec),
// charged memory and tasks (0 when missing).
struct CgroupUsage {
  int64_t cpuUsec = -1;
  int64_t memory = 0;
  int64_t tasks = 0;
};

// The cgroup v2 files cpu.stat, memory.current and pids.current as they read.
CgroupUsage parseCgroupUsage(std::string_view cpuStat, std::string_view memoryCurrent,
                             std::string_view pidsCurrent);

// The CPU reading of a unit's control group at the previous pass.
struct CpuMark {
  std::string cgroup;
  int64_t usec = -1;
};

// The record of one unit from its properties and its control group's usage; "cpu" is the
// usage since before (same control group, counter not gone back) over elapsedSeconds.
ServiceStatus serviceStatus(std::string name, const UnitProps& props, const CgroupUsage& usage,
                            const CpuMark& before, double elapsedSeconds);

// Whether a ControlGroup value may be read under /sys/fs/cgroup: absolute, without "..".
bool readableCgroup(std::string_view cgroup);

// Whether a unit in the failed state goes into "units_failed": every unit but those of
// customers' sessions (user@<uid>.service, user-runtime-dir@<uid>.service), which a
// customer fails at will, by killing their own service manager.
bool listedAsFailed(std::string_view unit);

// What the watch keeps of one configured unit between passes.
struct UnitMemory {
  // What the last pass learnt of it on this connection: valid when its properties are
  // current, path the object whose change signals are listened to.
  bool valid = false;
  std::string path;
  UnitProps props;
  CpuMark mark;  // its control group's CPU reading at the last pass
};

}  // namespace qv::sources
