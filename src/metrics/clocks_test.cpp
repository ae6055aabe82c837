#include "metrics/clocks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/hostfs.h"
#include "testing/temp_dir.h"

namespace qv::metrics {
namespace {

using test::fixture;

using std::chrono::seconds;
using Sensors = std::map<std::string, int32_t>;

TEST(ParseMHz, Cases) {
  struct C {
    const char* name;
    const char* text;
    int32_t want;
  };
  const std::vector<C> cases = {
      {"mean truncated", "cpu MHz\t\t: 2400.000\nother: 1\ncpu MHz\t\t: 1800.500\n", 2100},
      {"one value", "processor\t: 0\ncpu MHz\t\t: 3192.614\n", 3192},
      {"no such line", "processor\t: 0\nmodel name\t: x\n", 0},
      {"values that do not parse are not counted",
       "cpu MHz : 1000\ncpu MHz : fast\ncpu MHz :\ncpu MHz : 99999e999\ncpu MHz : nan\n", 1000},
      {"the name must match once trimmed",
       "  cpu MHz  : 1000\ncpu MHz dynamic : 5000\ncpu mhz : 7000\ncpu MHz 2000\n", 1000},
      {"only the first colon splits", "cpu MHz : 1500 : 3\ncpu MHz : 500\n", 500},
      {"a mean beyond the field is not a clock", "cpu MHz : 1e300\n", 0},
      {"empty", "", 0},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseMHz(c.text), c.want);
  }
}

TEST(ReadMHz, FixtureAndMissingFile) {
  EXPECT_EQ(readMHz(fixture("cpufreq-mixed")), 2100);
  EXPECT_EQ(readMHz(fixture("none")), 0);
}

TEST(CpuIndex, Cases) {
  struct C {
    const char* path;
    int64_t want;
  };
  const std::vector<C> cases = {
      {"/sys/devices/system/cpu/cpu12/cpufreq/scaling_cur_freq", 12},
      {"/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", 0},
      {"/sys/devices/system/cpu/cpufreq/policy3/scaling_cur_freq", 0},
      {"/a/cpuX/cpu7/cpu9", 7},
      {"/cpu99999999999999999999/cpu3", 3},
      {"cpu5", 5},
      {"/cpu/x", 0},
      {"", 0},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cpuIndex(c.path), c.want);
  }
}

TEST(Freqs, Fixtures) {
  struct C {
    const char* host;
    Freqs want;
  };
  const std::vector<C> cases = {
      // 1200000, 800000, a file gone between listing and reading, and 0 on cpu0 to cpu3.
      {"cpufreq-mixed", {1000, 800, {1200, 800}}},
      // cpu1, cpu2, cpu10 in number order; garbage on cpu11; policy directories ignored.
      {"cpufreq-many", {2000, 1000, {3000, 2000, 1000}}},
      {"none", {0, 0, {}}},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.host);
    const Freqs got = freqs(fixture(c.host));
    EXPECT_EQ(got.mean, c.want.mean);
    EXPECT_EQ(got.lowest, c.want.lowest);
    EXPECT_EQ(got.cores, c.want.cores);
  }
}

// The kept list of clock files: a CPU that goes offline is dropped at once (its file is
// gone), one that comes online is picked up at the next listing, a minute after the last.
TEST(CpuClocks, KeptListFollowsTheCpus) {
  const test::TempHost t;
  auto setClock = [&](int cpu, const std::string& khz) {
    t.write("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/scaling_cur_freq",
            khz + "\n");
  };
  setClock(0, "1200000");
  setClock(10, "800000");
  setClock(2, "2000000");
  CpuClocks clocks(t.host());
  const SteadyTime start{};

  Freqs got = clocks.read(start);
  EXPECT_EQ(got.cores, (std::vector<int32_t>{1200, 2000, 800}));  // CPU-number order
  EXPECT_EQ(got.mean, 1333);
  EXPECT_EQ(got.lowest, 800);

  // A new value is read from the kept list.
  setClock(2, "2400000");
  EXPECT_EQ(clocks.read(start + seconds(1)).cores, (std::vector<int32_t>{1200, 2400, 800}));

  // cpu10 goes offline and cpu5 comes online: the gone file makes the list again at once.
  t.remove("/sys/devices/system/cpu/cpu10/cpufreq/scaling_cur_freq");
  setClock(5, "1000000");
  EXPECT_EQ(clocks.read(start + seconds(2)).cores, (std::vector<int32_t>{1200, 2400, 1000}));

  // cpu7 comes online: unseen until a minute after the last listing.
  setClock(7, "3000000");
  EXPECT_EQ(clocks.read(start + seconds(61)).cores, (std::vector<int32_t>{1200, 2400, 1000}));
  EXPECT_EQ(clocks.read(start + seconds(62)).cores, (std::vector<int32_t>{1200, 2400, 1000, 3000}));

  // A file that stays but cannot be parsed is skipped, as freqs skips it.
  setClock(0, "garbage");
  got = clocks.read(start + seconds(63));
  EXPECT_EQ(got.cores, (std::vector<int32_t>{2400, 1000, 3000}));
  EXPECT_EQ(got, freqs(t.host()));

  // Every file gone: no clock at all.
  for (int cpu : {0, 2, 5, 7}) {
    t.remove("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/scaling_cur_freq");
  }
  got = clocks.read(start + seconds(64));
  EXPECT_TRUE(got.cores.empty());
  EXPECT_EQ(got.mean, 0);
}

TEST(ReadTemp, Fixtures) {
  struct C {
    const char* host;
    int32_t want;
  };
  const std::vector<C> cases = {
      // Zones 41, 150 (too hot to be real), garbage, 149.999, -3; a hwmon input of 52.
      {"thermal-zones", 149},
      // Only hwmon inputs, among them 200 and values beyond 64 bits; the unnamed chip counts.
      {"hwmon-chips", 99},
      // 0.999 °C and 0: no usable reading.
      {"thermal-cold", 0},
      {"none", 0},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(readTemp(fixture(c.host)), c.want);
  }
}

TEST(SensorIndex, Cases) {
  struct C {
    const char* path;
    const char* want;
  };
  const std::vector<C> cases = {
      {"/sys/class/hwmon/hwmon0/temp1_input", ""},
      {"/sys/class/hwmon/hwmon0/temp3_input", "3"},
      {"/sys/class/hwmon/hwmon0/temp12_input", "12"},
      {"temp_input", ""},
      {"temp1", ""},
      {"temp2", "2"},
      {"/x/in0_input", "in0"},
      {"", ""},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(sensorIndex(c.path), c.want);
  }
}

TEST(WatchedByKernel, Cases) {
  const std::set<std::string, std::less<>> seen = {"sda", "nvme", "nvme0", "nvme10", "coretemp.0"};
  struct C {
    const char* disk;
    bool want;
  };
  const std::vector<C> cases = {
      {"sda", true},      {"sdb", false},      {"nvme0n1", true},   {"nvme0n2", true},
      {"nvme1n1", false}, {"nvme10n1", true},  {"nvme0", true},     {"nvmen1", false},
      {"nvme9", false},   {"xnvme0n1", false}, {"nvme0n1p1", true}, {"", false},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.disk);
    EXPECT_EQ(watchedByKernel(c.disk, seen), c.want);
  }
}

}  // namespace
}  // namespace qv::metrics
