/*
 * Checks what a Collector reports by putting files into a temporary host tree, constructing it,
 * changing the files and taking a sample at a chosen steady time. The files present at
 * construction are the base of the CPU, network and disk figures, so a test writes them first;
 * rates of the TCP and error counters need one more sample. Wall and steady time are passed in
 * apart from each other, which makes the expected rates exact. Named fixtures supply whole hosts,
 * and only the last test reads the real machine.
 */
#include "sources/collector.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "protocol/sample.h"
#include "testing/temp_dir.h"

namespace qv::sources {
namespace {

using test::TempHost;

namespace fs = std::filesystem;
using std::chrono::seconds;
using Json = nlohmann::ordered_json;

// Fixed starting points for the two clocks.
const timefmt::SysTime kWall0 = timefmt::SysTime(seconds(1'700'000'000));
const Collector::SteadyTime kSteady0 = Collector::SteadyTime(seconds(1'000'000));

// The received bytes are the first of 16 columns and the sent bytes the ninth, as in the kernel's
// table; the two lines before stand for its headings.
std::string netDev(int64_t rx, int64_t tx) {
  return "Inter-|\n face |\n  eth0: " + std::to_string(rx) + " 0 0 0 0 0 0 0 " +
         std::to_string(tx) + " 0 0 0 0 0 0 0\n";
}

// After the name come the kernel's fields in order: sectors read are the third, sectors written
// the seventh and busy milliseconds the tenth. A sector counts 512 bytes here, so 4 sectors are
// 2048 bytes.
std::string diskstats(int64_t sectorsRead, int64_t sectorsWritten, int64_t busyMs) {
  return "   8       0 sda 1 0 " + std::to_string(sectorsRead) + " 0 1 0 " +
         std::to_string(sectorsWritten) + " 0 0 " + std::to_string(busyMs) + " 0 0 0 0 0\n";
}

// Goes through the encoder, so a test can tell a key that was left out from one that holds 0,
// which a plain number in the struct cannot show.
Json encoded(const protocol::Sample& s) { return Json::parse(protocol::encodeSample(s)); }

TEST(CollectorCpu, SharesOverTheInterval) {
  struct C {
    const char* name;
    const char* before;  // "" leaves /proc/stat out at priming
    const char* after;
    int32_t cpu, iowait;
  };
  // In the first case user grows by 200, idle by 700 and iowait by 100, so 200 of 1000 ticks are
  // busy. In the last one 10 + 5 + 5 + 80 ticks pass with none idle, and the 80 of steal time
  // count as busy, which gives 1000.
  const std::vector<C> cases = {
      {"busy 200, iowait 100", "cpu  100 0 100 1000 100 0 0 0 0 0\n",
       "cpu  300 0 100 1700 200 0 0 0 0 0\n", 200, 100},
      {"no time passed", "cpu  100 0 100 1000 100\n", "cpu  100 0 100 1000 100\n", 0, 0},
      {"counters went backwards", "cpu  500 0 100 1000 100\n", "cpu  100 0 100 1000 100\n", 0, 0},
      {"division truncates", "cpu  0 0 0 0 0\n", "cpu  1 0 0 2 0\n", 333, 0},
      {"readable again: the share since boot", "", "cpu  250 0 0 700 50\n", 250, 50},
      {"fully busy", "cpu  0 0 0 0 0 0 0 0\n", "cpu  10 5 5 0 0 0 0 80\n", 1000, 0},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    TempHost t;
    if (*c.before != '\0') t.write("/proc/stat", c.before);
    Collector col(t.host(), {}, kWall0, kSteady0);
    t.write("/proc/stat", c.after);
    protocol::Sample s = col.sample(kWall0 + seconds(1), kSteady0 + seconds(1));
    EXPECT_EQ(s.CPU, c.cpu);
    EXPECT_EQ(s.IOWait, c.iowait);
  }
}

TEST(CollectorRates, NetworkDiskAndBusy) {
  struct C {
    const char* name;
    std::string netBefore, netAfter, diskBefore, diskAfter;
    double seconds;
    int64_t rx, tx, read, write;
    int32_t busy;
  };
  // Over 2 s, 4 and 8 sectors are 2048 and 4096 bytes, hence 1024 and 2048 per second; 500 ms of
  // 2000 is 250, and the one sent byte truncates to 0. In the capped case 2500 busy ms in 2000
  // would be 1250. A byte counter that falls clears the network and disk figures alike, while a
  // fall of the busy counter clears only itself.
  const std::vector<C> cases = {
      {"per second over 2 s", netDev(1000, 5000), netDev(3000, 5001), diskstats(0, 0, 0),
       diskstats(4, 8, 500), 2, 1000, 0, 1024, 2048, 250},
      {"busy beyond the wall time is capped", netDev(0, 0), netDev(0, 0), diskstats(0, 0, 1000),
       diskstats(0, 0, 3500), 2, 0, 0, 0, 0, 1000},
      {"fractional seconds", netDev(0, 0), netDev(1000, 10), diskstats(0, 0, 0),
       diskstats(0, 0, 100), 0.5, 2000, 20, 0, 0, 200},
      {"an interface vanished: everything 0", netDev(5000, 5000), netDev(100, 9000),
       diskstats(0, 0, 0), diskstats(2, 2, 700), 1, 0, 0, 0, 0, 0},
      {"a disk counter reset: everything 0", netDev(0, 0), netDev(100, 100), diskstats(100, 0, 0),
       diskstats(0, 0, 700), 1, 0, 0, 0, 0, 0},
      {"busy counter backwards only: no busy", netDev(0, 0), netDev(100, 100), diskstats(0, 0, 900),
       diskstats(0, 0, 100), 1, 100, 100, 0, 0, 0},
      {"no elapsed time: no rates", netDev(0, 0), netDev(100, 100), diskstats(0, 0, 0),
       diskstats(2, 2, 700), 0, 0, 0, 0, 0, 0},
      {"steady clock behind: no rates", netDev(0, 0), netDev(100, 100), diskstats(0, 0, 0),
       diskstats(2, 2, 700), -3, 0, 0, 0, 0, 0},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    TempHost t;
    t.write("/proc/net/dev", c.netBefore);
    t.write("/proc/diskstats", c.diskBefore);
    Collector col(t.host(), {}, kWall0, kSteady0);
    t.write("/proc/net/dev", c.netAfter);
    t.write("/proc/diskstats", c.diskAfter);
    // Adding a duration of double to the steady time would give another time_point type, so the
    // fraction is first turned into the clock's own ticks.
    const auto later = std::chrono::duration_cast<Collector::SteadyTime::duration>(
        std::chrono::duration<double>(c.seconds));
    // The wall clock moves 1 s in each case whatever c.seconds is, so the expected rates hold only
    // if the steady clock is used.
    protocol::Sample s = col.sample(kWall0 + seconds(1), kSteady0 + later);
    EXPECT_EQ(s.NetRx, c.rx);
    EXPECT_EQ(s.NetTx, c.tx);
    EXPECT_EQ(s.DiskRead, c.read);
    EXPECT_EQ(s.DiskWrite, c.write);
    EXPECT_EQ(s.DiskBusy, c.busy);
  }
}

TEST(CollectorRates, WallClockJumpsDoNotMatter) {
  TempHost t;
  t.write("/proc/net/dev", netDev(0, 0));
  Collector col(t.host(), {}, kWall0, kSteady0);
  t.write("/proc/net/dev", netDev(4000, 0));
  // The wall clock was set back an hour; 2 s passed on the steady clock.
  protocol::Sample s = col.sample(kWall0 - seconds(3600), kSteady0 + seconds(2));
  EXPECT_EQ(s.NetRx, 2000);
  EXPECT_EQ(s.TS, kWall0 - seconds(3600));
}

// The sample after the drop shows 0 in both directions although the sent bytes rose from 11000 to
// 11500. It still stores 500 and 11500 as the base, so the next one finds 1000 more in each
// direction after 1 s.
TEST(CollectorRates, VanishedInterfaceThenNormalAgain) {
  TempHost t;
  t.write("/proc/net/dev", netDev(10000, 10000));
  Collector col(t.host(), {}, kWall0, kSteady0);
  t.write("/proc/net/dev", netDev(12000, 11000));
  protocol::Sample first = col.sample(kWall0 + seconds(1), kSteady0 + seconds(1));
  EXPECT_EQ(first.NetRx, 2000);
  t.write("/proc/net/dev", netDev(500, 11500));  // an interface went away
  protocol::Sample gone = col.sample(kWall0 + seconds(2), kSteady0 + seconds(2));
  EXPECT_EQ(gone.NetRx, 0);
  EXPECT_EQ(gone.NetTx, 0);
  t.write("/proc/net/dev", netDev(1500, 12500));
  protocol::Sample next = col.sample(kWall0 + seconds(3), kSteady0 + seconds(3));
  EXPECT_EQ(next.NetRx, 1000);
  EXPECT_EQ(next.NetTx, 1000);
}

// The first line names the columns of the second: active is the second value and retrans the last,
// with 0 for the two between.
std::string snmp(int64_t retrans, int64_t active) {
  return "Tcp: RtoAlgorithm ActiveOpens PassiveOpens AttemptFails RetransSegs\n"
         "Tcp: 1 " +
         std::to_string(active) + " 0 0 " + std::to_string(retrans) + "\n";
}

TEST(CollectorCounters, RatesRoundedPerSecond) {
  struct C {
    const char* name;
    int64_t retransDelta;
    int seconds;
    int32_t want;
  };
  // The result is growth / seconds + 0.5, truncated: 45 / 30 gives 2.0, 10 / 30 gives 0.83 and so
  // 0, and 15 / 30 gives exactly 1.0.
  const std::vector<C> cases = {
      {"1.5 rounds up", 45, 30, 2},
      {"0.33 rounds down to nothing", 10, 30, 0},
      {"exactly 0.5 rounds up", 15, 30, 1},
      {"counter went backwards", -7, 1, 0},
      {"no elapsed time divides by one second", 9, 0, 9},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    TempHost t;
    t.write("/proc/net/snmp", snmp(1000, 0));
    Collector col(t.host(), {}, kWall0, kSteady0);
    // Construction does not read these counters, so this sample reports 0 and only sets their
    // base; the next one measures from here, c.seconds later.
    protocol::Sample first = col.sample(kWall0 + seconds(1), kSteady0 + seconds(1));
    EXPECT_EQ(first.TCPRetrans, 0);
    t.write("/proc/net/snmp", snmp(1000 + c.retransDelta, 0));
    protocol::Sample s =
        col.sample(kWall0 + seconds(1 + c.seconds), kSteady0 + seconds(1 + c.seconds));
    EXPECT_EQ(s.TCPRetrans, c.want);
  }
}

TEST(CollectorCounters, EveryCounterAndTheErrorSums) {
  TempHost t("collector-busy");
  Collector col(t.host(), {}, kWall0, kSteady0);
  col.sample(kWall0 + seconds(1), kSteady0 + seconds(1));
  // Each counter grows by a different amount over 2 s.
  t.write("/proc/net/snmp",
          "Tcp: ActiveOpens PassiveOpens AttemptFails RetransSegs\nTcp: 33 22 44 65\n");
  t.write("/proc/net/netstat", "TcpExt: ListenOverflows ListenDrops\nTcpExt: 26 28\n");
  // One interface is left: its error and drop sums fall below the fixture's, which
  // counts as going backwards.
  t.write("/proc/net/dev", "eth0: 1 0 13 0 0 0 0 0 2 0 7 0\n");
  protocol::Sample s = col.sample(kWall0 + seconds(3), kSteady0 + seconds(3));
  EXPECT_EQ(s.TCPActiveOpens, 10);   // 13 → 33
  EXPECT_EQ(s.TCPPassiveOpens, 10);  // 2 → 22
  EXPECT_EQ(s.TCPAttemptFails, 20);  // 4 → 44
  EXPECT_EQ(s.TCPRetrans, 10);       // 45 → 65
  EXPECT_EQ(s.ListenOverflows, 10);  // 6 → 26
  EXPECT_EQ(s.ListenDrops, 10);      // 8 → 28
  EXPECT_EQ(s.NetErrs, 0);
  EXPECT_EQ(s.NetDrops, 0);
  // Received errors are the third column and sent errors the eleventh, with the drops right after
  // each: 23 + 9 = 32 errors against 13 + 7 = 20 before, and 5 + 1 = 6 drops against 0.
  t.write("/proc/net/dev", "eth0: 1 0 23 5 0 0 0 0 2 0 9 1\n");
  protocol::Sample next = col.sample(kWall0 + seconds(4), kSteady0 + seconds(4));
  EXPECT_EQ(next.NetErrs, 12);      // 20 → 32
  EXPECT_EQ(next.NetDrops, 6);      // 0 → 6
  EXPECT_EQ(next.ECCCorrected, 7);  // running totals, not rates
  EXPECT_EQ(next.ECCUncorrected, 1);
}

TEST(CollectorSample, BusyHostWholeRecord) {
  TempHost t("collector-busy");
  Collector col(t.host(), {}, kWall0, kSteady0);
  // 1000 more ticks: 700 idle, 100 iowait.
  t.write("/proc/stat", "cpu  1200 20 300 5700 500 0 30 5 0 0\nprocs_running 3\nprocs_blocked 1\n");
  protocol::Sample s = col.sample(kWall0 + seconds(1), kSteady0 + seconds(1));
  // Socket memory is counted in pages, whose size differs between machines, so the expected bytes
  // are worked out at run time.
  const int64_t page = ::sysconf(_SC_PAGESIZE);

  EXPECT_EQ(s.TS, kWall0 + seconds(1));
  EXPECT_EQ(s.CPU, 200);
  EXPECT_EQ(s.IOWait, 100);
  EXPECT_EQ(s.Load1, 52);
  EXPECT_EQ(s.Load5, 110);
  EXPECT_EQ(s.Load15, 98);
  EXPECT_EQ(s.Procs, 345);
  EXPECT_EQ(s.MemTotal, 8000000LL * 1024);
  EXPECT_EQ(s.MemAvail, 5000000LL * 1024);
  EXPECT_EQ(s.MemUsed, 3000000LL * 1024);
  EXPECT_EQ(s.MemFree, 1000000LL * 1024);
  EXPECT_EQ(s.MemBuffers, 200000LL * 1024);
  EXPECT_EQ(s.MemCached, (3000000LL + 400000 - 100000) * 1024);
  EXPECT_EQ(s.SwapTotal, 2000000LL * 1024);
  EXPECT_EQ(s.SwapUsed, 500000LL * 1024);
  EXPECT_EQ(s.PSICPUSome, 12);
  EXPECT_EQ(s.PSICPUFull, 5);
  EXPECT_EQ(s.PSIMemSome, 20);
  EXPECT_EQ(s.PSIMemFull, 10);
  EXPECT_EQ(s.PSIIOSome, 0);  // only a "full" line
  EXPECT_EQ(s.PSIIOFull, 0);
  EXPECT_EQ(s.ProcsRunning, 3);
  EXPECT_EQ(s.ProcsBlocked, 1);
  EXPECT_EQ(s.FDsUsed, 1027);
  EXPECT_EQ(s.FDsMax, 2465860);
  EXPECT_EQ(s.TCP4, (protocol::Sockets{5, 0, 2, 7, 3 * page}));
  EXPECT_EQ(s.TCP6, (protocol::Sockets{2, 0, 0, 0, 0}));
  EXPECT_EQ(s.ECCCorrected, 7);
  EXPECT_EQ(s.ECCUncorrected, 1);
  // The exact text also fixes key order and spacing. Sections without data, such as raid or temps,
  // have no key, and watchdog2 shows that the fields of one entry can be left out too.
  EXPECT_EQ(s.Extra,
            R"({"boot_id":"3f1c2a9e-5b7d-4e2a-9c1f-0a1b2c3d4e5f","mounts":[],"uptime":12345,)"
            R"("watchdogs":[{"name":"watchdog0","state":"active","identity":"iTCO_wdt",)"
            R"("timeout":30},{"name":"watchdog2","timeout":60}]})");
}

// The byte counters have a base since construction, while the TCP, listen and error counters get
// theirs from the first sample, so their keys are still left out of it.
TEST(CollectorSample, FirstSampleCarriesNoCounterRates) {
  TempHost t("collector-busy");
  Collector col(t.host(), {}, kWall0, kSteady0);
  t.write("/proc/net/dev", "eth0: 5000 0 0 0 0 0 0 0 7000 0 0 0\n");
  Json first = encoded(col.sample(kWall0 + seconds(1), kSteady0 + seconds(1)));
  for (const char* key : {"tcp_retrans", "tcp_active", "tcp_passive", "tcp_fails",
                          "listen_overflow", "listen_drops", "net_errs", "net_drops"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(first.contains(key));
  }
  // Rates since creation are there: the interface total moved from 1111 to 5000.
  EXPECT_EQ(first["net_rx"], 5000 - 1111);
  EXPECT_EQ(first["cpu"], 0);  // /proc/stat did not move, and the key stays

  // The columns are swapped here and others are gone, so values have to be found by name.
  // RetransSegs goes from 45 to 48 in 1 s; ActiveOpens stays at 13, and its rate of 0 leaves no
  // key.
  t.write("/proc/net/snmp", "Tcp: RetransSegs ActiveOpens\nTcp: 48 13\n");
  Json second = encoded(col.sample(kWall0 + seconds(2), kSteady0 + seconds(2)));
  EXPECT_EQ(second["tcp_retrans"], 3);
  EXPECT_FALSE(second.contains("tcp_active"));
}

TEST(CollectorSample, BareHost) {
  TempHost t("collector-bare");
  Collector col(t.host(), {}, kWall0, kSteady0);
  protocol::Sample s = col.sample(kWall0 + seconds(1), kSteady0 + seconds(1));
  // The fixture gives no available memory, so used memory equals the total.
  EXPECT_EQ(s.MemAvail, 0);
  EXPECT_EQ(s.MemUsed, s.MemTotal);
  EXPECT_EQ(s.MemCached, 0);  // 100 + 20 - 150 is clamped
  EXPECT_EQ(s.Load1, 0);      // three fields: no load at all
  EXPECT_EQ(s.Procs, 0);
  // An IPv4 entry of zeros and a missing IPv6 entry are different results: the first is encoded as
  // an object with inuse 0, the second not at all.
  EXPECT_EQ(s.TCP4, protocol::Sockets{});
  EXPECT_EQ(s.TCP6, std::nullopt);
  EXPECT_EQ(s.FDsMax, 0);
  EXPECT_EQ(s.Extra, R"({"mounts":[]})");

  Json j = encoded(s);
  // These keys have to be there even when their value is 0; those in the list below are dropped
  // when the value is 0 or absent.
  for (const char* key : {"swap_used", "mem_total", "cpu", "load1", "procs", "net_rx", "net_tx",
                          "disk_read", "disk_write"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(j.contains(key));
  }
  for (const char* key : {"iowait", "mem_cached", "psi_cpu", "tcp6", "swap_total"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(j.contains(key));
  }
  EXPECT_EQ(j["mem_avail"], 0);
  EXPECT_EQ(j["tcp4"].dump(), R"({"inuse":0})");
}

TEST(CollectorSample, NothingReadableStillGivesASample) {
  TempHost t;
  Collector col(t.host(), {}, kWall0, kSteady0);
  protocol::Sample s = col.sample(kWall0 + seconds(1), kSteady0 + seconds(1));
  protocol::Sample want;
  want.TS = kWall0 + seconds(1);
  want.Extra = R"({"mounts":[]})";
  // Comparing whole records catches any field that gets a value from nothing, not just those named
  // in a test.
  EXPECT_EQ(s, want);
}

TEST(CollectorSample, GarbageBetweenGoodFiles) {
  // Good files, then garbage, then good files again: every call gives a sample, no value
  // is undefined arithmetic (the sanitizer build checks), and the rates come back.
  TempHost t("collector-busy");
  TempHost garbage("collector-garbage");
  Collector col(t.host(), {}, kWall0, kSteady0);
  const std::vector<std::string> files = {"/proc/stat",     "/proc/loadavg",    "/proc/meminfo",
                                          "/proc/net/dev",  "/proc/diskstats",  "/proc/uptime",
                                          "/proc/net/snmp", "/proc/net/netstat"};
  std::map<std::string, std::string> good;
  for (const std::string& f : files) good[f] = t.host().readFile(f);
  for (const std::string& f : files) t.write(f, garbage.host().readFile(f));
  protocol::Sample bad = col.sample(kWall0 + seconds(1), kSteady0 + seconds(1));
  EXPECT_EQ(bad.MemTotal, 0);
  // A load is passed on as parsed; sample() does not clamp it at 0.
  EXPECT_EQ(bad.Load15, -50);
  EXPECT_EQ(bad.NetRx, 0);  // received total fell from 1111 to 0: all rates zeroed
  EXPECT_EQ(bad.DiskWrite, 0);
  EXPECT_FALSE(Json::parse(bad.Extra).contains("uptime"));

  for (const auto& [f, content] : good) t.write(f, content);
  protocol::Sample back = col.sample(kWall0 + seconds(2), kSteady0 + seconds(2));
  EXPECT_EQ(back.MemTotal, 8000000LL * 1024);
  // Received bytes rose from 0 to 1111 here, but one falling counter clears the rates in both
  // directions.
  EXPECT_EQ(back.NetRx, 0);  // sent bytes fell from the garbage's huge total
  // The garbage sample left a base of 0 for this counter, so its full total of 45 counts as the
  // growth of 1 s.
  EXPECT_EQ(back.TCPRetrans, 45);
  t.write("/proc/net/dev", "eth0: 2111 0 0 0 0 0 0 0 3222 0 0 0\n");
  protocol::Sample normal = col.sample(kWall0 + seconds(3), kSteady0 + seconds(3));
  EXPECT_EQ(normal.NetRx, 1000);
  EXPECT_EQ(normal.NetTx, 1000);
}

// "cpu_mhz" comes from cpufreq; /proc/cpuinfo's clock only when cpufreq gives none.
TEST(CollectorSample, ClockFromCpufreqElseCpuinfo) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> clocks;  // cpufreq file, content
    int32_t mhz, mhzMin;
  };
  // cpufreq gives kHz: 2000000 and 1000000 are 2000 and 1000 MHz, with a mean of 1500 and a lowest
  // of 1000. The fallback averages 2400.9 and 2600.9 to 2500 and has no lowest, so that stays 0.
  const std::vector<Case> cases = {
      {"cpufreq wins", {{"cpu0", "2000000"}, {"cpu1", "1000000"}}, 1500, 1000},
      {"no cpufreq tree", {}, 2500, 0},
      {"cpufreq without a usable clock", {{"cpu0", "0"}, {"cpu1", "x"}}, 2500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHost t("collector-busy");
    t.write("/proc/cpuinfo",
            "processor : 0\ncpu MHz : 2400.9\n\nprocessor : 1\ncpu MHz : 2600.9\n");
    for (const auto& [cpu, khz] : c.clocks) {
      t.write("/sys/devices/system/cpu/" + cpu + "/cpufreq/scaling_cur_freq", khz + "\n");
    }
    Collector col(t.host(), {}, kWall0, kSteady0);
    for (int i = 1; i <= 2; ++i) {
      const protocol::Sample s = col.sample(kWall0 + seconds(i), kSteady0 + seconds(i));
      EXPECT_EQ(s.CPUMHz, c.mhz);
      EXPECT_EQ(s.CPUMHzMin, c.mhzMin);
    }
  }
}

TEST(CollectorSample, ExtraKeysInByteOrder) {
  TempHost t("collector-busy");
  t.write("/proc/mdstat",
          "Personalities : [raid1]\nmd0 : active raid1 sdb1[1] sda1[0]\n"
          "      1000 blocks super 1.2 [2/2] [UU]\n\nunused devices: <none>\n");
  t.write("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "2000000\n");
  t.write("/sys/devices/system/cpu/cpu1/cpufreq/scaling_cur_freq", "1000000\n");
  t.write("/sys/class/hwmon/hwmon0/name", "acpitz\n");
  t.write("/sys/class/hwmon/hwmon0/temp1_input", "45000\n");
  Collector col(t.host(), {}, kWall0, kSteady0);
  protocol::Sample s = col.sample(kWall0 + seconds(1), kSteady0 + seconds(1));
  EXPECT_EQ(s.CPUMHz, 1500);
  EXPECT_EQ(s.CPUMHzMin, 1000);

  // ordered_json keeps the keys in the order of the text, so the list below shows the order
  // written; a sorting JSON type would hide it.
  Json extra = Json::parse(s.Extra);
  std::vector<std::string> keys;
  for (auto it = extra.begin(); it != extra.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"boot_id", "cores", "mounts", "raid", "temps", "uptime",
                                            "watchdogs"}));
  EXPECT_EQ(extra["cores"].dump(), "[2000,1000]");
  EXPECT_EQ(extra["raid"][0]["name"], "md0");
  EXPECT_FALSE(extra["temps"].empty());
}

// The real host: the sample agrees with what /proc says.
TEST(CollectorLive, AgreesWithProc) {
  Collector col;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  protocol::Sample s = col.sample(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));

  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  int64_t kb = 0;
  ASSERT_TRUE(meminfo >> name >> kb);
  ASSERT_EQ(name, "MemTotal:");
  EXPECT_EQ(s.MemTotal, kb * 1024);
  EXPECT_GE(s.CPU, 0);
  EXPECT_LE(s.CPU, 1000);
  EXPECT_GT(s.Procs, 0);
  EXPECT_TRUE(s.TCP4.has_value());

  Json extra = Json::parse(s.Extra);
  std::ifstream bootId("/proc/sys/kernel/random/boot_id");
  std::string boot;
  bootId >> boot;
  EXPECT_EQ(extra["boot_id"], boot);
  EXPECT_GT(extra["uptime"].get<int64_t>(), 0);

  // "/" is listed exactly when the root filesystem is of a counted type.
  std::ifstream mounts("/proc/mounts");
  std::string line, rootType;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string dev, point, type;
    fields >> dev >> point >> type;
    // Of several mounts on / the last line is kept, since a later mount covers the earlier ones.
    if (point == "/") rootType = type;
  }
  // This list has to agree with the types the mounts reader counts; a type on only one side fails
  // the test on a host that uses it for its root.
  const std::vector<std::string> counted = {"ext4",  "ext3", "ext2", "xfs",
                                            "btrfs", "zfs",  "vfat", "f2fs"};
  const bool rootCounted = std::find(counted.begin(), counted.end(), rootType) != counted.end();
  bool listed = false;
  for (const auto& m : extra["mounts"]) listed = listed || m["path"] == "/";
  EXPECT_EQ(listed, rootCounted) << "root filesystem type " << rootType;

  // The kernel's files are held open between samples and read afresh: a later sample
  // agrees with /proc as well, and no descriptor is left behind.
  auto openDescriptors = [] {
    // The iteration opens a descriptor of its own; both counts include it, so comparing them still
    // works.
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  };
  const auto now = [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
  (void)col.sample(now());
  // Counted after a sample, when the files held between samples are already open, so any growth
  // comes from the next call.
  const auto held = openDescriptors();
  const protocol::Sample later = col.sample(now());
  EXPECT_EQ(openDescriptors(), held);
  EXPECT_EQ(later.MemTotal, s.MemTotal);
  EXPECT_GT(later.Procs, 0);
  EXPECT_EQ(Json::parse(later.Extra)["boot_id"], boot);
}

}  // namespace
}  // namespace qv::sources
