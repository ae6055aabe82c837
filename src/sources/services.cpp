#include "sources/services.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"
#include "metrics/parsers.h"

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

std::string unitName(std::string_view configured) {
  std::string name(text::trim(configured));
  if (typeOf(name) == nullptr) name += ".service";
  return name;
}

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
  if (props.LoadState == "not-found") {
    s.State = "not-found";
    return s;
  }
  s.State = props.ActiveState;
  s.Sub = props.SubState;
  s.Restarts = std::max<int64_t>(0, props.NRestarts);
  s.Since = static_cast<int64_t>(props.ActiveEnterTimestamp / 1'000'000);
  s.PID = std::max<int64_t>(0, props.MainPID);
  s.Mem = usage.memory;
  s.Tasks = usage.tasks;
  if (before.usec >= 0 && usage.cpuUsec >= before.usec && before.cgroup == props.ControlGroup &&
      !props.ControlGroup.empty()) {
    s.CPU = cpuTenths(static_cast<double>(usage.cpuUsec - before.usec), elapsedSeconds * 1e6);
  }
  return s;
}

ServiceWatch::ServiceWatch(HostFs host, const std::vector<std::string>& units, Logger* log)
    : host_(std::move(host)),
      log_(log),
      bus_(host_.real(kSystemBusSocket)),
      known_(units.size()),
      marks_(units.size()) {
  names_.reserve(units.size());
  for (const std::string& u : units) names_.push_back(unitName(u));
}

std::optional<ServicesPass> ServiceWatch::services(timefmt::SysTime now) {
  if (passed_ && now - passAt_ < kPassEvery) return std::nullopt;
  passed_ = true;
  passAt_ = now;
  if (!checked_) {
    checked_ = true;
    off_ = !host_.exists(kSystemdRunDir);
    if (off_ && log_ != nullptr) {
      log_->info("services are not watched", {{"reason", "PID 1 is not systemd"}});
    }
  }
  if (off_) return std::nullopt;
  if (!bus_.open()) {
    if (logged_ && now < retryAt_) return std::nullopt;
    Status st = bus_.connect();
    if (st) st = bus_.subscribe();
    if (!st) {
      failed(now, st.error().message());
      return std::nullopt;
    }
    // A new connection listens to nothing yet: every unit is asked afresh.
    for (Known& k : known_) k = Known{};
  }
  ServicesPass out;
  if (!pass(now, out)) return std::nullopt;
  if (!watching_ && log_ != nullptr) {
    log_->info(everWorked_ ? "services are watched again" : "services are watched",
               {{"units", names_.size()}});
  }
  watching_ = everWorked_ = true;
  logged_ = false;
  retryEvery_ = kFirstRetry;
  return out;
}

void ServiceWatch::failed(timefmt::SysTime now, const std::string& why) {
  bus_.drop();
  if (!logged_ && log_ != nullptr) {
    // At start a host without a reachable bus is no fault; losing it afterwards is.
    if (everWorked_) {
      log_->warn("services are not watched", {{"err", why}});
    } else {
      log_->info("services are not watched", {{"reason", why}});
    }
  }
  if (logged_) retryEvery_ = std::min<std::chrono::seconds>(2 * retryEvery_, kLastRetry);
  logged_ = true;
  watching_ = false;
  retryAt_ = now + retryEvery_;
}

bool ServiceWatch::pass(timefmt::SysTime now, ServicesPass& out) {
  // The changes signalled since the last pass (handled before the listing, so that a change
  // after it is seen by the next pass).
  const std::vector<std::string> changed = bus_.takeChanged();
  if (!bus_.open()) {
    failed(now, "system bus: the connection was closed");
    return false;
  }
  std::vector<ListedUnit> listed;
  if (!names_.empty()) {
    Result<std::vector<ListedUnit>> r = bus_.unitsByNames(names_);
    if (!r) {
      failed(now, r.error().message());
      return false;
    }
    listed = std::move(*r);
  }
  Result<std::vector<std::string>> failedUnits = bus_.failedUnits();
  if (!failedUnits) {
    failed(now, failedUnits.error().message());
    return false;
  }
  out.failed = std::move(*failedUnits);
  std::sort(out.failed.begin(), out.failed.end());

  const double elapsed = haveMarks_ ? std::chrono::duration<double>(now - marksAt_).count() : 0.0;
  out.services.reserve(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) {
    UnitProps props;
    auto it = std::find_if(listed.begin(), listed.end(),
                           [&](const ListedUnit& u) { return u.name == names_[i]; });
    if (it == listed.end()) {
      props.LoadState = "not-found";  // a name systemd does not take as a unit name
      known_[i].valid = false;
    } else if (!current(i, *it, changed, props)) {
      failed(now, "the unit properties of " + names_[i] + ": the connection was lost");
      return false;
    }
    const CgroupUsage usage = readUsage(props.ControlGroup);
    out.services.push_back(serviceStatus(names_[i], props, usage, marks_[i], elapsed));
    marks_[i] = CpuMark{std::move(props.ControlGroup), usage.cpuUsec};
  }
  marksAt_ = now;
  haveMarks_ = true;
  return true;
}

bool ServiceWatch::current(size_t i, const ListedUnit& unit,
                           const std::vector<std::string>& changed, UnitProps& props) {
  Known& k = known_[i];
  bool listening = k.path == unit.path;
  if (!listening) {
    // Listened to before the properties are asked, so no change after them goes unseen. A
    // unit that cannot be listened to is asked at every pass.
    k = Known{};
    if (Status st = bus_.watch(unit.path); st) {
      k.path = unit.path;
      listening = true;
    } else if (!bus_.open()) {
      return false;
    }
  }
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
  if (props.LoadState != "not-found" && !unitProps(unit, props)) return false;
  k.props = props;
  k.valid = listening;
  return true;
}

bool ServiceWatch::unitProps(const ListedUnit& unit, UnitProps& props) {
  // A property the unit lacks leaves its field 0; only a lost connection fails the pass.
  if (Result<uint64_t> v =
          bus_.unsignedProperty(unit.path, kUnitIface, "ActiveEnterTimestamp", 't')) {
    props.ActiveEnterTimestamp = *v;
  }
  const UnitType* type = typeOf(unit.name);
  if (type != nullptr && type->cgroupIface == kServiceIface) {
    if (Result<uint64_t> v = bus_.unsignedProperty(unit.path, kServiceIface, "NRestarts", 'u')) {
      props.NRestarts = static_cast<int64_t>(*v);
    }
    if (Result<uint64_t> v = bus_.unsignedProperty(unit.path, kServiceIface, "MainPID", 'u')) {
      props.MainPID = static_cast<int64_t>(*v);
    }
  }
  if (type != nullptr && type->cgroupIface != nullptr) {
    if (Result<std::string> v = bus_.stringProperty(unit.path, type->cgroupIface, "ControlGroup")) {
      props.ControlGroup = std::move(*v);
    }
  }
  return bus_.open();
}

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
  if (!checked_) {
    s.seen = "not asked yet";
  } else if (off_) {
    s.seen = "PID 1 is not systemd";
  } else if (!watching_) {
    s.seen = "systemd's manager does not answer on the system bus";
  } else {
    s.works = true;
    s.seen = grouped(static_cast<int64_t>(names_.size())) +
             (names_.size() == 1 ? " unit watched" : " units watched");
  }
  return s;
}

}  // namespace qv::sources
