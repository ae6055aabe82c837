// Service health from systemd, the "services" and "units_failed" keys of a sample: the state
// of each configured unit with what its control group uses, and every failed unit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hostfs.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/timefmt.h"
#include "sources/source_state.h"
#include "sources/systemd_bus.h"

namespace qv::sources {

// One configured unit. Every field but Name and State is omitted when 0 or empty.
struct ServiceStatus {
  std::string Name;      // "name": the unit's full name ("nginx.service")
  std::string State;     // "state": systemd's active state, or "not-found"
  std::string Sub;       // "sub": its sub state
  int64_t Restarts = 0;  // "restarts": automatic restarts since the unit was loaded
  int64_t Since = 0;     // "since": Unix seconds at which it last entered the active state
  int64_t PID = 0;       // "pid": its main process
  int64_t CPU = 0;       // "cpu": tenths of a percent of one CPU since the previous pass
  int64_t Mem = 0;       // "mem": memory charged to its control group, bytes
  int64_t Tasks = 0;     // "tasks": tasks in its control group

  bool operator==(const ServiceStatus&) const = default;
};

void writeServices(json::Writer& w, const std::vector<ServiceStatus>& services);
void writeUnitsFailed(json::Writer& w, const std::vector<std::string>& names);

// One pass: the configured units in configuration order, and the failed units sorted.
struct ServicesPass {
  std::vector<ServiceStatus> services;
  std::vector<std::string> failed;
};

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

// The watch over systemd's units that the service owns. A pass runs at most every 5 s on
// the sampling task and asks the manager over one kept connection to the system bus, every
// call bounded: two listings per pass (the configured units, the failed ones); a unit's own
// properties are asked again only when its listed state moved or the manager signalled a
// change of it (the watch subscribes to the configured units' change signals). Without
// systemd (the host root has no /run/systemd/system) it never asks and logs that once; a
// failed connection is dropped, logged once, and tried again at a growing interval (5 s
// doubling to 5 min).
class ServiceWatch {
 public:
  static constexpr std::chrono::seconds kPassEvery{5};
  static constexpr std::chrono::seconds kFirstRetry{5};
  static constexpr std::chrono::seconds kLastRetry{300};

  // Watches units (configured names) on host; log may be null.
  ServiceWatch(HostFs host, const std::vector<std::string>& units, Logger* log);
  ServiceWatch(const ServiceWatch&) = delete;
  ServiceWatch& operator=(const ServiceWatch&) = delete;

  // A pass at now, or nothing: within 5 s of the previous call that made one, without
  // systemd, and while the bus cannot be reached.
  std::optional<ServicesPass> services(timefmt::SysTime now);

  // What the last pass saw, for `status`: "4 units watched", "no systemd".
  SourceState state() const;

 private:
  // One pass over the bus; false when the manager could not be asked (why in error_).
  bool pass(timefmt::SysTime now, ServicesPass& out);
  // Unit i's properties now: those of the last pass while the listing shows the same state
  // and no change was signalled, else asked afresh. False when the connection was lost.
  bool current(size_t i, const ListedUnit& unit, const std::vector<std::string>& changed,
               UnitProps& props);
  // The properties that come from the unit's object (beyond the listing).
  bool unitProps(const ListedUnit& unit, UnitProps& props);
  CgroupUsage readUsage(std::string_view cgroup);
  void failed(timefmt::SysTime now, const std::string& why);

  HostFs host_;
  std::vector<std::string> names_;  // full unit names, configuration order
  Logger* log_;
  SystemdBus bus_;

  bool checked_ = false;  // whether systemd's presence was looked at
  bool off_ = false;      // no systemd: never asks
  bool passed_ = false;
  timefmt::SysTime passAt_{};
  // The outage: whether it was logged, when to try again and the interval after that.
  bool watching_ = false;  // the last pass worked
  bool logged_ = false;
  bool everWorked_ = false;
  timefmt::SysTime retryAt_{};
  std::chrono::seconds retryEvery_ = kFirstRetry;

  // What the last pass learnt of each configured unit on this connection.
  struct Known {
    bool valid = false;
    std::string path;  // its object path, whose change signals are listened to
    UnitProps props;
  };
  std::vector<Known> known_;    // per configured unit
  std::vector<CpuMark> marks_;  // per configured unit
  timefmt::SysTime marksAt_{};
  bool haveMarks_ = false;
  // Scratch space for the control groups' files; keeps its capacity.
  std::string cpuStat_;
  std::string memory_;
  std::string pids_;
  std::string path_;
};

}  // namespace qv::sources
