#include "metrics/clocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/hostfs.h"
#include "testing/temp_dir.h"

namespace qv::metrics {
namespace {

using test::fixture;

using std::chrono::seconds;
using Sensors = std::map<std::string, int32_t>;

std::pair<std::string, int32_t> disk(const std::string& name, int32_t celsius) {
  return {name, celsius};
}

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
  EXPECT_EQ(clocks.read(start + seconds(62)).cores,
            (std::vector<int32_t>{1200, 2400, 1000, 3000}));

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

class DiskNoteTest : public ::testing::Test {
 protected:
  DiskTempNote note;
};

// What the chips of the hwmon-chips fixture report by themselves.
const Sensors kChipSensors = {
    {"coretemp.0 Package id 0", 45},  // label
    {"coretemp.0 2", 43},             // blank label: the index
    {"coretemp.0 6", 200},            // 200000 is still a reading here
    {"nvme0 Composite", 38},          // NVMe controller link
    {"nvme0 2", 41},
    {"sda", 34},          // drive temperature chip named after its block device
    {"acpitz", 27},       // hwmon3 replaces hwmon10, which comes first in byte order
    {"amdgpu edge", 60},  // PCI address link: the chip's own name
};

TEST_F(DiskNoteTest, ChipsWithoutNote) {
  const SteadyTime now = std::chrono::steady_clock::now();
  note.noteDiskTemps({}, now);
  EXPECT_EQ(temps(fixture("hwmon-chips"), &note, now), kChipSensors);
  EXPECT_TRUE(temps(fixture("none"), &note, now).empty());
  EXPECT_EQ(temps(fixture("hwmon-chips"), nullptr, now), kChipSensors);
}

TEST_F(DiskNoteTest, Merge) {
  const DiskTemps disks = {
      disk("sda", 40),                      // a chip already reports sda
      disk("nvme0n1", 35),                  // covered by the controller nvme0
      disk("sdb", 36),                      // its chip has no name, so nothing reports it
      disk("sdc", 33),     disk("sdd", 0),  // no temperature
  };
  const SteadyTime t0 = std::chrono::steady_clock::now();
  struct C {
    const char* name;
    const char* host;
    DiskTemps disks;
    seconds age;
    Sensors added;  // beyond what the chips report
  };
  const std::vector<C> cases = {
      {"fresh note merged where no chip reports the disk",
       "hwmon-chips",
       disks,
       seconds(0),
       {{"sdb", 36}, {"sdc", 33}}},
      {"still fresh just before the window ends",
       "hwmon-chips",
       disks,
       seconds(599),
       {{"sdb", 36}, {"sdc", 33}}},
      {"older than the window", "hwmon-chips", disks, seconds(600), {}},
      {"without chips every noted disk appears",
       "none",
       disks,
       seconds(1),
       {{"sda", 40}, {"nvme0n1", 35}, {"sdb", 36}, {"sdc", 33}}},
      {"a note with no disk above 0 empties it",
       "none",
       {disk("sda", 0), disk("sdb", -2)},
       seconds(1),
       {}},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier case's note must not leak into this one.
    note.noteDiskTemps(disks, t0 - seconds(10));
    note.noteDiskTemps(c.disks, t0);
    Sensors want = std::string(c.host) == "none" ? Sensors{} : kChipSensors;
    want.insert(c.added.begin(), c.added.end());
    EXPECT_EQ(temps(fixture(c.host), &note, t0 + c.age), want);
  }
}

TEST_F(DiskNoteTest, NoteWithTheRealClock) {
  note.noteDiskTemps({disk("sdz", 41)});
  EXPECT_EQ(temps(fixture("none"), &note), (Sensors{{"sdz", 41}}));
}

TEST_F(DiskNoteTest, TempsNeverSeesAHalfBuiltNote) {
  // Two notes that differ in every value; a reader must see one or the other whole.
  DiskTemps a, b;
  for (int i = 0; i < 64; ++i) {
    const std::string name = "sd" + std::to_string(i);
    a.emplace(name, 30);
    b.emplace(name, 50);
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) note.noteDiskTemps(i % 2 == 0 ? a : b);
  });
  const HostFs none = fixture("none");
  int mixed = 0;
  int flips = 0;  // reads that found the other note than the read before
  int32_t last = 0;
  // Keep reading until the two threads have really overlapped many times, however they
  // are scheduled.
  for (int reads = 0; flips < 50 && reads < 1000000; ++reads) {
    const Sensors got = temps(none, &note);
    if (got.empty()) continue;  // before the writer's first note
    std::set<int32_t> values;
    for (const auto& [k, v] : got) values.insert(v);
    if (got.size() != a.size() || values.size() != 1) {
      ++mixed;
      continue;
    }
    if (last != 0 && *values.begin() != last) ++flips;
    last = *values.begin();
  }
  stop = true;
  writer.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(flips, 50);
}

}  // namespace
}  // namespace qv::metrics
