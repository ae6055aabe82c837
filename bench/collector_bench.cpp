// One collector sample on the live host beside a floor that opens, reads (4 KiB at a time)
// and closes the very files a sample opened, with no parsing; the two alternate within each
// iteration. Also counts heap allocations per sample and per file read (operator new is
// replaced here). The goal is a sample within 1.5x of the floor.
// Then the same on generated host trees of 2 and 256 CPUs (per-CPU /proc/stat lines,
// cpufreq clocks and a /proc/cpuinfo entry each), to show how a sample's cost grows with
// the number of CPUs.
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
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "sources/collector.h"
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

using qv::sources::Collector;

std::vector<std::string> filesOfOneSample(Collector& c) {
  std::vector<std::string> opened;
  gOpened = &opened;
  gRecording = true;
  benchmark::DoNotOptimize(c.sample(wallNow()));
  gRecording = false;
  gOpened = nullptr;
  return opened;
}

const std::vector<std::string>& sampleFiles() {
  static const std::vector<std::string> files = [] {
    Collector c;
    return filesOfOneSample(c);
  }();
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
struct Timing {
  double floorNs = 0;
  double sampleNs = 0;
  double allocsPerSample = 0;
};

Timing sampleVsFloor(benchmark::State& state, Collector& c, const std::vector<std::string>& files) {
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
  Timing t{median(floorNs), median(sampleNs),
           static_cast<double>(allocations) / static_cast<double>(state.iterations())};
  state.counters["floor_us"] = t.floorNs / 1000;
  state.counters["sample_us"] = t.sampleNs / 1000;
  state.counters["ratio"] = t.floorNs > 0 ? t.sampleNs / t.floorNs : 0;
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["allocs/sample"] = t.allocsPerSample;
  return t;
}

void BM_SampleVsFloor(benchmark::State& state) {
  const std::vector<std::string>& files = sampleFiles();
  Collector c;
  const Timing t = sampleVsFloor(state, c, files);
  const double perFile = t.allocsPerSample / static_cast<double>(files.size());
  state.counters["allocs/file"] = perFile;
  char line[256];
  std::snprintf(line, sizeof line,
                "sample / floor = %.2f (median thread CPU time per call %.0f us / %.0f us; "
                "goal: at most 1.50)\n%.1f heap allocations per sample, %.1f per file read\n",
                t.floorNs > 0 ? t.sampleNs / t.floorNs : 0, t.sampleNs / 1000, t.floorNs / 1000,
                t.allocsPerSample, perFile);
  gSummary = line;
}

// A host tree of n CPUs in a fresh temporary directory, removed at the end: /proc/stat with a
// line per CPU, /proc/cpuinfo with an entry of the usual size per CPU, a cpufreq clock per
// CPU, and the live host's other /proc files the collector reads.
class CpuTree {
 public:
  explicit CpuTree(int n) {
    std::string dir = (std::filesystem::temp_directory_path() / "qv-cpus.XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    root_ = dir;
    std::string stat = "cpu  100 0 100 1000 10 0 0 0 0 0\n";
    std::string cpuinfo;
    for (int i = 0; i < n; ++i) {
      stat += "cpu" + std::to_string(i) + " 10 0 10 100 1 0 0 0 0 0\n";
      cpuinfo += "processor\t: " + std::to_string(i) +
                 "\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU\n"
                 "cpu MHz\t\t: 2400.000\ncache size\t: 36608 KB\nflags\t\t: " +
                 std::string(1200, 'f') + "\n\n";
      write("/sys/devices/system/cpu/cpu" + std::to_string(i) + "/cpufreq/scaling_cur_freq",
            std::to_string(1200000 + 1000 * i) + "\n");
    }
    for (const char* live :
         {"/proc/loadavg", "/proc/meminfo", "/proc/net/dev", "/proc/diskstats", "/proc/uptime",
          "/proc/sys/fs/file-nr", "/proc/net/sockstat", "/proc/net/sockstat6", "/proc/net/snmp",
          "/proc/net/netstat", "/proc/pressure/cpu", "/proc/pressure/memory", "/proc/pressure/io",
          "/proc/sys/kernel/random/boot_id"}) {
      std::ifstream in(live);
      write(live, std::string(std::istreambuf_iterator<char>(in), {}));
    }
    stat += "procs_running 2\nprocs_blocked 0\n";
    write("/proc/stat", stat);
    write("/proc/cpuinfo", cpuinfo);
  }
  ~CpuTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  CpuTree(const CpuTree&) = delete;
  CpuTree& operator=(const CpuTree&) = delete;

  const std::string& root() const { return root_; }

 private:
  void write(const std::string& path, const std::string& text) const {
    const std::filesystem::path p = root_ + path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  std::string root_;
};

// CPU count -> median sample time and the run's line, for the growth printed at the end
// (the last run of each count wins).
std::map<int64_t, double> gByCpus;
std::map<int64_t, std::string> gCpuLines;

void BM_FixtureCpus(benchmark::State& state) {
  const CpuTree tree(static_cast<int>(state.range(0)));
  Collector c{qv::HostFs(tree.root())};
  c.sample(wallNow());
  const std::vector<std::string> files = filesOfOneSample(c);
  const Timing t = sampleVsFloor(state, c, files);
  gByCpus[state.range(0)] = t.sampleNs;
  char line[256];
  std::snprintf(line, sizeof line,
                "%lld CPUs: sample %.0f us, floor %.0f us (%.2f), %zu files, %.1f allocations\n",
                static_cast<long long>(state.range(0)), t.sampleNs / 1000, t.floorNs / 1000,
                t.floorNs > 0 ? t.sampleNs / t.floorNs : 0, files.size(), t.allocsPerSample);
  gCpuLines[state.range(0)] = line;
}

}  // namespace

BENCHMARK(BM_SampleVsFloor)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_FixtureCpus)->Arg(2)->Arg(256)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

int main(int argc, char** argv) {
  realOpen();
  benchmark::Initialize(&argc, argv);
  std::printf("files opened by one sample: %zu\n", sampleFiles().size());
  if (argc > 1 && std::string(argv[1]) == "--list-files") {
    for (const std::string& f : sampleFiles()) std::printf("  %s\n", f.c_str());
  }
  benchmark::RunSpecifiedBenchmarks();
  std::fputs(gSummary.c_str(), stdout);
  for (const auto& [cpus, line] : gCpuLines) std::fputs(line.c_str(), stdout);
  if (gByCpus.count(2) > 0 && gByCpus.count(256) > 0 && gByCpus[2] > 0) {
    std::printf("256 CPUs / 2 CPUs = %.2f (sample time; 128 times the CPUs)\n",
                gByCpus[256] / gByCpus[2]);
  }
  benchmark::Shutdown();
  return 0;
}
