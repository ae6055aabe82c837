// The mounts step of a sample through the watch that bounds each statfs (MountWatch: the
// calls on a helper thread), over 1 and 8 mount points of this host, beside a floor that
// calls statfs on the same points in the sampling thread itself. CPU time of the whole
// process (the helper's share included), the two alternating within each iteration; the
// medians are compared. What the watch costs beyond the calls is handing them to the helper
// and waiting for it. Goal: one handoff a step, not one a mount point, so that the cost beyond
// the calls at 8 mount points is at most 1.3 times that at 1.
#include <benchmark/benchmark.h>
#include <sys/statfs.h>
#include <time.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/hostfs.h"
#include "sources/mount_watch.h"
#include "timing.h"

namespace {

int64_t processCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Directories of this host's root filesystem, listed as mount points of a counted type: n of
// them make n statfs calls a step, as on a host with n filesystems.
const std::vector<std::string> kPoints = {"/",    "/usr",  "/etc",  "/var",
                                          "/tmp", "/root", "/home", "/opt"};

std::string mountsText(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "/dev/x " + kPoints[i] + " ext4 rw 0 0\n";
  return text;
}

// The last run's medians for each count (the watch's, the floor's), printed at the end.
std::map<int, std::pair<double, double>> gMedians;

void BM_MountsVsInlineStatfs(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string text = mountsText(n);
  qv::sources::MountWatch watch(qv::HostFs(), nullptr);
  benchmark::DoNotOptimize(watch.mountsFrom(text));  // starts the helper
  std::vector<int64_t> floorNs, watchNs;
  for (auto _ : state) {
    const int64_t t0 = processCpuNanos();
    for (int i = 0; i < n; ++i) {
      struct statfs st {};
      benchmark::DoNotOptimize(::statfs(kPoints[i].c_str(), &st));
    }
    const int64_t t1 = processCpuNanos();
    benchmark::DoNotOptimize(watch.mountsFrom(text));
    const int64_t t2 = processCpuNanos();
    floorNs.push_back(t1 - t0);
    watchNs.push_back(t2 - t1);
  }
  const double floor = qv::bench::median(floorNs);
  const double got = qv::bench::median(watchNs);
  state.counters["floor_us"] = floor / 1000;
  state.counters["watch_us"] = got / 1000;
  state.counters["ratio"] = floor > 0 ? got / floor : 0;
  gMedians[n] = {got, floor};
}

}  // namespace

BENCHMARK(BM_MountsVsInlineStatfs)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [n, m] : gMedians) {
    std::printf(
        "%d mount points: watch %.1f us, inline statfs %.1f us (median process CPU time); "
        "beyond the calls %.1f us\n",
        n, m.first / 1000, m.second / 1000, (m.first - m.second) / 1000);
  }
  if (gMedians.count(1) != 0 && gMedians.count(8) != 0) {
    const double one = gMedians[1].first - gMedians[1].second;
    const double eight = gMedians[8].first - gMedians[8].second;
    std::printf("beyond the calls, 8 mount points / 1 = %.2f (goal: at most 1.30)\n",
                one > 0 ? eight / one : 0);
  }
  return 0;
}
