// The per-user pass over the live host's process table, with 75 and with 2000 extra idle
// processes, beside a floor that does in the same run only what such a pass cannot avoid:
// it lists /proc, stats every process directory and opens, reads (4 KiB at a time) and
// closes its stat and statm, relative to one directory handle, parsing nothing. Floor and
// pass alternate within each iteration; the medians of the thread's CPU time are compared.
// Also counts heap allocations per pass (operator new is replaced here). The goal is a pass
// within 1.3x of the floor at both counts.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "sources/users.h"
#include "timing.h"

namespace {

using qv::bench::median;
using qv::bench::threadCpuNanos;

// Idle children that wait for a signal, gone with the program even if it is killed.
class Idle {
 public:
  explicit Idle(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) ::pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Idle() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// The floor: list /proc, then per process one fstatat and two whole reads.
size_t floorPass() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return 0;
  const int fd = ::dirfd(dir);
  char buf[4096];
  char path[sizeof(dirent::d_name) + 8];
  size_t total = 0;
  while (const dirent* ent = ::readdir(dir)) {
    if (ent->d_name[0] < '0' || ent->d_name[0] > '9') continue;
    struct stat st;
    if (::fstatat(fd, ent->d_name, &st, 0) != 0) continue;
    for (const char* file : {"stat", "statm"}) {
      std::snprintf(path, sizeof path, "%s/%s", ent->d_name, file);
      const int f = ::openat(fd, path, O_RDONLY | O_CLOEXEC);
      if (f < 0) continue;
      for (;;) {
        const ssize_t n = ::read(f, buf, sizeof buf);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
      }
      ::close(f);
    }
  }
  ::closedir(dir);
  return total;
}

int processCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* ent = ::readdir(d)) n += ent->d_name[0] >= '0' && ent->d_name[0] <= '9';
    ::closedir(d);
  }
  return n;
}

// The last run of each process count, printed once at the end.
std::map<int64_t, std::string> gSummary;

void BM_PassVsFloor(benchmark::State& state) {
  Idle idle(static_cast<int>(state.range(0)));
  qv::sources::ProcessWalker walker{qv::HostFs()};
  // Each call is 5 s after the last one, so each makes a whole pass.
  qv::timefmt::SysTime now{std::chrono::seconds(1'700'000'000)};
  qv::SteadyTime steady{std::chrono::seconds(1'000'000)};
  for (int i = 0; i < 3; ++i) {  // the first passes read every cgroup file
    walker.sampleUsers(now, steady);
    now += std::chrono::seconds(5);
    steady += std::chrono::seconds(5);
  }
  const int procs = processCount();
  std::vector<int64_t> floorNs, passNs;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const int64_t t0 = threadCpuNanos();
    benchmark::DoNotOptimize(floorPass());
    const int64_t t1 = threadCpuNanos();
    const uint64_t a0 = qv::bench::allocationCount();
    benchmark::DoNotOptimize(walker.sampleUsers(now, steady));
    allocations += qv::bench::allocationCount() - a0;
    const int64_t t2 = threadCpuNanos();
    now += std::chrono::seconds(5);
    steady += std::chrono::seconds(5);
    floorNs.push_back(t1 - t0);
    passNs.push_back(t2 - t1);
  }
  const double floorMedian = median(floorNs);
  const double passMedian = median(passNs);
  const double perPass = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["procs"] = procs;
  state.counters["floor_us"] = floorMedian / 1000;
  state.counters["pass_us"] = passMedian / 1000;
  state.counters["ratio"] = floorMedian > 0 ? passMedian / floorMedian : 0;
  state.counters["allocs/pass"] = perPass;
  char line[320];
  std::snprintf(line, sizeof line,
                "+%lld idle, %d processes: pass / floor = %.2f (median thread CPU time %.0f us / "
                "%.0f us, %.2f us per process; goal: at most 1.30); %.1f heap allocations per "
                "pass\n",
                static_cast<long long>(state.range(0)), procs, state.counters["ratio"].value,
                passMedian / 1000, floorMedian / 1000, passMedian / 1000 / procs, perPass);
  gSummary[state.range(0)] = line;
}

}  // namespace

BENCHMARK(BM_PassVsFloor)->Arg(75)->Arg(2000)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [extra, line] : gSummary) std::fputs(line.c_str(), stdout);
  benchmark::Shutdown();
  return 0;
}
