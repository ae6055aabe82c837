// Every source of the samples with the wall clock stepped an hour back or forward between
// two samples while the steady clock runs on: each source's passes keep their period and
// what they measure over a span stays right, since spans and periods are the steady clock's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostinfo/disks.h"
#include "sources/collector.h"
#include "sources/disk_temps.h"
#include "sources/users.h"
#include "testing/temp_dir.h"

namespace qv::sources {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using Json = nlohmann::json;

const timefmt::SysTime kWall0 = timefmt::SysTime(seconds(1'700'000'000));
const SteadyTime kSteady0 = SteadyTime(seconds(1'000'000));

// A host tree, the sources a row attaches to it, and what the row does between samples.
class StepHost {
 public:
  const test::TempHost tree;
  CollectorInputs inputs;
  // The steady second of the sample about to be taken (from 1; 0 while priming).
  int second = 0;
  // Called before each sample: the row changes the host as time goes by.
  std::function<void()> tick = [] {};
  // Whether a sample's "extra" carries a new pass of the row's source; checks what the pass
  // measured. Called once per sample, in order.
  std::function<bool(const Json& extra)> fresh;

  // A source that lives as long as the host.
  template <class T, class... Args>
  T& own(Args&&... args) {
    auto source = std::make_shared<T>(std::forward<Args>(args)...);
    owned_.push_back(source);
    return *source;
  }

 private:
  std::vector<std::shared_ptr<void>> owned_;
};

// "users": one process that uses 10 ticks a second (10 % of a CPU, 100 tenths) on a machine
// whose CPUs are busy 100 ticks a second; every pass reports exactly that.
void attachUsers(StepHost& h) {
  h.tree.write("/etc/passwd", "site1:x:" + std::to_string(::geteuid()) + ":100::/:/bin/sh\n");
  h.tree.write("/proc/10/statm", "9000 10 30 5 0 100 0\n");
  h.tree.write("/proc/10/cgroup", "0::/user.slice\n");
  h.tick = [&h] {
    const std::string ticks = std::to_string(10 * h.second);
    h.tree.write("/proc/10/stat", "10 (php-fpm) S 1 1 1 0 -1 0 0 0 0 0 " + ticks + " 0 0 0 20\n");
    h.tree.write("/proc/stat", "cpu  " + std::to_string(100 * h.second) + " 0 0 0 0 0 0 0\n");
  };
  h.inputs.processWalker = &h.own<ProcessWalker>(h.tree.host());
  h.fresh = [](const Json& extra) {
    if (!extra.contains("users")) return false;
    EXPECT_EQ(extra["users"],
              Json::parse(R"([{"name":"site1","uid":)" + std::to_string(::geteuid()) +
                          R"(,"cpu":100,"rss":)" + std::to_string(10 * ::sysconf(_SC_PAGESIZE)) +
                          R"(,"n":1}])"));
    return true;
  };
}

// "cores": a CPU comes online every second; the list of per-CPU clock files is made again
// once a minute, so the number of clocks grows only then.
void attachCpuClocks(StepHost& h) {
  h.tick = [&h] {
    h.tree.write(
        "/sys/devices/system/cpu/cpu" + std::to_string(h.second) + "/cpufreq/scaling_cur_freq",
        "1000000\n");
  };
  h.fresh = [count = size_t{0}](const Json& extra) mutable {
    const size_t now = extra.contains("cores") ? extra["cores"].size() : 0;
    const bool grew = now > count;
    count = now;
    return grew;
  };
}

// The disk temperatures in "temps": the stored disk's temperature changes every second; the
// stored list is read once per description period, so "temps" changes only then.
void attachStoredDiskTemps(StepHost& h) {
  h.inputs.storedDiskTemps = &h.own<StoredDiskTemps>(
      [&h](std::string_view) {
        hostinfo::Disk sda;
        sda.Name = "sda";
        sda.TempC = h.second;
        return hostinfo::encodeDisks({sda});
      },
      std::chrono::minutes(1));
  h.fresh = [last = 0](const Json& extra) mutable {
    const int now = extra.contains("temps") ? extra["temps"].value("sda", 0) : 0;
    const bool changed = now != last;
    last = now;
    return changed;
  };
}

struct Row {
  const char* source;
  std::chrono::seconds every;  // the least time between two passes
  void (*attach)(StepHost&);
};

// One row per source that measures against its previous pass or runs at most once per
// period. A row names the source's period and its attach function, which builds the source
// on the host (own), sets its field of the inputs, changes the host at each tick and says in
// fresh whether a sample carries a new pass, checking what that pass measured.
const Row kRows[] = {
    {"users", kUserPassEvery, attachUsers},
    {"cores (clock file listing)", metrics::kCpuRelistEvery, attachCpuClocks},
    {"temps (stored disks)", std::chrono::minutes(1), attachStoredDiskTemps},
};

TEST(ClockStep, EverySourceKeepsItsPeriodAndItsSpans) {
  struct Step {
    const char* name;
    seconds by;
  };
  const Step steps[] = {{"set back an hour", -hours(1)}, {"set forward an hour", hours(1)}};
  // The wall clock moves between the samples at these steady seconds.
  constexpr int kStepAfter = 2;
  for (const Row& row : kRows) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(row.source) + ", clock " + step.name);
      StepHost h;
      row.attach(h);
      h.tick();
      Collector collector(h.tree.host(), h.inputs, kWall0, kSteady0);
      // Enough samples, one a steady second, for the first pass and two periods after it.
      const int last = 1 + 3 * static_cast<int>(row.every.count());
      std::vector<int> fresh;  // the seconds of the samples with a new pass
      for (h.second = 1; h.second <= last; ++h.second) {
        h.tick();
        const seconds at(h.second);
        const timefmt::SysTime wall = kWall0 + at + (h.second > kStepAfter ? step.by : seconds(0));
        const protocol::Sample s = collector.sample(wall, kSteady0 + at);
        if (h.fresh(Json::parse(s.Extra))) fresh.push_back(h.second);
      }
      ASSERT_GE(fresh.size(), 3u) << "the first pass and two periods after it";
      EXPECT_LE(fresh.front(), 1 + row.every.count()) << "the first pass came late";
      for (size_t i = 1; i < fresh.size(); ++i) {
        EXPECT_EQ(fresh[i] - fresh[i - 1], row.every.count())
            << "passes at seconds " << fresh[i - 1] << " and " << fresh[i];
      }
    }
  }
}

}  // namespace
}  // namespace qv::sources
