// Service health from systemd, the "services" and "units_failed" keys of a sample: the state
// of each configured unit with what its control group uses, and every failed unit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/due.h"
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
  std::vector<std::string> unitsFailed;
};

struct UnitProps;
struct CgroupUsage;
struct UnitMemory;

// The watch over systemd's units that the service owns. A pass runs at most every 5 s (on
// the steady clock) on the sampling task and asks the manager over one kept connection to
// its private socket, every call bounded: two listings per pass (the configured units, the
// failed ones); a unit's own properties are asked again only when its listed state moved
// or the manager signalled a change of it. Without systemd (the host root has no
// /run/systemd/system) it never asks and logs that once; a failed connection is dropped,
// logged once, and tried again at a growing interval (5 s doubling to 5 min).
class ServiceWatch {
 public:
  static constexpr std::chrono::seconds kPassEvery{5};
  static constexpr std::chrono::seconds kFirstRetry{5};
  static constexpr std::chrono::seconds kLastRetry{300};

  // Watches units (configured names) on host over the manager's socket there; log may be
  // null.
  ServiceWatch(HostFs host, const std::vector<std::string>& units, Logger* log);
  // As above, asking the manager over bus.
  ServiceWatch(HostFs host, const std::vector<std::string>& units, Logger* log,
               std::unique_ptr<UnitBus> bus);
  ~ServiceWatch();
  ServiceWatch(const ServiceWatch&) = delete;
  ServiceWatch& operator=(const ServiceWatch&) = delete;

  // A pass at steady, or nothing: within 5 s of the previous call that made one, without
  // systemd, and while the manager cannot be reached. The CPU shares are over the steady
  // span between passes; the wall time now reports nothing here.
  std::optional<ServicesPass> services(timefmt::SysTime now, SteadyTime steady);

  // What the last pass saw, for `status`: "4 units watched", "no systemd".
  SourceState state() const;

 private:
  enum class Systemd { unchecked, absent, present };
  // Whether the manager was ever asked with success, and whether the last pass was.
  enum class Watching { never, yes, lost };

  // One pass over the bus; false when the manager could not be asked (why in an outage).
  bool pass(SteadyTime steady, ServicesPass& out);
  // Unit i's properties now: those of the last pass while the listing shows the same state
  // and no change was signalled, else asked afresh. False when the connection was lost.
  bool current(size_t i, const ListedUnit& unit, const std::vector<std::string>& changed,
               UnitProps& props);
  // The properties that come from the unit's object (beyond the listing).
  bool unitProps(const ListedUnit& unit, UnitProps& props);
  CgroupUsage readUsage(std::string_view cgroup);
  // The manager could not be asked at steady: the connection goes, the outage is logged
  // once, and the next try waits a growing interval.
  void outage(SteadyTime steady, const std::string& why);

  HostFs host_;
  std::vector<std::string> names_;  // full unit names, configuration order
  Logger* log_;
  std::unique_ptr<UnitBus> bus_;

  Systemd systemd_ = Systemd::unchecked;
  Due pass_{kPassEvery};
  Watching watching_ = Watching::never;
  // While the manager cannot be reached (an outage, logged once): when to try again.
  std::optional<Due> retry_;

  std::vector<UnitMemory> units_;  // per configured unit
  std::optional<SteadyTime> marksAt_;
  // Scratch space for the control groups' files; keeps its capacity.
  std::string cpuStat_;
  std::string memory_;
  std::string pids_;
  std::string path_;
};

}  // namespace qv::sources
