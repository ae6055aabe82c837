// One collector sample on the live host beside a floor that opens, reads (4 KiB at a time)
// and closes the very files a sample opened, with no parsing; the two alternate within each
// iteration. Also counts heap allocations per sample and per file read (operator new is
// replaced here). The goal is a sample within 1.5x of the floor.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "metrics/collector.h"
#include "timing.h"

namespace {

// The paths opened while recording: the files one sample reads.
std::atomic<bool> gRecording{false};
std::vector<std::string>* gOpened = nullptr;

using OpenFn = int (*)(const char*, int, ...);
OpenFn realOpen() {
  static OpenFn fn = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
  return fn;
}

qv::timefmt::SysTime wallNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

// Every open of the program passes here, so one recorded sample names its files.
extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (gRecording.load(std::memory_order_relaxed) && gOpened != nullptr) {
    gOpened->emplace_back(path);
  }
  return realOpen()(path, flags, mode);
}

namespace {

using qv::metrics::Collector;

std::vector<std::string> filesOfOneSample() {
  Collector c;
  std::vector<std::string> opened;
  gOpened = &opened;
  gRecording = true;
  benchmark::DoNotOptimize(c.sample(wallNow()));
  gRecording = false;
  gOpened = nullptr;
  return opened;
}

const std::vector<std::string>& sampleFiles() {
  static const std::vector<std::string> files = filesOfOneSample();
  return files;
}

// The floor: the same files, opened, read whole in 4 KiB reads and closed.
size_t readFloor(const std::vector<std::string>& files) {
  char buf[4096];
  size_t total = 0;
  for (const std::string& f : files) {
    int fd = realOpen()(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  return total;
}

// The last run's figures, printed once at the end.
std::string gSummary;

using qv::bench::median;
using qv::bench::threadCpuNanos;

// Floor and sample alternate within every iteration, so load from other processes on the
// machine weighs on both alike; the medians of the thread's CPU time per call are compared.
void BM_SampleVsFloor(benchmark::State& state) {
  const std::vector<std::string>& files = sampleFiles();
  Collector c;
  c.sample(wallNow());  // warm the buffers
  std::vector<int64_t> floorNs, sampleNs;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const int64_t t0 = threadCpuNanos();
    benchmark::DoNotOptimize(readFloor(files));
    const int64_t t1 = threadCpuNanos();
    const uint64_t a0 = qv::bench::allocationCount();
    benchmark::DoNotOptimize(c.sample(wallNow()));
    allocations += qv::bench::allocationCount() - a0;
    const int64_t t2 = threadCpuNanos();
    floorNs.push_back(t1 - t0);
    sampleNs.push_back(t2 - t1);
  }
  const double floorMedian = median(floorNs);
  const double sampleMedian = median(sampleNs);
  const double perSample =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["floor_us"] = floorMedian / 1000;
  state.counters["sample_us"] = sampleMedian / 1000;
  state.counters["ratio"] = floorMedian > 0 ? sampleMedian / floorMedian : 0;
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["allocs/sample"] = perSample;
  state.counters["allocs/file"] = perSample / static_cast<double>(files.size());
  char line[256];
  std::snprintf(line, sizeof line,
                "sample / floor = %.2f (median thread CPU time per call %.0f us / %.0f us; "
                "goal: at most 1.50)\n%.1f heap allocations per sample, %.1f per file read\n",
                state.counters["ratio"].value, sampleMedian / 1000, floorMedian / 1000, perSample,
                perSample / static_cast<double>(files.size()));
  gSummary = line;
}

}  // namespace

BENCHMARK(BM_SampleVsFloor)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

int main(int argc, char** argv) {
  realOpen();
  benchmark::Initialize(&argc, argv);
  std::printf("files opened by one sample: %zu\n", sampleFiles().size());
  if (argc > 1 && std::string(argv[1]) == "--list-files") {
    for (const std::string& f : sampleFiles()) std::printf("  %s\n", f.c_str());
  }
  benchmark::RunSpecifiedBenchmarks();
  std::fputs(gSummary.c_str(), stdout);
  benchmark::Shutdown();
  return 0;
}
