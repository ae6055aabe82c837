#include "sources/services.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "sources/services_internal.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace qv::sources {
namespace {

std::string json(const std::vector<ServiceStatus>& services) {
  std::string out;
  json::Writer w(out);
  writeServices(w, services);
  return out;
}

// From systemd's properties and the control group's files to the record as it is sent.
TEST(ServiceStatus, FromPropertiesAndCgroupFiles) {
  const UnitProps running{
      .LoadState = "loaded",
      .ActiveState = "active",
      .SubState = "running",
      .NRestarts = 2,
      .ActiveEnterTimestamp = 1700000000987654,
      .MainPID = 812,
      .ControlGroup = "/system.slice/nginx.service",
  };
  const std::string cpuStat = "usage_usec 1250000\nuser_usec 1000000\nsystem_usec 250000\n";
  struct C {
    const char* name;
    UnitProps props;
    std::string cpuStat, memory, pids;
    CpuMark before;
    double elapsed;
    const char* want;
  };
  const std::vector<C> cases = {
      {"running, 0.25 s of CPU over 5 s is 5 %",
       running,
       cpuStat,
       "73400320\n",
       "9\n",
       {"/system.slice/nginx.service", 1000000},
       5.0,
       R"([{"name":"u.service","state":"active","sub":"running","restarts":2,"since":1700000000,)"
       R"("pid":812,"cpu":50,"mem":73400320,"tasks":9}])"},
      {"two CPUs busy is 2000",
       running,
       "usage_usec 11000000\n",
       "",
       "",
       {"/system.slice/nginx.service", 1000000},
       5.0,
       R"([{"name":"u.service","state":"active","sub":"running","restarts":2,"since":1700000000,)"
       R"("pid":812,"cpu":2000}])"},
      {"first pass: no CPU yet",
       running,
       cpuStat,
       "4096",
       "1",
       {},
       0.0,
       R"([{"name":"u.service","state":"active","sub":"running","restarts":2,"since":1700000000,)"
       R"("pid":812,"mem":4096,"tasks":1}])"},
      {"restarted: the counter went back",
       running,
       "usage_usec 10\n",
       "",
       "",
       {"/system.slice/nginx.service", 1000000},
       5.0,
       R"([{"name":"u.service","state":"active","sub":"running","restarts":2,"since":1700000000,)"
       R"("pid":812}])"},
      {"another control group than before",
       running,
       cpuStat,
       "",
       "",
       {"/system.slice/other.service", 1000},
       5.0,
       R"([{"name":"u.service","state":"active","sub":"running","restarts":2,"since":1700000000,)"
       R"("pid":812}])"},
      {"no usage before (cgroup v1 host, files missing)",
       running,
       "",
       "",
       "",
       {"/system.slice/nginx.service", -1},
       5.0,
       R"([{"name":"u.service","state":"active","sub":"running","restarts":2,"since":1700000000,)"
       R"("pid":812}])"},
      {"files that do not parse count as 0",
       running,
       "usage_usec lots\n",
       "max\n",
       "-3\n",
       {"/system.slice/nginx.service", 5},
       5.0,
       R"([{"name":"u.service","state":"active","sub":"running","restarts":2,"since":1700000000,)"
       R"("pid":812}])"},
      {"crashing under Restart=always",
       {.LoadState = "loaded",
        .ActiveState = "activating",
        .SubState = "auto-restart",
        .NRestarts = 7,
        .ActiveEnterTimestamp = 1700000100000000},
       "",
       "",
       "",
       {},
       5.0,
       R"([{"name":"u.service","state":"activating","sub":"auto-restart","restarts":7,)"
       R"("since":1700000100}])"},
      {"failed oneshot that never was active",
       {.LoadState = "loaded", .ActiveState = "failed", .SubState = "failed"},
       "",
       "",
       "",
       {},
       5.0,
       R"([{"name":"u.service","state":"failed","sub":"failed"}])"},
      {"unknown to systemd: name and state only",
       {.LoadState = "not-found", .ActiveState = "inactive", .SubState = "dead", .NRestarts = 1},
       cpuStat,
       "4096",
       "3",
       {"", 0},
       5.0,
       R"([{"name":"u.service","state":"not-found"}])"},
      {"empty active state is still written",
       {.LoadState = "loaded"},
       "",
       "",
       "",
       {},
       5.0,
       R"([{"name":"u.service","state":""}])"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    const CgroupUsage usage = parseCgroupUsage(c.cpuStat, c.memory, c.pids);
    EXPECT_EQ(json({serviceStatus("u.service", c.props, usage, c.before, c.elapsed)}), c.want);
  }
}

TEST(ServiceStatus, UnitNames) {
  struct C {
    const char* configured;
    const char* want;
  };
  const std::vector<C> cases = {
      {"nginx", "nginx.service"},           {"nginx.service", "nginx.service"},
      {"php8.2-fpm", "php8.2-fpm.service"}, {" mariadb ", "mariadb.service"},
      {"docker.socket", "docker.socket"},   {"certbot.timer", "certbot.timer"},
      {"user.slice", "user.slice"},         {"home.mount", "home.mount"},
      {".service", ".service.service"},     {"getty@tty1", "getty@tty1.service"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(unitName(c.configured), c.want);
  }
}

TEST(ServiceStatus, ReadableCgroups) {
  struct C {
    const char* cgroup;
    bool want;
  };
  const std::vector<C> cases = {
      {"/system.slice/nginx.service", true},
      {"/", true},
      {"", false},
      {"system.slice/nginx.service", false},
      {"/system.slice/../../etc", false},
      {"/..", false},
      {"/system.slice/a..b.service", true},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.cgroup);
    EXPECT_EQ(readableCgroup(c.cgroup), c.want);
  }
}

TEST(ServiceStatus, FailedUnitsAreWrittenAsAList) {
  std::string out;
  json::Writer w(out);
  writeUnitsFailed(w, {"a.service", "b\"c.mount"});
  EXPECT_EQ(out, R"(["a.service","b\"c.mount"])");
}

// Which failed units "units_failed" lists: all but those of customers' sessions.
TEST(ServiceStatus, UnitsFailedLeaveOutCustomersSessions) {
  struct C {
    const char* unit;
    bool listed;
  };
  const std::vector<C> cases = {
      {"nginx.service", true},
      {"user@1000.service", false},
      {"user-runtime-dir@1000.service", false},
      {"user@0.service", false},
      {"user.slice", true},
      {"user-1000.slice", true},
      {"session-4.scope", true},
      {"user@1000.socket", true},
      {"myuser@1000.service", true},
      {"user-runtime-dir.service", true},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.unit);
    EXPECT_EQ(listedAsFailed(c.unit), c.listed);
  }
}

using std::chrono::seconds;

timefmt::SysTime at(int64_t s) { return timefmt::SysTime(seconds(s)); }

// A steady-clock reading s seconds after a fixed origin.
SteadyTime steadyAt(int64_t s) { return SteadyTime(seconds(1'000'000 + s)); }

// A manager as a table: the units it knows (by name, with their properties by object path),
// the units in the failed state, and what the test makes it do next. It counts the
// connections and the property calls.
class TableBus final : public UnitBus {
 public:
  struct Unit {
    ListedUnit listed;
    UnitProps props;
  };
  bool refuse = false;                // connect() fails
  bool loseListing = false;           // the next listing times out and the connection goes
  bool refuseWatch = false;           // watch() fails (the connection stays)
  std::map<std::string, Unit> units;  // by name
  std::vector<std::string> inFailedState;
  std::vector<std::string> changed;  // signalled since the last pass
  int connects = 0;
  int propertyCalls = 0;

  void add(const std::string& name, UnitProps props) {
    units[name] = Unit{{name, props.LoadState, props.ActiveState, props.SubState,
                        "/org/freedesktop/systemd1/unit/" + std::to_string(units.size())},
                       std::move(props)};
  }

  Status connect() override {
    if (open_) return Status::ok();
    ++connects;
    if (refuse) return Error("systemd /run/systemd/private: Connection refused");
    open_ = true;
    return Status::ok();
  }
  bool open() const override { return open_; }
  void drop() override { open_ = false; }
  Result<std::vector<ListedUnit>> unitsByNames(const std::vector<std::string>& names) override {
    if (!open_) return Error("systemd: not connected");
    if (loseListing) {
      loseListing = false;
      open_ = false;
      return Error("ListUnitsByNames: Connection timed out");
    }
    std::vector<ListedUnit> out;
    for (const std::string& n : names) {
      if (auto it = units.find(n); it != units.end()) out.push_back(it->second.listed);
    }
    return out;
  }
  Result<std::vector<std::string>> unitsInFailedState() override {
    if (!open_) return Error("systemd: not connected");
    return inFailedState;
  }
  Result<uint64_t> unsignedProperty(const std::string& path, const char* /*iface*/,
                                    const char* member, char /*type*/) override {
    ++propertyCalls;
    const UnitProps* p = byPath(path);
    if (p == nullptr) return Error("no such unit");
    const std::string m = member;
    if (m == "ActiveEnterTimestamp") return p->ActiveEnterTimestamp;
    if (m == "NRestarts") return static_cast<uint64_t>(p->NRestarts);
    if (m == "MainPID") return static_cast<uint64_t>(p->MainPID);
    return Error("no such property");
  }
  Result<std::string> stringProperty(const std::string& path, const char* /*iface*/,
                                     const char* member) override {
    ++propertyCalls;
    const UnitProps* p = byPath(path);
    if (p == nullptr || std::string(member) != "ControlGroup") return Error("no such property");
    return p->ControlGroup;
  }
  Status watch(const std::string& /*path*/) override {
    if (refuseWatch) return Error("AddMatch: refused");
    return Status::ok();
  }
  std::vector<std::string> takeChanged() override {
    std::vector<std::string> out;
    if (open_) out.swap(changed);
    changed.clear();
    return out;
  }

 private:
  const UnitProps* byPath(const std::string& path) const {
    for (const auto& [name, u] : units) {
      if (u.listed.path == path) return &u.props;
    }
    return nullptr;
  }
  bool open_ = false;
};

const UnitProps kRunning{.LoadState = "loaded",
                         .ActiveState = "active",
                         .SubState = "running",
                         .NRestarts = 0,
                         .ActiveEnterTimestamp = 1700000000000000,
                         .MainPID = 812,
                         .ControlGroup = "/system.slice/nginx.service"};

// A watch over a table bus on a host with systemd; the bus stays reachable through bus.
struct TableWatch {
  explicit TableWatch(const std::vector<std::string>& units, Logger* log = nullptr) {
    tree.write("/run/systemd/system/.keep", "");
    auto owned = std::make_unique<TableBus>();
    bus = owned.get();
    watch = std::make_unique<ServiceWatch>(tree.host(), units, log, std::move(owned));
  }
  test::TempHost tree;
  TableBus* bus = nullptr;
  std::unique_ptr<ServiceWatch> watch;
};

// Without systemd nothing is asked and nothing is sent, and that is said once, as news.
TEST(ServiceWatch, WithoutSystemdNeverAsksAndSaysSoOnce) {
  test::TempHost tree;
  tree.write("/run/dbus/.keep", "");
  test::LogCapture logs;
  auto owned = std::make_unique<TableBus>();
  TableBus& bus = *owned;
  ServiceWatch watch(tree.host(), {"nginx", "mariadb"}, &logs.log(), std::move(owned));
  for (int64_t t = 0; t <= 30; t += 5) {
    EXPECT_FALSE(watch.services(at(1000 + t), steadyAt(t)).has_value());
  }
  EXPECT_EQ(bus.connects, 0);
  const std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=INFO msg=\"services are not watched\" reason=\"PID 1 is not "
                          "systemd\""),
            std::string::npos)
      << lines[0];
}

// systemd but its socket cannot be reached (the real bus, not root or no socket): nothing
// sent, one INFO line naming the socket, never an error, and the attempts that keep
// failing are not logged again.
TEST(ServiceWatch, SystemdWithoutItsSocketIsLoggedOnceAsInfo) {
  test::TempHost tree;
  tree.write("/run/systemd/system/.keep", "");
  test::LogCapture logs;
  ServiceWatch watch(tree.host(), {"nginx"}, &logs.log());
  for (int64_t t = 0; t <= 600; t += 5) {
    EXPECT_FALSE(watch.services(at(1000 + t), steadyAt(t)).has_value());
  }
  const std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=INFO msg=\"services are not watched\" reason="), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("/run/systemd/private"), std::string::npos) << lines[0];
}

// The manager's outages in virtual time: the first failure said once as news, a loss after
// working as a warning, the tries 5 s, then 10, 20, ... apart, and the return said once.
TEST(ServiceWatch, OutagesAndRetries) {
  test::LogCapture logs;
  TableWatch w({"nginx"}, &logs.log());
  w.bus->add("nginx.service", kRunning);
  enum Does { refuses, answers, losesTheListing };
  struct Step {
    int64_t t;        // steady seconds
    Does does;        // what the manager does at t
    bool pass;        // a pass comes out
    int connects;     // connections tried so far
    const char* log;  // the line logged at t, "" for none
  };
  const std::vector<Step> steps = {
      {0, refuses, false, 1,
       "level=INFO msg=\"services are not watched\" reason=\"systemd /run/systemd/private: "
       "Connection refused\""},
      {5, refuses, false, 2, ""},
      {10, refuses, false, 2, ""},  // the next try is due at 15
      {15, refuses, false, 3, ""},
      {35, refuses, false, 4, ""},
      {70, answers, false, 4, ""},  // due at 75
      {75, answers, true, 5, "level=INFO msg=\"services are watched\" units=1"},
      {78, answers, false, 5, ""},  // within 5 s of the last pass
      {80, answers, true, 5, ""},   // the connection is kept
      {85, losesTheListing, false, 5,
       "level=WARN msg=\"services are not watched\" err=\"ListUnitsByNames: Connection timed "
       "out\""},
      {90, refuses, false, 6, ""},
      {95, answers, false, 6, ""},  // the second failure in a row: 10 s, due at 100
      {100, answers, true, 7, "level=INFO msg=\"services are watched again\" units=1"},
      // A new outage: warned again, and tried again 5 s later.
      {105, losesTheListing, false, 7,
       "level=WARN msg=\"services are not watched\" err=\"ListUnitsByNames: Connection timed "
       "out\""},
      {110, answers, true, 8, "level=INFO msg=\"services are watched again\" units=1"},
  };
  size_t logged = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.t);
    w.bus->refuse = s.does == refuses;
    w.bus->loseListing = s.does == losesTheListing;
    EXPECT_EQ(w.watch->services(at(5000 + s.t), steadyAt(s.t)).has_value(), s.pass);
    EXPECT_EQ(w.bus->connects, s.connects);
    const std::vector<std::string> lines = logs.lines();
    if (*s.log == '\0') {
      EXPECT_EQ(lines.size(), logged);
    } else {
      EXPECT_EQ(lines.size(), logged + 1);
      if (lines.size() == logged + 1) {
        EXPECT_NE(lines.back().find(s.log), std::string::npos) << lines.back();
      }
    }
    logged = lines.size();
  }
}

// A manager out of reach for good is tried at 5, 10, 20, ... 160 s intervals, then every
// 5 min.
TEST(ServiceWatch, RetriesAtAGrowingIntervalUpToFiveMinutes) {
  TableWatch w({"nginx"});
  w.bus->refuse = true;
  std::vector<int64_t> tries;
  for (int64_t t = 0; t <= 1300; ++t) {
    const int before = w.bus->connects;
    EXPECT_FALSE(w.watch->services(at(t), steadyAt(t)).has_value());
    if (w.bus->connects != before) tries.push_back(t);
  }
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < tries.size(); ++i) gaps.push_back(tries[i] - tries[i - 1]);
  EXPECT_EQ(gaps, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
}

// The wall clock set back or forward neither holds a pass back nor brings one forward, and
// CPU shares are over the steady span: a control group that used 0.5 s of CPU in each 5 s
// is at 10 % (100) in every pass but the first, whatever the wall clock did.
TEST(ServiceWatch, WallClockStepsChangeNothing) {
  struct C {
    const char* name;
    std::vector<int64_t> wall;  // the wall clock at each pass, 5 s apart on the steady clock
  };
  const std::vector<C> cases = {
      {"steady", {1000, 1005, 1010, 1015, 1020}},
      {"set back one hour", {5000, 5005, 1410, 1415, 1420}},
      {"set back a second", {5000, 5005, 5004, 5009, 5014}},
      {"set forward a day", {5000, 5005, 91410, 91415, 91420}},
      {"back and forward", {5000, 1405, 5010, 1415, 91420}},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    TableWatch w({"nginx"});
    w.bus->add("nginx.service", kRunning);
    for (size_t i = 0; i < c.wall.size(); ++i) {
      SCOPED_TRACE(i);
      w.tree.write("/sys/fs/cgroup/system.slice/nginx.service/cpu.stat",
                   "usage_usec " + std::to_string(1'000'000 + 500'000 * i) + "\n");
      const int64_t steady = 5 * static_cast<int64_t>(i);
      const std::optional<ServicesPass> pass = w.watch->services(at(c.wall[i]), steadyAt(steady));
      ASSERT_TRUE(pass.has_value());
      ASSERT_EQ(pass->services.size(), 1u);
      EXPECT_EQ(pass->services[0].State, "active");
      EXPECT_EQ(pass->services[0].CPU, i == 0 ? 0 : 100);
      // Between passes, whatever the wall clock says, nothing more.
      EXPECT_FALSE(w.watch->services(at(c.wall[i] + 3), steadyAt(steady + 3)).has_value());
      EXPECT_FALSE(w.watch->services(at(c.wall[i] - 3600), steadyAt(steady + 4)).has_value());
    }
  }
}

// A unit's own properties are asked only when the listing shows it moved, when the manager
// signalled a change of it, on a new connection, or when it cannot be listened to.
TEST(ServiceWatch, AsksPropertiesOnlyAfterAChange) {
  struct Step {
    const char* name;
    std::function<void(TableBus&)> before;  // what happens before the pass
    int asked;                              // property calls the pass makes
    int64_t restarts;                       // "restarts" in the record
  };
  auto unit = [](TableBus& b) -> TableBus::Unit& { return b.units["nginx.service"]; };
  const std::vector<Step> steps = {
      {"first pass", [](TableBus&) {}, 4, 0},
      {"nothing moved", [](TableBus&) {}, 0, 0},
      {"restarted between passes, signalled",
       [&](TableBus& b) {
         unit(b).props.NRestarts = 1;
         b.changed.push_back(unit(b).listed.path);
       },
       4, 1},
      {"a change of another object", [](TableBus& b) { b.changed.push_back("/other"); }, 0, 1},
      {"the listing moved",
       [&](TableBus& b) {
         unit(b).listed.subState = "reloading";
         unit(b).props.NRestarts = 2;
       },
       4, 2},
      {"the connection was lost and made again",
       [&](TableBus& b) {
         b.drop();
         unit(b).props.NRestarts = 3;
       },
       4, 3},
      {"cannot be listened to: asked at every pass",
       [&](TableBus& b) {
         b.refuseWatch = true;
         b.drop();
       },
       4, 3},
      {"still not listened to", [](TableBus&) {}, 4, 3},
  };
  TableWatch w({"nginx"});
  w.bus->add("nginx.service", kRunning);
  int64_t t = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.before(*w.bus);
    const int before = w.bus->propertyCalls;
    const std::optional<ServicesPass> pass = w.watch->services(at(t), steadyAt(t));
    t += 5;
    ASSERT_TRUE(pass.has_value());
    EXPECT_EQ(w.bus->propertyCalls - before, s.asked);
    ASSERT_EQ(pass->services.size(), 1u);
    EXPECT_EQ(pass->services[0].Restarts, s.restarts);
  }
}

// "units_failed" is the manager's failed units, sorted, less customers' sessions.
TEST(ServiceWatch, UnitsFailedAreSortedWithoutSessions) {
  TableWatch w({});
  w.bus->inFailedState = {"user@1000.service", "z.service", "user-runtime-dir@1000.service",
                          "a.mount", "user@1001.service"};
  const std::optional<ServicesPass> pass = w.watch->services(at(0), steadyAt(0));
  ASSERT_TRUE(pass.has_value());
  EXPECT_TRUE(pass->services.empty());
  EXPECT_EQ(pass->unitsFailed, (std::vector<std::string>{"a.mount", "z.service"}));
}

// A manager's socket that takes connections but never answers: nobody accepts on it.
// attempts() counts the connections made to it so far.
class SilentManager {
 public:
  SilentManager() {
    tree_.write("/run/systemd/system/.keep", "");
    const std::string path = tree_.real("/run/systemd/private");
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof addr.sun_path) return;
    path.copy(addr.sun_path, path.size());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SilentManager() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentManager(const SilentManager&) = delete;
  SilentManager& operator=(const SilentManager&) = delete;
  bool ok() const { return fd_ >= 0; }
  HostFs host() const { return tree_.host(); }
  int attempts() {
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ::close(c);
      ++accepted_;
    }
    return accepted_;
  }

 private:
  test::TempHost tree_;
  int fd_ = -1;
  int accepted_ = 0;
};

// The real connection: a manager that never answers costs a pass about the 1 s bound, not
// sd-bus's own authentication timeout of tens of seconds.
TEST(ServiceWatch, ManagerThatNeverAnswersCostsAPassAboutOneSecond) {
  SilentManager manager;
  ASSERT_TRUE(manager.ok());
  test::LogCapture logs;
  ServiceWatch watch(manager.host(), {"nginx"}, &logs.log());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(watch.services(at(1000), std::chrono::steady_clock::now()).has_value());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));  // sd-bus alone would wait 25 s or more
  EXPECT_EQ(manager.attempts(), 1);
  const std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=INFO msg=\"services are not watched\""), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("timed out"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace qv::sources
