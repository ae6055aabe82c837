/*
 * Turns systemd's view of the configured units into a sample's service records and JSON.
 * services() is the entry: it gates on time and on systemd being there, connects when needed, then
 * runs pass(), which drains the change signals, makes the listings, and for each unit gets its
 * properties through current() and its control group figures through readUsage(). serviceStatus()
 * joins the two with the CPU mark of an earlier pass. A failed connect or pass goes through
 * outage(), which drops the connection and sets the next try; the following connect makes every
 * unit's remembered properties stale.
 */
#include "sources/services.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"
#include "metrics/parsers.h"
#include "sources/services_internal.h"

namespace qv::sources {

using metrics::cpuTenths;

namespace {

constexpr std::string_view kSystemdRunDir = "/run/systemd/system";
constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";
constexpr const char* kUnitIface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceIface = "org.freedesktop.systemd1.Service";

// The unit types, by suffix, and the interface that holds the ControlGroup of those that
// have one (nullptr: none).
struct UnitType {
  std::string_view suffix;
  const char* cgroupIface;
};
// Each suffix keeps its dot, so a name matches one entry at most and the order is free:
// "x.automount" does not end with ".mount".
constexpr std::array<UnitType, 11> kUnitTypes{{
    {".service", kServiceIface},
    {".socket", "org.freedesktop.systemd1.Socket"},
    {".mount", "org.freedesktop.systemd1.Mount"},
    {".swap", "org.freedesktop.systemd1.Swap"},
    {".slice", "org.freedesktop.systemd1.Slice"},
    {".scope", "org.freedesktop.systemd1.Scope"},
    {".target", nullptr},
    {".timer", nullptr},
    {".path", nullptr},
    {".device", nullptr},
    {".automount", nullptr},
}};

// The name must be longer than the suffix, so a bare ".service" has no type. The result points
// into the static table and stays valid.
const UnitType* typeOf(std::string_view name) {
  for (const UnitType& t : kUnitTypes) {
    if (name.size() > t.suffix.size() && name.ends_with(t.suffix)) return &t;
  }
  return nullptr;
}

// The first line's number of a one-number file ("4096\n"); 0 when it does not parse.
int64_t singleNumber(std::string_view text) { return text::intOr0(text::trim(text)); }

}  // namespace

void writeServices(json::Writer& w, const std::vector<ServiceStatus>& services) {
  w.beginArray();
  for (const ServiceStatus& s : services) {
    w.beginObject();
    w.key("name").string(s.Name);
    w.key("state").string(s.State);
    w.nonEmpty("sub", s.Sub);
    w.nonZero("restarts", s.Restarts);
    w.nonZero("since", s.Since);
    w.nonZero("pid", s.PID);
    w.nonZero("cpu", s.CPU);
    w.nonZero("mem", s.Mem);
    w.nonZero("tasks", s.Tasks);
    w.endObject();
  }
  w.endArray();
}

void writeUnitsFailed(json::Writer& w, const std::vector<std::string>& names) {
  w.beginArray();
  for (const std::string& n : names) w.string(n);
  w.endArray();
}

// "nginx" becomes "nginx.service" and "data.mount" stays as it is. An unknown ending counts as
// part of the name: "my.app" becomes "my.app.service".
std::string unitName(std::string_view configured) {
  std::string name(text::trim(configured));
  if (typeOf(name) == nullptr) name += ".service";
  return name;
}

// Only the first usage_usec line counts, and the scan stops there. When it is absent, negative or
// not a number, cpuUsec keeps its initial value; memory and tasks fall back to 0.
CgroupUsage parseCgroupUsage(std::string_view cpuStat, std::string_view memoryCurrent,
                             std::string_view pidsCurrent) {
  CgroupUsage u;
  text::eachLine(cpuStat, [&](std::string_view line) {
    std::string_view rest = line;
    if (text::nextField(rest) != "usage_usec") return true;
    if (std::optional<int64_t> v = text::parseInt(text::nextField(rest)); v && *v >= 0) {
      u.cpuUsec = *v;
    }
    return false;
  });
  u.memory = std::max<int64_t>(0, singleNumber(memoryCurrent));
  u.tasks = std::max<int64_t>(0, singleNumber(pidsCurrent));
  return u;
}

// The group is appended to kCgroupRoot, so it must start with a slash and have no ".." component
// that would climb out of that root. Whole components are compared: "/a/.." is refused,
// "/system.slice/a..b.service" is accepted. A NUL is refused because it would cut the path short
// when the file is opened.
bool readableCgroup(std::string_view cgroup) {
  if (cgroup.empty() || cgroup.front() != '/') return false;
  for (size_t pos = 0; pos <= cgroup.size();) {
    size_t end = cgroup.find('/', pos);
    if (end == std::string_view::npos) end = cgroup.size();
    if (cgroup.substr(pos, end - pos) == "..") return false;
    pos = end + 1;
  }
  return cgroup.find('\0') == std::string_view::npos;
}

ServiceStatus serviceStatus(std::string name, const UnitProps& props, const CgroupUsage& usage,
                            const CpuMark& before, double elapsedSeconds) {
  ServiceStatus s;
  s.Name = std::move(name);
  // A unit that was not found carries its name and state only.
  if (props.LoadState == "not-found") {
    s.State = "not-found";
    return s;
  }
  s.State = props.ActiveState;
  s.Sub = props.SubState;
  s.Restarts = std::max<int64_t>(0, props.NRestarts);
  // systemd gives microseconds: 1'700'000'000'500'000 becomes 1'700'000'000.
  s.Since = static_cast<int64_t>(props.ActiveEnterTimestamp / 1'000'000);
  s.PID = std::max<int64_t>(0, props.MainPID);
  s.Mem = usage.memory;
  s.Tasks = usage.tasks;
  // A share needs two readings of the same group. It stays 0 without an earlier reading, when the
  // counter went backwards (a group created anew counts from zero), or when the unit moved to
  // another group. With 500'000 µs used over 5 s the share is 10 % of one CPU, or 100 tenths.
  if (before.usec >= 0 && usage.cpuUsec >= before.usec && before.cgroup == props.ControlGroup &&
      !props.ControlGroup.empty()) {
    s.CPU = cpuTenths(static_cast<double>(usage.cpuUsec - before.usec), elapsedSeconds * 1e6);
  }
  return s;
}

bool listedAsFailed(std::string_view unit) {
  for (std::string_view session : {"user@", "user-runtime-dir@"}) {
    if (unit.starts_with(session) && unit.ends_with(".service")) return false;
  }
  return true;
}

// host is copied, not moved: the order in which the arguments are evaluated is not fixed, and
// host.real() must still find it whole.
ServiceWatch::ServiceWatch(HostFs host, const std::vector<std::string>& units, Logger* log)
    : ServiceWatch(host, units, log, std::make_unique<SystemdBus>(host.real(kManagerSocket))) {}

// units_[i] is the memory of names_[i]; both keep the configuration order and their size from here
// on.
ServiceWatch::ServiceWatch(HostFs host, const std::vector<std::string>& units, Logger* log,
                           std::unique_ptr<UnitBus> bus)
    : host_(std::move(host)), log_(log), bus_(std::move(bus)), units_(units.size()) {
  names_.reserve(units.size());
  for (const std::string& u : units) names_.push_back(unitName(u));
}

// Defined here because the header only declares UnitMemory, and destroying units_ needs the
// complete type.
ServiceWatch::~ServiceWatch() = default;

std::optional<ServicesPass> ServiceWatch::services(timefmt::SysTime /*now*/, SteadyTime steady) {
  if (!pass_.take(steady)) return std::nullopt;
  // Looked up once and kept for the life of the watch, which is also why the message below appears
  // once.
  if (systemd_ == Systemd::unchecked) {
    systemd_ = host_.exists(kSystemdRunDir) ? Systemd::present : Systemd::absent;
    if (systemd_ == Systemd::absent && log_ != nullptr) {
      log_->info("services are not watched", {{"reason", "PID 1 is not systemd"}});
    }
  }
  if (systemd_ == Systemd::absent) return std::nullopt;
  if (!bus_->open()) {
    // An empty retry_ means no outage is running, so the very first connect is tried at once.
    if (retry_ && !retry_->due(steady)) return std::nullopt;
    if (Status st = bus_->connect(); !st) {
      outage(steady, st.error().message());
      return std::nullopt;
    }
    // A new connection listens to nothing yet: every unit is asked afresh.
    for (UnitMemory& u : units_) {
      u.valid = false;
      u.path.clear();
    }
  }
  ServicesPass out;
  if (!pass(steady, out)) return std::nullopt;
  // Must run before watching_ is set, since its old value picks the message.
  if (watching_ != Watching::yes && log_ != nullptr) {
    log_->info(watching_ == Watching::lost ? "services are watched again" : "services are watched",
               {{"units", names_.size()}});
  }
  watching_ = Watching::yes;
  // Ends the outage only after a whole pass: a connection that opens but then fails its pass keeps
  // the growing interval.
  retry_.reset();
  return out;
}

void ServiceWatch::outage(SteadyTime steady, const std::string& why) {
  bus_->drop();
  // retry_ doubles as the sign that this outage was already logged, so it is tested before the
  // emplace below fills it.
  if (!retry_ && log_ != nullptr) {
    // At start a host without a reachable manager is no fault; losing it afterwards is.
    if (watching_ != Watching::never) {
      log_->warn("services are not watched", {{"err", why}});
    } else {
      log_->info("services are not watched", {{"reason", why}});
    }
  }
  // The waits run 5, 10, 20, 40, 80, 160 and then 300 s, where doubling would give 320.
  const auto every =
      retry_ ? std::min<std::chrono::nanoseconds>(2 * retry_->every(), kLastRetry) : kFirstRetry;
  retry_.emplace(every);
  retry_->mark(steady);
  // A watch that never succeeded stays at never, so its first success is not logged as "again".
  if (watching_ == Watching::yes) watching_ = Watching::lost;
}

// Each failing return calls outage() first. The signals already taken are therefore not missed:
// the reconnect that follows asks every unit afresh.
bool ServiceWatch::pass(SteadyTime steady, ServicesPass& out) {
  // The changes signalled since the last pass (handled before the listing, so that a change
  // after it is seen by the next pass).
  const std::vector<std::string> changed = bus_->takeChanged();
  // takeChanged() returns no error of its own, so a connection lost while reading signals shows
  // only here.
  if (!bus_->open()) {
    outage(steady, "systemd: the connection was closed");
    return false;
  }
  std::vector<ListedUnit> listed;
  if (!names_.empty()) {
    Result<std::vector<ListedUnit>> r = bus_->unitsByNames(names_);
    if (!r) {
      outage(steady, r.error().message());
      return false;
    }
    listed = std::move(*r);
  }
  Result<std::vector<std::string>> inFailedState = bus_->unitsInFailedState();
  if (!inFailedState) {
    outage(steady, inFailedState.error().message());
    return false;
  }
  for (std::string& name : *inFailedState) {
    if (listedAsFailed(name)) out.unitsFailed.push_back(std::move(name));
  }
  std::sort(out.unitsFailed.begin(), out.unitsFailed.end());

  const double elapsed = marksAt_ ? std::chrono::duration<double>(steady - *marksAt_).count() : 0.0;
  out.services.reserve(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) {
    UnitProps props;
    // Matched by name, so neither the order of the reply nor a gap in it matters.
    auto it = std::find_if(listed.begin(), listed.end(),
                           [&](const ListedUnit& u) { return u.name == names_[i]; });
    if (it == listed.end()) {
      props.LoadState = "not-found";  // a name systemd does not take as a unit name
      units_[i].valid = false;
    } else if (!current(i, *it, changed, props)) {
      outage(steady, "the unit properties of " + names_[i] + ": the connection was lost");
      return false;
    }
    const CgroupUsage usage = readUsage(props.ControlGroup);
    // The status is built first: it needs the old mark and the ControlGroup that the next line
    // moves away.
    out.services.push_back(serviceStatus(names_[i], props, usage, units_[i].mark, elapsed));
    units_[i].mark = CpuMark{std::move(props.ControlGroup), usage.cpuUsec};
  }
  marksAt_ = steady;
  return true;
}

bool ServiceWatch::current(size_t i, const ListedUnit& unit,
                           const std::vector<std::string>& changed, UnitProps& props) {
  UnitMemory& k = units_[i];
  // A remembered path means this connection already listens to the unit; services() clears it
  // after each reconnect.
  bool listening = k.path == unit.path;
  if (!listening) {
    // Listened to before the properties are asked, so no change after them goes unseen. A
    // unit that cannot be listened to is asked at every pass.
    k.valid = false;
    k.path.clear();
    if (Status st = bus_->watch(unit.path); st) {
      k.path = unit.path;
      listening = true;
    } else if (!bus_->open()) {
      return false;
    }
  }
  // The signals catch what the listing hides: a service restarted between two passes is listed as
  // active and running both times, yet has a new PID and start time.
  const bool moved = !listening || !k.valid || k.props.LoadState != unit.loadState ||
                     k.props.ActiveState != unit.activeState || k.props.SubState != unit.subState ||
                     std::find(changed.begin(), changed.end(), unit.path) != changed.end();
  if (!moved) {
    props = k.props;
    return true;
  }
  props.LoadState = unit.loadState;
  props.ActiveState = unit.activeState;
  props.SubState = unit.subState;
  // On a lost connection this returns before anything is remembered, so a half-filled record is
  // never reused.
  if (props.LoadState != "not-found" && !unitProps(unit, props)) return false;
  k.props = props;
  k.valid = listening;
  return true;
}

bool ServiceWatch::unitProps(const ListedUnit& unit, UnitProps& props) {
  // A property the unit lacks leaves its field 0; only a lost connection fails the pass.
  if (Result<uint64_t> v =
          bus_->unsignedProperty(unit.path, kUnitIface, "ActiveEnterTimestamp", 't')) {
    props.ActiveEnterTimestamp = *v;
  }
  const UnitType* type = typeOf(unit.name);
  // Compares pointers, not text. That works because the table holds kServiceIface itself; an entry
  // spelling the same name as its own literal might not match.
  if (type != nullptr && type->cgroupIface == kServiceIface) {
    if (Result<uint64_t> v = bus_->unsignedProperty(unit.path, kServiceIface, "NRestarts", 'u')) {
      props.NRestarts = static_cast<int64_t>(*v);
    }
    if (Result<uint64_t> v = bus_->unsignedProperty(unit.path, kServiceIface, "MainPID", 'u')) {
      props.MainPID = static_cast<int64_t>(*v);
    }
  }
  if (type != nullptr && type->cgroupIface != nullptr) {
    if (Result<std::string> v =
            bus_->stringProperty(unit.path, type->cgroupIface, "ControlGroup")) {
      props.ControlGroup = std::move(*v);
    }
  }
  return bus_->open();
}

// "/system.slice/nginx.service" gives "/sys/fs/cgroup/system.slice/nginx.service/cpu.stat". The
// slash after the root comes from the group, one more reason for the check. A unit without a group
// gets the default usage.
CgroupUsage ServiceWatch::readUsage(std::string_view cgroup) {
  if (!readableCgroup(cgroup)) return {};
  auto read = [&](std::string_view file, std::string& into) {
    path_.assign(kCgroupRoot);
    path_ += cgroup;
    path_ += '/';
    path_ += file;
    host_.readInto(path_, into);
  };
  read("cpu.stat", cpuStat_);
  read("memory.current", memory_);
  read("pids.current", pids_);
  return parseCgroupUsage(cpuStat_, memory_, pids_);
}

SourceState ServiceWatch::state() const {
  SourceState s{.name = "services"};
  if (systemd_ == Systemd::unchecked) {
    s.seen = "not asked yet";
  } else if (systemd_ == Systemd::absent) {
    s.seen = "PID 1 is not systemd";
  } else if (watching_ != Watching::yes) {
    s.seen = "systemd's manager does not answer on its private socket";
  } else {
    s.works = true;
    s.seen = grouped(static_cast<int64_t>(names_.size())) +
             (names_.size() == 1 ? " unit watched" : " units watched");
  }
  return s;
}

}  // namespace qv::sources
