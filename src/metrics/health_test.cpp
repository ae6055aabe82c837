/*
 * Feeds literal text to the parsers and fixture host trees to the readers, and compares the
 * results with exact values. The table tests name the current row with SCOPED_TRACE, so a failure
 * points at its text. Three trees recur: collector-busy gives readable values, collector-bare
 * gives empty results, and collector-garbage holds damaged text that must still give a defined
 * value. The expected numbers mirror the contents of those trees, so a change to a fixture needs
 * the matching change here.
 */
#include "metrics/health.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/hostfs.h"
#include "base/json.h"
#include "testing/temp_dir.h"

namespace qv::metrics {
namespace {

using test::fixture;

using protocol::Sockets;
// Where a 32-bit result saturates: a number too large for int32_t is expected as exactly
// 2147483647, neither wrapped nor set to 0.
constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
// The largest value a 64-bit field can carry. It must come through as an ordinary number, while a
// number beyond it does not parse.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The averages are times ten and truncated: 1.25 gives 12 and 0.50 gives 5. A "full" line is
// stored even when no "some" line is there, so that row expects 30 together with found false. An
// average that does not parse gives 0 but still counts as found.
TEST(ParsePSI, Lines) {
  struct C {
    const char* name;
    const char* text;
    Pressure want;
  };
  const std::vector<C> cases = {
      {"some and full",
       "some avg10=1.25 avg60=0.50 avg300=0.10 total=1\nfull avg10=0.50 avg60=0 total=0\n",
       {12, 5, true}},
      {"only a full line is not found", "full avg10=3.00 avg60=0.00 total=0\n", {0, 30, false}},
      {"later lines overwrite", "some avg10=1.00\nsome avg10=2.00\n", {20, 0, true}},
      {"a line of one field is skipped", "some\n", {0, 0, false}},
      {"an average that does not parse is 0", "some avg10=busy\n", {0, 0, true}},
      {"other first fields are ignored", "most avg10=9.00\nsome avg10=0.10\n", {1, 0, true}},
      {"empty", "", {0, 0, false}},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    Pressure p = parsePSI(c.text);
    // Pressure has no operator==, so a new member must be added to these comparisons by hand.
    EXPECT_EQ(p.some, c.want.some);
    EXPECT_EQ(p.full, c.want.full);
    EXPECT_EQ(p.found, c.want.found);
  }
}

// Each resource stands alone: cpu and memory are found in the same tree in which io is not.
TEST(ReadPSI, Fixture) {
  const HostFs host = fixture("collector-busy");
  Pressure cpu = readPSI(host, "cpu");
  EXPECT_TRUE(cpu.found);
  EXPECT_EQ(cpu.some, 12);
  EXPECT_EQ(cpu.full, 5);
  Pressure memory = readPSI(host, "memory");
  EXPECT_EQ(memory.some, 20);
  EXPECT_EQ(memory.full, 10);
  EXPECT_FALSE(readPSI(host, "io").found);
  EXPECT_FALSE(readPSI(fixture("collector-bare"), "cpu").found);
}

// The number is what follows the first "=": "a=b=1" tries to parse "b=1" and gives 0, while "=3"
// needs no name and gives 30. 1e400 is beyond a double and counts as no number, but 1e300 is a
// valid double and is clamped.
TEST(PermilleOf, Fields) {
  struct C {
    const char* field;
    int32_t want;
  };
  const std::vector<C> cases = {
      {"avg10=1.25", 12}, {"avg10=0.00", 0},   {"avg10=99.99", 999}, {"avg10=100.00", 1000},
      {"avg10", 0},       {"avg10=", 0},       {"avg10=x", 0},       {"=3", 30},
      {"a=b=1", 0},       {"avg10=-1.5", -15}, {"avg10=1e400", 0},   {"avg10=1e300", kMax32},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(permilleOf(c.field), c.want);
  }
}

// A later line replaces an earlier one even when its value does not parse, so 5 followed by "many"
// ends at 0.
TEST(ParseProcsState, Lines) {
  struct C {
    const char* name;
    const char* text;
    int32_t running, blocked;
  };
  const std::vector<C> cases = {
      {"both", "cpu  1 2 3\nprocs_running 3\nprocs_blocked 1\n", 3, 1},
      {"a third field disqualifies the line", "procs_running 3 4\nprocs_blocked 2\n", 0, 2},
      {"a value that does not parse is 0", "procs_running 5\nprocs_running many\n", 0, 0},
      {"missing", "cpu  1 2 3\n", 0, 0},
      {"beyond 32 bits", "procs_running 99999999999\n", kMax32, 0},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    TaskStates t = parseProcsState(c.text);
    EXPECT_EQ(t.running, c.running);
    EXPECT_EQ(t.blocked, c.blocked);
  }
  TaskStates fromFile = procsState(fixture("collector-busy"));
  EXPECT_EQ(fromFile.running, 3);
  EXPECT_EQ(fromFile.blocked, 1);
}

// With fewer than three fields the whole text is dropped, so "12 0" gives 0 and 0. With three, a
// field that does not parse costs only its own value: "x 0 5" keeps the maximum 5.
TEST(ParseFileNr, Lines) {
  struct C {
    const char* text;
    int64_t used, max;
  };
  const std::vector<C> cases = {
      {"1027\t0\t2465860\n", 1027, 2465860},
      {"1 0 9223372036854775807\n", 1, kMax},
      {"12 0\n", 0, 0},
      {"x 0 5\n", 0, 5},
      {"", 0, 0},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.text);
    FileHandles f = parseFileNr(c.text);
    EXPECT_EQ(f.used, c.used);
    EXPECT_EQ(f.max, c.max);
  }
  FileHandles fromFile = fileDescriptors(fixture("collector-busy"));
  EXPECT_EQ(fromFile.used, 1027);
  EXPECT_EQ(fromFile.max, 2465860);
}

// The numbers in Sockets stand in the order inuse, orphan, tw, alloc, mem. Only mem is scaled: 3
// pages × 4096 gives 12288 bytes.
TEST(ParseSockstat, Lines) {
  struct C {
    const char* name;
    const char* text;
    std::optional<Sockets> want;
  };
  const std::vector<C> cases = {
      {"the IPv4 line with 4096-byte pages",
       "sockets: used 16\nTCP: inuse 5 orphan 0 tw 2 alloc 7 mem 3\nUDP: inuse 0 mem 9\n",
       Sockets{5, 0, 2, 7, 12288}},
      {"the IPv6 line", "TCP6: inuse 2\nUDP6: inuse 0\n", Sockets{2, 0, 0, 0, 0}},
      {"a zero count is still found", "TCP6: inuse 0\n", Sockets{}},
      {"a short line does not count, a later complete one does", "TCP:\nTCP: inuse 4 orphan 1\n",
       Sockets{4, 1, 0, 0, 0}},
      {"only the first complete line", "TCP: inuse 1 tw 1\nTCP: inuse 9\n", Sockets{1, 0, 1, 0, 0}},
      {"a value that does not parse is skipped", "TCP: inuse x tw 3\n", Sockets{0, 0, 3, 0, 0}},
      {"a name without a value ends the walk", "TCP: inuse 4 orphan\n", Sockets{4, 0, 0, 0, 0}},
      {"unknown names are ignored", "TCP: inuse 1 frobs 9 alloc 2\n", Sockets{1, 0, 0, 2, 0}},
      {"memory whose bytes overflow is 0", "TCP: inuse 1 mem 9223372036854775807\n",
       Sockets{1, 0, 0, 0, 0}},
      {"counts beyond 32 bits are clamped", "TCP: inuse 99999999999\n",
       Sockets{kMax32, 0, 0, 0, 0}},
      {"no TCP line", "sockets: used 1\nUDP: inuse 3\n", std::nullopt},
      {"the label must match exactly", "TCPX: inuse 3\ntcp: inuse 3\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional is compared as a whole, which keeps a line of zero counts (Sockets{}) apart
    // from no line at all (nullopt). The fixed page size makes the rows independent of the
    // machine.
    EXPECT_EQ(parseSockstat(c.text, 4096), c.want);
  }
}

TEST(ReadSockstat, FixtureUsesThePageSize) {
  const HostFs host = fixture("collector-busy");
  // The expected memory uses the system's own page size: 3 pages are 12288 bytes on a machine with
  // 4 KiB pages and 196608 with 64 KiB pages.
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  EXPECT_EQ(readSockstat(host, "/proc/net/sockstat"), (Sockets{5, 0, 2, 7, 3 * page}));
  EXPECT_EQ(readSockstat(host, "/proc/net/sockstat6"), (Sockets{2, 0, 0, 0, 0}));
  EXPECT_EQ(readSockstat(fixture("collector-bare"), "/proc/net/sockstat6"), std::nullopt);
}

// A row may ask for names in another order than the header has them. The colon belongs to the
// prefix and is what keeps "TcpExt:" lines out of the "Tcp:" group.
TEST(Pairs, Groups) {
  // The values wanted from each case, in order; a name not found keeps its -7.
  using Values = std::vector<int64_t>;
  struct C {
    const char* name;
    const char* text;
    const char* prefix;
    std::vector<std::string_view> wanted;
    Values want;
  };
  const std::vector<C> cases = {
      {"header and values",
       "Ip: A B\nIp: 1 2\nTcp: RtoMin MaxConn RetransSegs\nTcp: 200 -1 45\n",
       "Tcp:",
       {"RetransSegs", "MaxConn", "RtoMin"},
       Values{45, -1, 200}},
      {"a name not in the header", "Tcp: A B\nTcp: 1 2\n", "Tcp:", {"C", "B"}, Values{-7, 2}},
      {"a header without values",
       "Tcp: RetransSegs ActiveOpens\nUdp: InDatagrams\nUdp: 1\n",
       "Tcp:",
       {"RetransSegs"},
       Values{-7}},
      {"a header on the last line", "Ip: 1\nTcp: RetransSegs", "Tcp:", {"RetransSegs"}, Values{-7}},
      {"the shorter line ends the walk",
       "Tcp: A B C\nTcp: 1 2\n",
       "Tcp:",
       {"A", "B", "C"},
       Values{1, 2, -7}},
      {"a value that does not parse is skipped",
       "Tcp: A B C\nTcp: 1 x 3\n",
       "Tcp:",
       {"B", "C"},
       Values{-7, 3}},
      {"a repeated name: the first that parses",
       "Tcp: A A A\nTcp: x 2 3\n",
       "Tcp:",
       {"A"},
       Values{2}},
      {"a longer prefix is another group",
       "TcpExt: A\nTcpExt: 7\nTcp: A\nTcp: 2\n",
       "Tcp:",
       {"A"},
       Values{2}},
      {"only the first pair", "Tcp: A\nTcp: 1\nTcp: A\nTcp: 2\n", "Tcp:", {"A"}, Values{1}},
      {"a pair after a lone header",
       "Tcp: A\nUdp: x\nTcp: B\nTcp: 5\n",
       "Tcp:",
       {"A", "B"},
       Values{-7, 5}},
      {"three lines in a row: the first two", "Tcp: A\nTcp: 1\nTcp: 9\n", "Tcp:", {"A"}, Values{1}},
      {"numbers beyond 64 bits are skipped",
       "Tcp: A B\nTcp: 99999999999999999999 4\n",
       "Tcp:",
       {"A", "B"},
       Values{-7, 4}},
      {"the label is not a name", "Tcp: A\nTcp: 1\n", "Tcp:", {"Tcp:"}, Values{-7}},
      {"empty", "", "Tcp:", {"A"}, Values{-7}},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    // The start value must not occur in the text of a row, or a value that was stored could not be
    // told from one left alone.
    Values got(c.wanted.size(), -7);
    std::vector<PairField> fields;
    // The pointers into got stay valid because it has its full size before the loop; growing it
    // here would leave them dangling.
    for (size_t i = 0; i < c.wanted.size(); ++i) fields.push_back({c.wanted[i], &got[i]});
    pairs(c.text, c.prefix, fields);
    EXPECT_EQ(got, c.want);
  }
}

// The rows fill Counters by position, so a member inserted in the middle of the struct shifts
// every number after it. The garbage row expects -3 in ListenOverflows: a negative counter is
// passed on and not raised to 0.
TEST(ReadCounters, Fixtures) {
  struct C {
    const char* name;
    const char* host;
    Counters want;
  };
  const std::vector<C> cases = {
      // Interface errors come from eth0, enp3s0, bond0 and br1 (1111 × 3, 4, 5, 6); a
      // memory controller whose counter vanished adds nothing, one that does not parse 0.
      {"busy host", "collector-busy", Counters{45, 13, 2, 4, 6, 8, 3333, 5555, 4444, 6666, 7, 1}},
      {"snmp header without values, no netstat, no EDAC", "collector-bare", Counters{}},
      {"nothing readable", "does-not-exist", Counters{}},
      {"garbage", "collector-garbage",
       Counters{0, 0, 0, 0, -3, kMax, 0, kMax - 1, 0, kMax - 1, kMax, 0}},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readCounters(fixture(c.host)), c.want);
  }
}

TEST(Watchdogs, KeptOnlyWithAnAttribute) {
  const std::vector<Watchdog> got = watchdogs(fixture("collector-busy"));
  // Empty strings stand for a missing state and identity. A timeout alone is enough to keep
  // watchdog2.
  const std::vector<Watchdog> want = {
      {"watchdog0", "active", "iTCO_wdt", 30},
      {"watchdog2", "", "", 60},
  };
  EXPECT_EQ(got, want);
  std::string out;
  json::Writer w(out);
  writeWatchdogs(w, got);
  // The exact text fixes the order of the keys and shows that the missing attributes of watchdog2
  // are left out, not written as "".
  EXPECT_EQ(out, R"([{"name":"watchdog0","state":"active","identity":"iTCO_wdt","timeout":30},)"
                 R"({"name":"watchdog2","timeout":60}])");

  EXPECT_TRUE(watchdogs(fixture("collector-bare")).empty());
  // A timeout beyond 32 bits does not parse, which leaves that watchdog without attributes.
  EXPECT_TRUE(watchdogs(fixture("collector-garbage")).empty());
}

TEST(HealthReaders, GarbageFiles) {
  const HostFs host = fixture("collector-garbage");
  Pressure cpu = readPSI(host, "cpu");
  // found depends on the "some" line being there, not on its average, so it stays true although
  // the value is 0.
  EXPECT_TRUE(cpu.found);
  EXPECT_EQ(cpu.some, 0);
  EXPECT_EQ(cpu.full, kMax32);
  EXPECT_TRUE(readPSI(host, "memory").found);
  EXPECT_EQ(readPSI(host, "io").some, 0);
  TaskStates tasks = procsState(host);
  EXPECT_EQ(tasks.running, 0);
  EXPECT_EQ(tasks.blocked, 0);
  FileHandles fds = fileDescriptors(host);
  EXPECT_EQ(fds.used, 0);
  EXPECT_EQ(fds.max, -3);
  // Counts are clamped at the 32-bit maximum but not at 0, so -1 comes through.
  EXPECT_EQ(readSockstat(host, "/proc/net/sockstat"), (Sockets{0, -1, kMax32, 0, 0}));
  // Sockets{} is not the same as nothing: the TCP6 line was found, only without a usable count.
  EXPECT_EQ(readSockstat(host, "/proc/net/sockstat6"), Sockets{});
}

}  // namespace
}  // namespace qv::metrics
