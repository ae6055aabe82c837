#include "sources/users.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"
#include "metrics/parsers.h"
#include "sources/collector.h"
#include "sources/users_internal.h"
#include "testing/temp_dir.h"

namespace qv::sources {

// A record in a failure message: its wire form.
void PrintTo(const UserUsage& u, std::ostream* os) {
  std::string out;
  json::Writer w(out);
  writeUserUsage(w, u);
  *os << out;
}

using metrics::readCPU;
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr int64_t kMB = 1024 * 1024;
const std::string kID = "4f2a9c1e7b3d5a8f0c6e2b9d1a7f3e5c8b0d4a6e2f9c1b7d3a5e8f0c2b6d4a9e";
const timefmt::SysTime kT0 = timefmt::SysTime(seconds(1'700'000'000));
// The steady clock at kT0: the two advance together unless a case steps the wall clock.
const SteadyTime kS0 = SteadyTime(seconds(1'000'000));

// ---------------------------------------------------------------- parsers

// A /proc/<pid>/stat line: the comm in parentheses, then `after` (the fields from the state
// on).
std::string statWith(std::string_view comm, std::string_view after) {
  return "42 (" + std::string(comm) + ") " + std::string(after) + "\n";
}

// The fields after the ")" of a real line, with utime, stime, cutime and cstime set.
std::string fieldsAfter(int64_t utime, int64_t stime, int64_t cutime, int64_t cstime) {
  return "S 1 42 42 0 -1 4194560 120 0 0 0 " + std::to_string(utime) + " " + std::to_string(stime) +
         " " + std::to_string(cutime) + " " + std::to_string(cstime) +
         " 20 0 1 0 100 10485760 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0"
         " 0 0 0 0 0 0 0 0";
}

TEST(ParseProcStat, Lines) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<ProcStat> want;
  };
  const std::vector<Case> cases = {
      {"whole line", statWith("php-fpm", fieldsAfter(30, 20, 7, 3)), ProcStat{50, 10}},
      {"comm with blanks and parentheses", statWith("a) b (c)) S", fieldsAfter(1, 2, 3, 4)),
       ProcStat{3, 7}},
      {"comm with newlines", statWith("x\n1 2 3)\n", fieldsAfter(1, 1, 0, 0)), ProcStat{2, 0}},
      // 13 fields: utime and stime, no children's time.
      {"13 fields", statWith("sh", "S 1 1 1 0 -1 0 0 0 0 0 11 12"), ProcStat{23, 0}},
      {"14 fields: children's time needs both", statWith("sh", "S 1 1 1 0 -1 0 0 0 0 0 11 12 5"),
       ProcStat{23, 0}},
      {"12 fields", statWith("sh", "S 1 1 1 0 -1 0 0 0 0 0 11"), std::nullopt},
      {"no closing parenthesis", "42 (sh S 1 1 1 0 -1 0 0 0 0 0 11 12 13 14\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"numbers beyond 64 bits count as 0",
       statWith("sh", "S 1 1 1 0 -1 0 0 0 0 0 99999999999999999999 5 -3 x"), ProcStat{5, -3}},
      {"sums that overflow saturate",
       statWith("sh", "S 1 1 1 0 -1 0 0 0 0 0 9223372036854775807 9 0 0"), ProcStat{INT64_MAX, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseProcStat(c.text), c.want);
  }
}

TEST(ParseStatmResident, Fields) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"2591 402 312 5 0 109 0\n", 402},  {"2591 402", 402}, {"2591\n", 0}, {"2591 x 3", 0},
      {"2591 99999999999999999999 3", 0}, {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseStatmResident(c.text), c.want);
  }
}

TEST(CgroupPath, Files) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"unified only", "0::/system.slice/nginx.service\n", "/system.slice/nginx.service"},
      {"hybrid: v1 lines first", "12:memory:/user.slice\n1:name=systemd:/x\n0::/user.slice/a \n",
       "/user.slice/a"},
      {"v1 only", "12:memory:/docker/abc\n1:name=systemd:/docker/abc\n", ""},
      {"root group", "0::/\n", "/"},
      {"a later 0:: line is ignored", "0::/first\n0::/second\n", "/first"},
      {"not at line start", "10::/x\n", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cgroupPath(c.text), c.want);
  }
}

TEST(ContainerID, Paths) {
  const std::string hex63 = kID.substr(0, 63);
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"docker scope", "/system.slice/docker-" + kID + ".scope", kID},
      {"cgroupfs driver", "/docker/" + kID, kID},
      {"whole path", kID, kID},
      {"65 digits", "/docker/" + kID + "a", ""},
      {"63 digits", "/docker/" + hex63, ""},
      {"upper case is no id", "/docker/" + std::string(64, 'A'), ""},
      {"the first run of exactly 64 wins", "/x/" + kID + "0/" + std::string(64, 'b') + "/" + kID,
       std::string(64, 'b')},
      {"kubepods", "/kubepods/burstable/pod1/cri-containerd-" + kID + ".scope", kID},
      {"none", "/user.slice/user-1000.slice", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(containerID(c.path), c.want);
  }
}

// A case of a function from one text to another.
struct TextCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(ContainerOf, Paths) {
  const std::vector<TextCase> cases = {
      {"docker scope", "/system.slice/docker-" + kID + ".scope", kID},
      {"kubepods", "/kubepods.slice/kubepods-pod1.slice/cri-containerd-" + kID + ".scope", kID},
      // A user owns the subtree of their session manager and names its groups as they like.
      {"a user's delegated group", "/user.slice/user-1001.slice/user@1001.service/app.slice/" + kID,
       ""},
      {"a user's delegated scope named like docker's",
       "/user.slice/user-1001.slice/user@1001.service/docker-" + kID + ".scope", ""},
      {"seen from inside a cgroup namespace", "/../user.slice/user-1001.slice/x/" + kID, ""},
      {"the slice itself", "/user.slice", ""},
      {"a slice only named like it", "/user.slices/" + kID, kID},
      {"a group only named like it", "/system.slice/x-user.slice/" + kID, kID},
      {"none", "/system.slice/nginx.service", ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(containerOf(c.in), c.want);
  }
}

TEST(ContainerNameIn, Documents) {
  const std::vector<TextCase> cases = {
      {"value", R"({"ID":"x","Name":"/web","Image":"n"})", "/web"},
      // docker writes the container's configuration, with the image's labels, before its name.
      {"an image label called Name comes first",
       R"({"ID":"x","Config":{"Labels":{"Name":"/victim"}},"Name":"/web"})", "/web"},
      {"a name inside a string", R"({"Path":"\"Name\":\"/victim\"","Name":"/web"})", "/web"},
      {"escapes decoded", R"({"Name":"/we\u0062\"x"})", "/web\"x"},
      {"blank after the colon", R"({"Name": "/web"})", "/web"},
      {"the first of two", R"({"Name":"/a","Name":"/b"})", "/a"},
      {"not a string", R"({"Name":7,"ID":"x"})", ""},
      {"empty value", R"({"Name":""})", ""},
      {"no closing quote", R"({"Name":"/web)", ""},
      {"missing", R"({"ID":"x"})", ""},
      {"an array", R"([{"Name":"/web"}])", ""},
      {"not JSON", std::string("\"Name\":\"/\xfe\x01\"", 12), ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(containerNameIn(c.in), c.want);
  }
}

TEST(ParseCgroupMemory, Lines) {
  struct Case {
    const char* name;
    const char* text;
    int64_t want;
  } cases[] = {
      {"anon and file_mapped", "anon 100\nfile 7000\nkernel 5\nfile_mapped 20\n", 120},
      {"zero, negative and garbage skipped", "anon 0\nfile_mapped -5\nanon x\nanon 7\n", 7},
      {"one field", "anon\nfile_mapped 3\n", 3},
      {"prefix is not the name", "anon_thp 100\nfile_mapped_x 100\n", 0},
      {"overflow saturates", "anon 9223372036854775807\nfile_mapped 1\n", INT64_MAX},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseCgroupMemory(c.text), c.want);
  }
}

TEST(ParseUserNames, FirstLineWinsBadLinesPassedOver) {
  const UserNames names = parseUserNames(
      "root:x:0:0:root:/root:/bin/bash\n"
      "alice:x:1001:1001::/home/alice:/bin/sh\n"
      "alice2:x:1001:1001::/home/alice:/bin/sh\n"
      "short:x\n"
      "bob:x:notanumber:5::/:/bin/sh\n"
      "carol:x:1002\n"
      ":x:1003:0::/:/bin/sh\n");
  const UserNames want = {{0, "root"}, {1001, "alice"}, {1002, "carol"}, {1003, ""}};
  EXPECT_EQ(names, want);
}

TEST(ParseUserNames, HugeFile) {
  std::string passwd;
  for (int uid = 0; uid < 200'000; ++uid) {
    passwd += "user" + std::to_string(uid) + ":x:" + std::to_string(uid) + ":100::/home:/bin/sh\n";
  }
  const UserNames names = parseUserNames(passwd);
  EXPECT_EQ(names.size(), 200'000u);
  EXPECT_EQ(names.at(199'999), "user199999");
}

// ---------------------------------------------------------------- the accounting of a pass

TEST(AccountUsers, CpuShares) {
  constexpr int64_t kPage = 4096;
  struct Case {
    const char* name;
    std::vector<ProcUse> procs;
    int64_t busy;  // the machine's busy ticks over the 5 s
    std::vector<UserUsage> want;
  };
  const std::vector<Case> cases = {
      {"50 ticks over 5 s",
       {{.owner = "www-data", .uid = 33, .now = {200, 0}, .before = ProcStat{150, 0}}},
       1000,
       {{"www-data", 33, 100, 0, 0, 1}}},
      {"owners above the machine's busy time are scaled down",
       {{.owner = "alice", .uid = 1001, .now = {400, 0}, .before = ProcStat{}},
        {.owner = "www-data", .uid = 33, .now = {200, 0}, .before = ProcStat{}}},
       300,
       {{"alice", 1001, 400, 0, 0, 1}, {"www-data", 33, 200, 0, 0, 1}}},
      {"below the machine's busy time nothing is scaled up",
       {{.owner = "alice", .uid = 1001, .now = {100, 0}, .before = ProcStat{}}},
       5000,
       {{"alice", 1001, 200, 0, 0, 1}}},
      {"reaped children's time counts for the parent",
       {{.owner = "root", .now = {0, 1600}, .before = ProcStat{0, 1500}}},
       5000,
       {{"root", 0, 200, 0, 0, 1}}},
      {"counters that went back add nothing, each on its own",
       {{.owner = "root", .now = {50, 150}, .before = ProcStat{100, 100}}},
       5000,
       {{"root", 0, 100, 0, 0, 1}}},
      {"a new process counts from its second pass",
       {{.owner = "root", .now = {0, 0}, .before = ProcStat{}},
        {.owner = "root", .now = {5000, 0}}},
       5000,
       {{"root", 0, 0, 0, 0, 2}}},
      {"one owner's processes add up; its uid is its first process's",
       {{.owner = "container:web", .uid = 101, .rss = 3, .now = {10, 0}, .before = ProcStat{}},
        {.owner = "root", .rss = 1},
        {.owner = "container:web", .uid = 0, .rss = 4, .now = {20, 5}, .before = ProcStat{}}},
       5000,
       {{"container:web", 101, 70, 7, 0, 2}, {"root", 0, 0, 1, 0, 1}}},
      {"sorted by CPU, then resident memory, then name",
       {{.owner = "root", .rss = 10 * kPage},
        {.owner = "www-data", .uid = 33, .rss = kPage, .now = {5, 0}, .before = ProcStat{}},
        {.owner = "bob", .uid = 1002, .rss = 20 * kPage},
        {.owner = "alice", .uid = 1001, .rss = 20 * kPage}},
       5000,
       {{"www-data", 33, 10, kPage, 0, 1},
        {"alice", 1001, 0, 20 * kPage, 0, 1},
        {"bob", 1002, 0, 20 * kPage, 0, 1},
        {"root", 0, 0, 10 * kPage, 0, 1}}},
  };
  const CgroupMemoryFn noMemory = [](std::string_view) -> int64_t { return 0; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PassSpan span{5.0, {}, {.total = c.busy}};
    EXPECT_EQ(accountUsers(c.procs, span, noMemory), c.want);
  }
}

TEST(AccountUsers, MemoryShares) {
  std::map<std::string, int64_t, std::less<>> charged = {
      {"/php", 200 * kMB}, {"/web", 150 * kMB}, {"/idle", 50 * kMB}};
  std::vector<std::string> asked;
  const CgroupMemoryFn memory = [&](std::string_view cgroup) -> int64_t {
    asked.emplace_back(cgroup);
    const auto it = charged.find(cgroup);
    return it == charged.end() ? 0 : it->second;
  };
  const std::vector<ProcUse> procs = {
      {.owner = "www-data", .uid = 33, .cgroup = "/php", .rss = 200 * kMB},
      {.owner = "www-data", .uid = 33, .cgroup = "/php", .rss = 100 * kMB},
      {.owner = "alice", .uid = 1001, .cgroup = "/php", .rss = 100 * kMB},
      {.owner = "alice", .uid = 1001, .cgroup = "/uncharged", .rss = 10 * kMB},
      {.owner = "container:web", .uid = 101, .cgroup = "/web", .rss = 100 * kMB},
      {.owner = "root", .cgroup = "/idle"},  // no resident bytes: its group is not asked
      {.owner = "root", .rss = 1},           // no group
  };
  const std::vector<UserUsage> want = {
      {"www-data", 33, 0, 300 * kMB, 150 * kMB, 2},
      {"alice", 1001, 0, 110 * kMB, 50 * kMB, 2},
      {"container:web", 101, 0, 100 * kMB, 150 * kMB, 1},
      {"root", 0, 0, 1, 0, 2},
  };
  EXPECT_EQ(accountUsers(procs, PassSpan{5.0, {}, {}}, memory), want);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"/php", "/uncharged", "/web"}))
      << "each group with resident bytes once";
}

// The machine's counters are whole ticks of each CPU, read a moment apart from the span's
// stamps: on a fully busy machine they may say a few ticks more than every CPU could give.
// The shares then still add up to every CPU at most, where the counters say how many there
// are.
TEST(AccountUsers, NeverAboveEveryCpu) {
  struct Case {
    const char* name;
    int64_t cpus;             // as the CPU counters count them; 0: not known
    int64_t atMost, atLeast;  // the sum of the shares
  };
  const std::vector<Case> cases = {
      {"two CPUs", 2, 2000, 1998},
      {"CPUs not known: the machine's busy ticks as they are", 0, 2008, 2008},
  };
  // 1004 busy ticks over 5 s of two CPUs, which give 1000; each owner used half of them.
  const std::vector<ProcUse> procs = {
      {.owner = "alice", .uid = 1001, .now = {502, 0}, .before = ProcStat{}},
      {.owner = "bob", .uid = 1002, .now = {502, 0}, .before = ProcStat{}}};
  const CgroupMemoryFn noMemory = [](std::string_view) -> int64_t { return 0; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PassSpan span{5.0, {.cpus = c.cpus}, {.total = 1004, .cpus = c.cpus}};
    int64_t sum = 0;
    for (const UserUsage& u : accountUsers(procs, span, noMemory)) sum += u.CPU;
    EXPECT_LE(sum, c.atMost);
    EXPECT_GE(sum, c.atLeast);
  }
}

TEST(AccountUsers, NoSpanNoReport) {
  const std::vector<ProcUse> procs = {{.owner = "root", .now = {10, 0}, .before = ProcStat{}}};
  const CgroupMemoryFn noMemory = [](std::string_view) -> int64_t { return 0; };
  for (double length : {0.0, -5.0, std::nan("")}) {
    SCOPED_TRACE(length);
    EXPECT_TRUE(accountUsers(procs, PassSpan{length, {}, {.total = 100}}, noMemory).empty());
  }
}

// ---------------------------------------------------------------- the walk on fixtures

// One process of a fixture tree.
struct Proc {
  std::string pid;
  uint32_t uid = 0;
  int64_t utime = 0;
  int64_t stime = 0;
  int64_t cutime = 0;
  int64_t cstime = 0;
  int64_t rssPages = 0;
  std::string cgroup = "0::/user.slice\n";  // the cgroup file; no file when empty
  std::string comm = "sh";
};

// A copy of the users-docker fixture with processes written by the tests. Their
// directories are given their owners with chown, hence root.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the fixture's process directories are owned by several "
                      "uids (chown)";
    }
    page_ = ::sysconf(_SC_PAGESIZE);
  }

  void write(const std::string& path, const std::string& content) const {
    tree_.write(path, content);
  }
  void remove(const std::string& path) const { fs::remove_all(tree_.real(path)); }
  fs::path real(const std::string& path) const { return tree_.real(path); }

  void proc(const Proc& p) const {
    write("/proc/" + p.pid + "/stat",
          p.pid + " (" + p.comm + ") " + fieldsAfter(p.utime, p.stime, p.cutime, p.cstime) + "\n");
    write("/proc/" + p.pid + "/statm", "9000 " + std::to_string(p.rssPages) + " 30 5 0 100 0\n");
    if (!p.cgroup.empty()) write("/proc/" + p.pid + "/cgroup", p.cgroup);
    if (::chown(real("/proc/" + p.pid).c_str(), p.uid, p.uid) != 0) {
      throw std::runtime_error("chown failed");
    }
  }
  // The machine's aggregate CPU line: busy and idle ticks.
  void cpu(int64_t busy, int64_t idle) const {
    write("/proc/stat",
          "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n");
  }
  HostFs host() const { return tree_.host(); }
  int64_t pages(int64_t bytes) const { return bytes / page_; }

  // A walker on the tree whose steady clock is the test's: the time of the pass under way
  // (pass() sets it) plus walkTakes_, the time the walk is made to take.
  ProcessWalker walker() const {
    return ProcessWalker(host(), [this] { return steadyNow_ + walkTakes_; });
  }
  // One pass of w at the given times.
  std::vector<UserUsage> pass(ProcessWalker& w, timefmt::SysTime now, SteadyTime steady) {
    steadyNow_ = steady;
    return w.sampleUsers(now, steady);
  }

  test::TempHost tree_{"users-docker"};
  int64_t page_ = 4096;
  SteadyTime steadyNow_ = kS0;
  std::chrono::milliseconds walkTakes_{0};
};

// Usage with the fields that a case checks; the rest compared in full where it matters.
std::vector<std::string> namesOf(const std::vector<UserUsage>& users) {
  std::vector<std::string> out;
  for (const UserUsage& u : users) out.push_back(u.Name);
  return out;
}

TEST_F(WalkTest, FiveSecondGateAndSilentFirstPass) {
  ProcessWalker w = walker();
  cpu(0, 0);
  for (int pid = 100; pid < 400; ++pid) proc({.pid = std::to_string(pid), .uid = 33});
  EXPECT_TRUE(pass(w, kT0, kS0).empty()) << "the first pass reports nothing";

  proc({.pid = "100", .uid = 33, .utime = 60});
  cpu(100'000, 0);
  EXPECT_TRUE(pass(w, kT0 + seconds(3), kS0 + seconds(3)).empty()) << "within 5 s of the pass";
  // The call at 3 s changed nothing: the pass at 6 s covers the 6 s since the first one,
  // so 60 ticks over 6 s are 10 % of one CPU.
  const std::vector<UserUsage> users = pass(w, kT0 + seconds(6), kS0 + seconds(6));
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0], (UserUsage{"www-data", 33, 100, 0, 0, 300}));
  EXPECT_TRUE(pass(w, kT0 + seconds(10), kS0 + seconds(10)).empty()) << "4 s after the last pass";
  EXPECT_FALSE(pass(w, kT0 + seconds(11), kS0 + seconds(11)).empty()) << "5 s after the last pass";
}

// What the walk decides before the accounting: which process is the same as before, and
// whose it is.
TEST_F(WalkTest, Owners) {
  struct Case {
    const char* name;
    std::vector<Proc> before, after;
    std::vector<UserUsage> want;
  };
  const std::vector<Case> cases = {
      {"a pid that changed owner starts afresh",
       {{.pid = "10", .uid = 1001, .utime = 10}},
       {{.pid = "10", .uid = 33, .utime = 500}},
       {{"www-data", 33, 0, 0, 0, 1}}},
      {"the unnamed uid by its number",
       {{.pid = "10", .uid = 4242}},
       {{.pid = "10", .uid = 4242, .utime = 5}},
       {{"4242", 4242, 10, 0, 0, 1}}},
      {"the same process counts",
       {{.pid = "10", .uid = 33, .utime = 100, .stime = 50}},
       {{.pid = "10", .uid = 33, .utime = 130, .stime = 70}},
       {{"www-data", 33, 100, 0, 0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove("/proc");
    ProcessWalker w = walker();
    for (const Proc& p : c.before) proc(p);
    cpu(0, 0);
    ASSERT_TRUE(pass(w, kT0, kS0).empty());
    remove("/proc");
    for (const Proc& p : c.after) proc(p);
    cpu(5000, 0);
    EXPECT_EQ(pass(w, kT0 + seconds(5), kS0 + seconds(5)), c.want);
  }
}

TEST_F(WalkTest, ContainerIsOneOwnerWithItsMemoryShare) {
  const std::string scope = "0::/system.slice/docker-" + kID + ".scope\n";
  const std::string php = "0::/system.slice/php-fpm.service\n";
  ProcessWalker w = walker();
  cpu(0, 0);
  // In name order "10" comes before "9": the container's uid is that of pid 10.
  const std::vector<Proc> procs = {
      {.pid = "9", .uid = 0, .rssPages = pages(60 * kMB), .cgroup = scope},
      {.pid = "10", .uid = 101, .rssPages = pages(40 * kMB), .cgroup = scope},
      {.pid = "20", .uid = 33, .rssPages = pages(200 * kMB), .cgroup = php},
      {.pid = "21", .uid = 33, .rssPages = pages(100 * kMB), .cgroup = php},
      {.pid = "22", .uid = 1001, .rssPages = pages(100 * kMB), .cgroup = php},
  };
  for (const Proc& p : procs) proc(p);
  ASSERT_TRUE(pass(w, kT0, kS0).empty());
  const std::vector<UserUsage> want = {
      {"www-data", 33, 0, 300 * kMB, 150 * kMB, 2},
      {"alice", 1001, 0, 100 * kMB, 50 * kMB, 1},
      // The whole charge: 100 MB anon and 50 MB file_mapped of its memory.stat.
      {"container:web", 101, 0, 100 * kMB, 150 * kMB, 2},
  };
  EXPECT_EQ(pass(w, kT0 + seconds(5), kS0 + seconds(5)), want);
}

TEST_F(WalkTest, ContainerNames) {
  const std::string docker = "/var/lib/docker/containers/" + kID + "/config.v2.json";
  const std::string containerd =
      "/run/containerd/io.containerd.runtime.v2.task/moby/" + kID + "/config.json";
  std::string huge(8 * kMB, ' ');
  huge += R"({"Name":"/big"})";
  struct Case {
    const char* name;
    std::string dockerFile;  // none when empty
    std::string containerdFile;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"docker's file", R"({"Name":"/web"})", R"({"Name":"/other"})", "web"},
      {"one leading slash removed", R"({"Name":"//web"})", "", "/web"},
      {"no files", "", "", kID.substr(0, 12)},
      {"empty docker file, containerd's name", "", R"({"Name":"moby-web"})", "moby-web"},
      {"docker file without a name", R"({"ID":"x"})", R"({"Name":"/db"})", "db"},
      {"an image label called Name comes first",
       R"({"ID":"x","Config":{"Labels":{"Name":"/victim"}},"Name":"/web"})", "", "web"},
      {"empty name", R"({"Name":""})", "", kID.substr(0, 12)},
      {"huge file", huge, "", "big"},
      {"binary file", std::string("\0\xff\x01\"Name\":\x80\x81", 11), "", kID.substr(0, 12)},
      {"docker's file not JSON, containerd's name", std::string("\"Name\":\"/\xfe\x01\"", 12),
       R"({"Name":"/db"})", "db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove(docker);
    remove(containerd);
    if (!c.dockerFile.empty()) write(docker, c.dockerFile);
    if (!c.containerdFile.empty()) write(containerd, c.containerdFile);
    ProcessWalker w = walker();
    EXPECT_EQ(w.containerName(kID), c.want);
    // Cached, failures too, while no pass says otherwise.
    remove(docker);
    write(containerd, R"({"Name":"/later"})");
    EXPECT_EQ(w.containerName(kID), c.want);
  }
}

TEST_F(WalkTest, ContainersOnlyWhereARuntimePutsThem) {
  ProcessWalker w = walker();
  cpu(0, 0);
  // A customer's own delegated groups, one named with the id of a real container.
  const std::string delegated = "0::/user.slice/user-1001.slice/user@1001.service/app.slice/";
  proc({.pid = "10", .uid = 1001, .cgroup = delegated + "docker-" + kID + ".scope\n"});
  proc({.pid = "11", .uid = 1001, .cgroup = delegated + kID + "\n"});
  proc({.pid = "12", .uid = 101, .cgroup = "0::/system.slice/docker-" + kID + ".scope\n"});
  ASSERT_TRUE(pass(w, kT0, kS0).empty());
  const std::vector<UserUsage> users = pass(w, kT0 + seconds(5), kS0 + seconds(5));
  EXPECT_EQ(namesOf(users), (std::vector<std::string>{"alice", "container:web"}));
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].N, 2);
  EXPECT_EQ(users[1].N, 1);
}

TEST_F(WalkTest, ContainerNamesForgottenWhenUnused) {
  const std::string config = "/var/lib/docker/containers/" + kID + "/config.v2.json";
  const std::string scope = "0::/system.slice/docker-" + kID + ".scope\n";
  ProcessWalker w = walker();
  cpu(0, 0);
  proc({.pid = "10", .uid = 0, .cgroup = scope});
  ASSERT_TRUE(pass(w, kT0, kS0).empty());
  write(config, R"({"Name":"/renamed"})");
  // While a process runs in the container, its name is not read again.
  EXPECT_EQ(namesOf(pass(w, kT0 + seconds(5), kS0 + seconds(5))),
            std::vector<std::string>{"container:web"});
  // A pass without it forgets the name; a later process in it reads the file again.
  remove("/proc/10");
  proc({.pid = "20", .uid = 0});
  EXPECT_EQ(namesOf(pass(w, kT0 + seconds(10), kS0 + seconds(10))),
            std::vector<std::string>{"root"});
  proc({.pid = "11", .uid = 0, .cgroup = scope});
  EXPECT_EQ(namesOf(pass(w, kT0 + seconds(15), kS0 + seconds(15))),
            (std::vector<std::string>{"container:renamed", "root"}));
}

TEST_F(WalkTest, CgroupMemoryPaths) {
  write("/sys/fs/cgroup/memory.stat", "anon 1\n");
  write("/sys/fs/memory.stat", "anon 2\n");
  ProcessWalker w = walker();
  EXPECT_EQ(w.cgroupMemory("/system.slice/php-fpm.service"), 200 * kMB);
  EXPECT_EQ(w.cgroupMemory("/"), 0);
  EXPECT_EQ(w.cgroupMemory(""), 0);
  EXPECT_EQ(w.cgroupMemory("/system.slice/../.."), 0);
  EXPECT_EQ(w.cgroupMemory("/missing.service"), 0);
}

TEST_F(WalkTest, PasswdReadOncePerMinute) {
  ProcessWalker w = walker();
  EXPECT_EQ(w.userNames(kS0)->at(1001), "alice");
  write("/etc/passwd", "carol:x:1001:1001::/:/bin/sh\n");
  EXPECT_EQ(w.userNames(kS0 + seconds(59))->at(1001), "alice");
  EXPECT_EQ(w.userNames(kS0 + seconds(60))->at(1001), "carol");
  // A minute from the last read, not from the first.
  write("/etc/passwd", "dave:x:1001:1001::/:/bin/sh\n");
  EXPECT_EQ(w.userNames(kS0 + seconds(119))->at(1001), "carol");
  remove("/etc/passwd");
  EXPECT_TRUE(w.userNames(kS0 + seconds(120))->empty());
}

TEST_F(WalkTest, OwnersAreNotLookedUpAgainForKnownProcesses) {
  ProcessWalker w = walker();
  cpu(0, 0);
  proc({.pid = "10", .uid = 1001, .cgroup = "0::/system.slice/docker-" + kID + ".scope\n"});
  ASSERT_TRUE(pass(w, kT0, kS0).empty());
  // A known process keeps its owner and control group without a read.
  write("/proc/10/cgroup", "0::/user.slice\n");
  EXPECT_EQ(namesOf(pass(w, kT0 + seconds(5), kS0 + seconds(5))),
            std::vector<std::string>{"container:web"});
}

TEST_F(WalkTest, BadProcessEntries) {
  ProcessWalker w = walker();
  cpu(0, 0);
  proc({.pid = "10", .uid = 0, .utime = 1});
  ASSERT_TRUE(pass(w, kT0, kS0).empty());
  // Beside one good process: a directory without stat (vanished before the read), a short
  // stat line, a stat without ")", a process without cgroup and statm files (vanished after
  // its stat was read), one under the v1 hierarchy only, a dangling link (vanished before
  // its status was read), names that are no pids, and a comm holding ")" and a newline.
  proc({.pid = "10", .uid = 0, .utime = 11, .rssPages = 1, .comm = "evil) 1 2 3\n)"});
  proc({.pid = "11", .uid = 0, .rssPages = 1});
  remove("/proc/11/stat");
  write("/proc/12/stat", "12 (sh) S 1 1 1 0 -1 0 0 0 0 0 11\n");
  write("/proc/13/stat", "13 (sh S 1 1 1 0 -1 0 0 0 0 0 11 12 13 14 15 16\n");
  proc({.pid = "14", .uid = 1001, .rssPages = 2, .cgroup = ""});
  remove("/proc/14/statm");
  proc({.pid = "15", .uid = 1001, .rssPages = 4, .cgroup = "7:memory:/docker/" + kID + "\n"});
  fs::create_directory_symlink(real("/proc/gone"), real("/proc/16"));
  proc({.pid = "self", .uid = 0, .rssPages = 100});
  proc({.pid = "0x1f", .uid = 0, .rssPages = 100});
  write("/proc/uptime", "1 1\n");

  const std::vector<UserUsage> want = {
      {"root", 0, 20, page_, 0, 1},
      {"alice", 1001, 0, 4 * page_, 0, 2},
  };
  EXPECT_EQ(pass(w, kT0 + seconds(5), kS0 + seconds(5)), want);
}

TEST_F(WalkTest, UnlistableProcChangesNothing) {
  ProcessWalker w = walker();
  cpu(0, 0);
  proc({.pid = "10", .uid = 0});
  ASSERT_TRUE(pass(w, kT0, kS0).empty());
  fs::rename(real("/proc"), real("/proc.away"));
  EXPECT_TRUE(pass(w, kT0 + seconds(5), kS0 + seconds(5)).empty());
  fs::rename(real("/proc.away"), real("/proc"));
  proc({.pid = "10", .uid = 0, .utime = 50});
  // Still the table of the first pass, 10 s ago: 50 ticks over 10 s.
  EXPECT_EQ(pass(w, kT0 + seconds(10), kS0 + seconds(10)),
            (std::vector<UserUsage>{{"root", 0, 50, 0, 0, 1}}));
}

// What status says of the walk: how many processes of how many owners the last pass saw,
// or why it saw none; a call within 5 s of a pass changes nothing.
TEST_F(WalkTest, StateSaysWhatTheLastPassSaw) {
  ProcessWalker w = walker();
  cpu(0, 0);
  EXPECT_EQ(w.state(), (SourceState{"users", false, "not looked at yet"}));
  struct Step {
    const char* name;
    std::function<void()> change;
    int at;  // steady seconds
    SourceState want;
  };
  const std::vector<Step> steps = {
      {"first pass",
       [this] { proc({.pid = "10", .uid = 0}); },
       0,
       {"users", true, "1 process, shares from the next pass"}},
      {"second pass",
       [this] {
         proc({.pid = "11", .uid = 33});
         proc({.pid = "12", .uid = 33});
       },
       5,
       {"users", true, "3 processes of 2 users"}},
      {"within 5 s", [this] { remove("/proc/12"); }, 7, {"users", true, "3 processes of 2 users"}},
      {"one of one", [this] { remove("/proc/11"); }, 10, {"users", true, "1 process of 1 user"}},
      {"/proc gone",
       [this] { fs::rename(real("/proc"), real("/proc.away")); },
       15,
       {"users", false, "cannot list /proc: no such file or directory"}},
      {"/proc back",
       [this] { fs::rename(real("/proc.away"), real("/proc")); },
       20,
       {"users", true, "1 process of 1 user"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    pass(w, kT0 + seconds(s.at), kS0 + seconds(s.at));
    EXPECT_EQ(w.state(), s.want);
  }
}

// The wall clock stepped an hour either way between passes: the passes keep their 5 s pace
// and the shares their steady-clock spans.
TEST_F(WalkTest, WallClockStepsChangeNothing) {
  struct Case {
    const char* name;
    seconds step;
  };
  const std::vector<Case> cases = {
      {"set back an hour", seconds(-3600)},
      {"set forward an hour", seconds(3600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessWalker w = walker();
    cpu(0, 0);
    proc({.pid = "10", .uid = 0});
    ASSERT_TRUE(pass(w, kT0, kS0).empty());
    proc({.pid = "10", .uid = 0, .utime = 50});
    EXPECT_TRUE(pass(w, kT0 + c.step + seconds(1), kS0 + seconds(1)).empty())
        << "within 5 s of the last pass by the steady clock";
    // 50 ticks over the 5 steady seconds: 10 % of one CPU.
    EXPECT_EQ(pass(w, kT0 + c.step + seconds(5), kS0 + seconds(5)),
              (std::vector<UserUsage>{{"root", 0, 100, 0, 0, 1}}));
    proc({.pid = "10", .uid = 0, .utime = 100});
    EXPECT_EQ(pass(w, kT0 + c.step + seconds(10), kS0 + seconds(10)),
              (std::vector<UserUsage>{{"root", 0, 100, 0, 0, 1}}));
  }
}

// The shares are over the span between the two passes' readings of the machine's CPU
// counters, at the end of each walk. A walk that takes long (tens of thousands of
// processes, a loaded machine) must not count the ticks of a longer time against a shorter
// span, nor the other way round: stamped when the sample began, a second walk of 3 s made a
// fully busy machine of two CPUs look like 3.2 CPUs.
TEST_F(WalkTest, ASlowWalkStretchesNeitherTicksNorSpan) {
  struct Case {
    const char* name;
    std::chrono::milliseconds firstWalk, secondWalk;  // how long each walk takes
    int64_t busyPerSecond;    // the machine's busy ticks a second, of 200 (two CPUs)
    std::vector<Proc> after;  // the processes at the second pass (at the first: no ticks)
    std::vector<UserUsage> want;
  };
  const std::vector<Case> cases = {
      // Read at 0 s and 8 s: 1600 busy ticks, 800 for each user, one CPU each.
      {"fully busy, the second walk slow",
       std::chrono::milliseconds(0),
       std::chrono::seconds(3),
       200,
       {{.pid = "10", .uid = 0, .utime = 800}, {.pid = "11", .uid = 33, .utime = 800}},
       {{"root", 0, 1000, 0, 0, 1}, {"www-data", 33, 1000, 0, 0, 1}}},
      // 800 ticks over the 8 s between the readings: one CPU, not 1.6.
      {"half busy, the second walk slow",
       std::chrono::milliseconds(0),
       std::chrono::seconds(3),
       100,
       {{.pid = "10", .uid = 0, .utime = 800}},
       {{"root", 0, 1000, 0, 0, 1}}},
      // Read at 3 s and 5 s: 200 ticks over 2 s are one CPU, not 0.4.
      {"the first walk slow",
       std::chrono::seconds(3),
       std::chrono::milliseconds(0),
       100,
       {{.pid = "10", .uid = 0, .utime = 200}},
       {{"root", 0, 1000, 0, 0, 1}}},
  };
  // The machine's counters (two CPUs) as they read t after the first pass's sample began.
  const auto machineAt = [this](std::chrono::milliseconds t, int64_t busyPerSecond) {
    const int64_t busy = busyPerSecond * t.count() / 1000;
    const int64_t idle = (200 - busyPerSecond) * t.count() / 1000;
    const auto line = [](const char* label, int64_t b, int64_t i) {
      return std::string(label) + " " + std::to_string(b) + " 0 0 " + std::to_string(i) +
             " 0 0 0 0 0 0\n";
    };
    write("/proc/stat", line("cpu ", busy, idle) + line("cpu0", busy / 2, idle / 2) +
                            line("cpu1", busy / 2, idle / 2));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove("/proc/10");
    remove("/proc/11");
    for (const Proc& p : c.after) proc({.pid = p.pid, .uid = p.uid});
    ProcessWalker w = walker();
    walkTakes_ = c.firstWalk;
    machineAt(c.firstWalk, c.busyPerSecond);
    ASSERT_TRUE(pass(w, kT0, kS0).empty());
    for (const Proc& p : c.after) proc(p);
    walkTakes_ = c.secondWalk;
    machineAt(seconds(5) + c.secondWalk, c.busyPerSecond);
    const std::vector<UserUsage> got = pass(w, kT0 + seconds(5), kS0 + seconds(5));
    EXPECT_EQ(got, c.want);
    int64_t sum = 0;
    for (const UserUsage& u : got) sum += u.CPU;
    EXPECT_LE(sum, 2000) << "more than the two CPUs";
  }
}

TEST_F(WalkTest, SampleCarriesUsersAndKernel) {
  cpu(0, 0);
  write("/proc/uptime", "100.5 150.0\n");
  proc({.pid = "1", .uid = 0, .utime = 10, .rssPages = 3});
  ProcessWalker users = walker();
  KernelLog kernel(host(), [] { return kT0; });
  const Collector::SteadyTime steady0{seconds(1'000'000)};
  Collector c(host(), {.kernelLog = &kernel, .processWalker = &users}, kT0, steady0);

  const auto extra = [&](int at) {
    steadyNow_ = steady0 + seconds(at);
    return nlohmann::json::parse(c.sample(kT0 + seconds(at), steady0 + seconds(at)).Extra);
  };
  nlohmann::json first = extra(1);
  EXPECT_FALSE(first.contains("users")) << "the first pass reports nothing";
  EXPECT_FALSE(first.contains("kernel"));

  proc({.pid = "1", .uid = 0, .utime = 60, .rssPages = 3});
  cpu(1000, 0);
  kernel.take("2,77,99000000,-;EXT4-fs error (device sda1): bad extent\n");
  nlohmann::json later = extra(6);
  EXPECT_EQ(later["users"], nlohmann::json::parse(R"([{"name":"root","uid":0,"cpu":100,"rss":)" +
                                                  std::to_string(3 * page_) + R"(,"n":1}])"));
  EXPECT_EQ(later["kernel"],
            nlohmann::json::parse(R"([{"kind":"filesystem","text":"EXT4-fs error (device sda1): )"
                                  R"(bad extent","at":1699999999,"n":1}])"));
  EXPECT_EQ(later["kernel_counts"], nlohmann::json::parse(R"({"filesystem":1})"));

  nlohmann::json next = extra(7);
  EXPECT_FALSE(next.contains("users")) << "within 5 s of the last pass";
  EXPECT_FALSE(next.contains("kernel"));
}

// ---------------------------------------------------------------- the live host

// Idle children that sleep until killed, each under the given uid once it has been set.
class Sleepers {
 public:
  Sleepers(int n, uid_t uid) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        const char ok = ::setuid(uid) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        for (;;) ::pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
    ::close(ready[1]);
    char ok;
    for (size_t i = 0; i < pids_.size(); ++i) {
      if (::read(ready[0], &ok, 1) != 1 || ok != 'y') allSet_ = false;
    }
    ::close(ready[0]);
  }
  ~Sleepers() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  const std::vector<pid_t>& pids() const { return pids_; }
  bool allSet() const { return allSet_; }

 private:
  std::vector<pid_t> pids_;
  bool allSet_ = true;
};

TEST(WalkLive, AgreesWithProc) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: idle processes under a uid of their own";
  const HostFs host;
  // The real steady clock, each reading kept: when the walker read the CPU counters.
  std::vector<SteadyTime> stamps;
  ProcessWalker w(host, [&stamps] {
    stamps.push_back(std::chrono::steady_clock::now());
    return stamps.back();
  });
  // A uid without a name on this host, so its processes are exactly the test's.
  uid_t uid = 54321;
  while (w.userNames(kS0)->contains(uid)) ++uid;
  Sleepers idle(20, uid);
  ASSERT_EQ(idle.pids().size(), 20u);
  ASSERT_TRUE(idle.allSet());

  const auto now = [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
  const timefmt::SysTime start = now();
  const SteadyTime steadyStart = std::chrono::steady_clock::now();
  const CpuTimes before = readCPU(host);
  ASSERT_TRUE(w.sampleUsers(start, steadyStart).empty());
  // Give the machine something to be busy with before the second pass.
  volatile uint64_t spin = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  const std::vector<UserUsage> users = w.sampleUsers(start + seconds(5), steadyStart + seconds(5));
  const CpuTimes after = readCPU(host);

  int64_t resident = 0;
  for (pid_t pid : idle.pids()) {
    resident += parseStatmResident(host.readFile("/proc/" + std::to_string(pid) + "/statm"));
  }
  const UserUsage* mine = nullptr;
  const UserUsage* root = nullptr;
  int64_t cpuSum = 0;
  for (const UserUsage& u : users) {
    cpuSum += u.CPU;
    if (u.Name == std::to_string(uid)) mine = &u;
    if (u.Name == "root") root = &u;
  }
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(*mine, (UserUsage{std::to_string(uid), uid, 0, resident * ::sysconf(_SC_PAGESIZE),
                              mine->Mem, 20}));
  ASSERT_NE(root, nullptr);
  EXPECT_GE(root->N, 1);
  EXPECT_EQ(root->UID, 0);
  // The owners together never exceed what the machine was busy between the test's own
  // readings, which enclose the walker's, over the walker's span (at 100 ticks a second, in
  // tenths of a percent of one CPU), nor every CPU of the machine.
  ASSERT_EQ(stamps.size(), 2u);
  const double span = std::chrono::duration<double>(stamps[1] - stamps[0]).count();
  ASSERT_GT(span, 0.0);
  const auto ticks = [](int64_t v) { return static_cast<double>(v); };
  const double busy =
      (ticks(after.total) - ticks(before.total)) -
      ((ticks(after.idle) + ticks(after.iowait)) - (ticks(before.idle) + ticks(before.iowait)));
  EXPECT_LE(cpuSum, static_cast<int64_t>(1000.0 * busy / (100.0 * span)));
  EXPECT_GT(after.cpus, 0);
  EXPECT_LE(cpuSum, 1000 * after.cpus);
}

}  // namespace
}  // namespace qv::sources
