#include "sources/disk_temps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/hostfs.h"
#include "hostinfo/disks.h"
#include "testing/temp_dir.h"

namespace qv::sources {
namespace {

using test::fixture;

using std::chrono::seconds;
using Sensors = std::map<std::string, int32_t>;

std::pair<std::string, int32_t> disk(const std::string& name, int32_t celsius) {
  return {name, celsius};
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

// The stored list as the inventory command writes it.
std::string storedList(const std::string& name, int32_t celsius) {
  hostinfo::Disk d;
  d.Name = name;
  d.Bytes = 1048576;
  d.TempC = celsius;
  return hostinfo::encodeDisks({d});
}

// The samples' disk temperatures over time: the stored list read at the first sample and
// then once per period, each readable list noted anew and kept for the note's window.
TEST(StoredDiskTemps, ReadOncePerPeriodAndNotedAnew) {
  struct Step {
    const char* name;
    seconds at;
    std::string stored;  // what the database holds at that time
    Sensors want;
    int reads;  // of the database so far
  };
  const std::vector<Step> steps = {
      {"read at the first sample", seconds(0), storedList("sda", 41), {{"sda", 41}}, 1},
      {"not read again within the period", seconds(299), storedList("sda", 45), {{"sda", 41}}, 1},
      {"read again after the period", seconds(300), storedList("sda", 45), {{"sda", 45}}, 2},
      {"a list that does not decode keeps the note", seconds(600), "not json", {{"sda", 45}}, 3},
      {"the note lasts its window from when it was made", seconds(899), "", {{"sda", 45}}, 3},
      {"an empty store makes no note: the old one runs out", seconds(900), "", {}, 4},
      {"a new inventory's list comes back", seconds(1200), storedList("sdb", 30), {{"sdb", 30}}, 5},
  };
  std::string stored;
  int reads = 0;
  StoredDiskTemps disks(
      [&](std::string_view key) {
        EXPECT_EQ(key, "disks");
        ++reads;
        return stored;
      },
      seconds(300));
  const SteadyTime t0{seconds(1'000'000)};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    stored = s.stored;
    EXPECT_EQ(disks.temps(fixture("none"), t0 + s.at), s.want);
    EXPECT_EQ(reads, s.reads);
  }
}

}  // namespace
}  // namespace qv::sources
