#include "sources/services.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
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

using std::chrono::seconds;

timefmt::SysTime at(int64_t s) { return timefmt::SysTime(seconds(s)); }

// Without systemd nothing is asked and nothing is sent, and that is said once, as news.
TEST(ServiceWatch, WithoutSystemdNeverAsksAndSaysSoOnce) {
  test::TempHost tree;
  tree.write("/run/dbus/.keep", "");
  test::LogCapture logs;
  ServiceWatch watch(tree.host(), {"nginx", "mariadb"}, &logs.log());
  for (int64_t t = 0; t <= 30; t += 5) EXPECT_FALSE(watch.services(at(1000 + t)).has_value());
  const std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=INFO msg=\"services are not watched\" reason=\"PID 1 is not "
                          "systemd\""),
            std::string::npos)
      << lines[0];
}

// systemd but no bus to reach it: nothing sent, one INFO line, never an error, and the
// attempts that keep failing are not logged again.
TEST(ServiceWatch, SystemdWithoutABusIsLoggedOnceAsInfo) {
  test::TempHost tree;
  tree.write("/run/systemd/system/.keep", "");
  test::LogCapture logs;
  ServiceWatch watch(tree.host(), {"nginx"}, &logs.log());
  for (int64_t t = 0; t <= 600; t += 5) EXPECT_FALSE(watch.services(at(1000 + t)).has_value());
  const std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=INFO msg=\"services are not watched\" reason="), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("system_bus_socket"), std::string::npos) << lines[0];
}

// A host with systemd whose system bus takes connections but never answers: a socket that
// nobody accepts on. attempts() counts the connections made to it so far.
class SilentBus {
 public:
  SilentBus() {
    tree_.write("/run/systemd/system/.keep", "");
    tree_.write("/run/dbus/.keep", "");
    const std::string path = tree_.real("/run/dbus/system_bus_socket");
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
  ~SilentBus() {
    if (fd_ >= 0) ::close(fd_);
  }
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

// A bus that never answers costs a pass about the 1 s bound, not sd-bus's own
// authentication timeout of tens of seconds.
TEST(ServiceWatch, BusThatNeverAnswersCostsAPassAboutOneSecond) {
  SilentBus bus;
  ASSERT_TRUE(bus.ok());
  test::LogCapture logs;
  ServiceWatch watch(bus.host(), {"nginx"}, &logs.log());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(watch.services(at(1000)).has_value());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));  // sd-bus alone would wait 25 s or more
  EXPECT_EQ(bus.attempts(), 1);
  const std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=INFO msg=\"services are not watched\""), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("timed out"), std::string::npos) << lines[0];
}

// A bus that keeps failing is tried again 5 s, then 10, 20, ... later.
TEST(ServiceWatch, RetriesAtAGrowingInterval) {
  SilentBus bus;
  ASSERT_TRUE(bus.ok());
  ServiceWatch watch(bus.host(), {}, nullptr);
  struct Step {
    int64_t at;
    int attempts;  // so far
  };
  // Failures at 0, 5, 15 and 35: the next tries are due at 5, 15, 35 and 75.
  const std::vector<Step> steps = {{0, 1},  {5, 2},  {10, 2}, {15, 3}, {20, 3},
                                   {30, 3}, {35, 4}, {70, 4}, {75, 5}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    EXPECT_FALSE(watch.services(at(1000 + s.at)).has_value());
    EXPECT_EQ(bus.attempts(), s.attempts);
  }
}

}  // namespace
}  // namespace qv::sources
