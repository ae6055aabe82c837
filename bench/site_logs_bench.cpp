// The per-site log follower against its floors, in the same run, floor and subject
// alternating within each iteration (medians of the thread's CPU time compared):
// - counting: a pass that reads an 8 MiB access log (fresh each iteration, from the page
//   cache) and counts it, against opening the same file, reading the same bytes with the same
//   256 KiB reads and finding the line ends with memchr; goal within 2x;
// - idle: a pass over 500 followed files that did not change, against one stat of each path
//   and one fstat of each kept descriptor; goal within 1.3x. Also heap allocations per pass;
// - idle sites in the service: the service's sources and collector (SourceSet, as the service
//   builds them, on the live host) over 10 s of samples (1 s apart on the steady clock) with
//   500 sites (1,000 files) whose logs stay idle, against the same without sites; goal at most
//   1.02. The delivery (about a third of the service's CPU) is in neither, so the ratio to the
//   whole service is lower still. Then the follower alone over the same 10 s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "config/config.h"
#include "sources/site_logs.h"
#include "sources/source_set.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using qv::bench::median;
using qv::bench::threadCpuNanos;

constexpr size_t kChunk = 256 * 1024;
const qv::SteadyTime kNow{std::chrono::seconds(1'000)};

// A directory of its own under the temporary directory, removed at the end.
struct Dir {
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "qv-site-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Dir() { fs::remove_all(path); }
  std::string path;
};

// Access log lines as nginx writes them, statuses and sizes varied.
std::string accessLog(size_t bytes) {
  static const char* const kPaths[] = {"/", "/wp-login.php", "/static/app.4f2c1b.js",
                                       "/api/v1/items?page=2&sort=desc", "/favicon.ico"};
  static const int kStatus[] = {200, 200, 200, 304, 301, 404, 500, 200};
  std::string s;
  char line[512];
  for (unsigned i = 0; s.size() < bytes; ++i) {
    std::snprintf(line, sizeof line,
                  "203.0.113.%u - - [10/Oct/2024:13:55:%02u +0000] \"GET %s HTTP/1.1\" %d %u "
                  "\"https://example.com/\" \"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 "
                  "(KHTML, like Gecko) Chrome/120.0 Safari/537.36\"\n",
                  i % 250, i % 60, kPaths[i % 5], kStatus[i % 8], (i * 7919) % 50000);
    s += line;
  }
  return s;
}

size_t floorRead(const std::string& path, char* buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  size_t lines = 0;
  off_t pos = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, kChunk, pos);
    if (n <= 0) break;
    pos += n;
    const char* p = buf;
    const char* const end = buf + n;
    while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(nl) + 1;
    }
  }
  ::close(fd);
  return lines;
}

std::map<std::string, std::string> gSummary;
// The service's 10 s without sites, from the run that measured it, for the follower's ratio.
double gWithoutSitesNs = 0;

void BM_CountingVsMemchr(benchmark::State& state) {
  Dir dir;
  const std::string path = dir.path + "/access.log";
  const std::string log = accessLog(8 << 20);
  std::ofstream(path, std::ios::binary) << "";
  qv::sources::LogFollower follower(qv::HostFs(), {{"example.com", path, ""}}, nullptr, nullptr,
                                    kNow);
  std::vector<char> buf(kChunk);
  std::vector<int64_t> floorNs, passNs;
  int64_t counted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Rotated by rename and written anew: the pass reads the whole new file. Two earlier
    // generations stay on disk while the follower may hold them, so that no pass pays for the
    // kernel's freeing of a deleted 8 MiB file as its last descriptor closes.
    fs::remove(path + ".2");
    if (fs::exists(path + ".1")) fs::rename(path + ".1", path + ".2");
    if (fs::exists(path)) fs::rename(path, path + ".1");
    std::ofstream(path, std::ios::binary) << log;
    state.ResumeTiming();
    const int64_t t0 = threadCpuNanos();
    benchmark::DoNotOptimize(floorRead(path, buf.data()));
    const int64_t t1 = threadCpuNanos();
    const std::vector<qv::metrics::SiteTraffic> got = follower.pass();
    const int64_t t2 = threadCpuNanos();
    if (!got.empty()) counted = got[0].Counts.req;
    floorNs.push_back(t1 - t0);
    passNs.push_back(t2 - t1);
  }
  const double f = median(floorNs);
  const double p = median(passNs);
  const double mib = static_cast<double>(log.size()) / (1 << 20);
  char line[320];
  std::snprintf(line, sizeof line,
                "counting %.0f MiB (%lld lines): pass / floor = %.2f (median thread CPU time "
                "%.2f ms / %.2f ms, %.0f MiB/s; goal: at most 2.00)\n",
                mib, static_cast<long long>(counted), f > 0 ? p / f : 0, p / 1e6, f / 1e6,
                mib / (p / 1e9));
  gSummary["1 counting"] = line;
}

void BM_IdlePassVsStatFstat(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Dir dir;
  std::vector<qv::sources::SiteFiles> sites;
  std::vector<std::string> paths;
  const std::string some = accessLog(4096);
  for (int i = 0; i < n; ++i) {
    const std::string p = dir.path + "/site" + std::to_string(i) + ".access.log";
    std::ofstream(p, std::ios::binary) << some;
    paths.push_back(p);
    sites.push_back({"site" + std::to_string(i) + ".example", p, ""});
  }
  qv::sources::LogFollower follower(qv::HostFs(), sites, nullptr, nullptr, kNow);
  std::vector<int> fds;
  for (const std::string& p : paths) fds.push_back(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<int64_t> floorNs, passNs;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const int64_t t0 = threadCpuNanos();
    for (int i = 0; i < n; ++i) {
      struct stat a, b;
      benchmark::DoNotOptimize(::stat(paths[i].c_str(), &a));
      benchmark::DoNotOptimize(::fstat(fds[i], &b));
    }
    const int64_t t1 = threadCpuNanos();
    const uint64_t a0 = qv::bench::allocationCount();
    benchmark::DoNotOptimize(follower.pass());
    allocations += qv::bench::allocationCount() - a0;
    const int64_t t2 = threadCpuNanos();
    floorNs.push_back(t1 - t0);
    passNs.push_back(t2 - t1);
  }
  for (int fd : fds) ::close(fd);
  const double f = median(floorNs);
  const double p = median(passNs);
  char line[320];
  std::snprintf(line, sizeof line,
                "idle pass over %d files: pass / floor = %.2f (median thread CPU time %.0f us / "
                "%.0f us; goal: at most 1.30); %.1f heap allocations per pass\n",
                n, f > 0 ? p / f : 0, p / 1000, f / 1000,
                static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  gSummary["2 idle"] = line;
}

int64_t processCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The service's sources and collector with and without 500 idle sites, 10 samples each (10 s of
// the service on a steady clock advanced 1 s a sample), alternating; the process's CPU time, so
// that the sources' helper threads count.
void BM_IdleSitesVsSampling(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Dir dir;
  qv::config::Config with;
  const std::string some = accessLog(4096);
  for (int i = 0; i < n; ++i) {
    const std::string base = dir.path + "/site" + std::to_string(i);
    std::ofstream(base + ".access.log", std::ios::binary) << some;
    std::ofstream(base + ".error.log", std::ios::binary) << "";
    with.Logs.push_back(
        {"site" + std::to_string(i) + ".example", base + ".access.log", base + ".error.log"});
  }
  const qv::config::Config without;
  const qv::sources::StoredKey nothingStored = [](std::string_view) { return std::string(); };
  qv::sources::SourceSet withSites(with, qv::HostFs(), dir.path + "/with.db", nullptr,
                                   nothingStored);
  qv::sources::SourceSet withoutSites(without, qv::HostFs(), dir.path + "/without.db", nullptr,
                                      nothingStored);
  const auto wall = [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
  qv::SteadyTime steady = std::chrono::steady_clock::now();
  const auto tenSeconds = [&](qv::sources::SourceSet& set, qv::SteadyTime from) {
    const int64_t t0 = processCpuNanos();
    for (int s = 1; s <= 10; ++s) {
      benchmark::DoNotOptimize(set.collector().sample(wall(), from + std::chrono::seconds(s)));
    }
    return processCpuNanos() - t0;
  };
  // The first samples prime the rates and the passes.
  tenSeconds(withSites, steady);
  tenSeconds(withoutSites, steady);
  // Which goes first alternates: the second of two runs of the same work is cheaper here.
  std::vector<int64_t> withNs, withoutNs, differenceNs;
  bool withFirst = false;
  for (auto _ : state) {
    steady += std::chrono::seconds(10);
    int64_t a = 0;
    int64_t b = 0;
    if (withFirst) {
      a = tenSeconds(withSites, steady);
      b = tenSeconds(withoutSites, steady);
    } else {
      b = tenSeconds(withoutSites, steady);
      a = tenSeconds(withSites, steady);
    }
    withFirst = !withFirst;
    withNs.push_back(a);
    withoutNs.push_back(b);
    differenceNs.push_back(a - b);
  }
  const double a = median(withNs);
  const double b = median(withoutNs);
  const double d = median(differenceNs);
  gWithoutSitesNs = b;
  char line[400];
  std::snprintf(line, sizeof line,
                "%d idle sites (%zu files) over 10 s of samples: with / without = %.3f (median "
                "process CPU time %.2f ms / %.2f ms; median of the paired differences %.0f us, "
                "%.3f of without; goal: at most 1.02)\n",
                n, with.Logs.size() * 2, b > 0 ? a / b : 0, a / 1e6, b / 1e6, d / 1000,
                b > 0 ? (b + d) / b : 0);
  gSummary["3 idle sites"] = line;
}

// The follower alone over the same 10 s: the events read at each sample, one pass with its
// slice of the paths.
void BM_IdleFollowerTenSeconds(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Dir dir;
  std::vector<qv::sources::SiteFiles> sites;
  const std::string some = accessLog(4096);
  for (int i = 0; i < n; ++i) {
    const std::string base = dir.path + "/site" + std::to_string(i);
    std::ofstream(base + ".access.log", std::ios::binary) << some;
    std::ofstream(base + ".error.log", std::ios::binary) << "";
    sites.push_back(
        {"site" + std::to_string(i) + ".example", base + ".access.log", base + ".error.log"});
  }
  qv::SteadyTime steady = kNow;
  qv::sources::LogFollower follower(qv::HostFs(), sites, nullptr, nullptr, steady);
  const qv::timefmt::SysTime wall{};
  std::vector<int64_t> ns;
  size_t lookedAt = 0;
  for (auto _ : state) {
    const int64_t t0 = threadCpuNanos();
    for (int s = 0; s < 10; ++s) {
      steady += std::chrono::seconds(1);
      benchmark::DoNotOptimize(follower.siteTraffic(wall, steady));
    }
    ns.push_back(threadCpuNanos() - t0);
    lookedAt = std::max(lookedAt, follower.lookedAt());
  }
  const double f = median(ns);
  char line[300];
  std::snprintf(line, sizeof line,
                "the follower alone over those 10 s: %.0f us (median thread CPU time; %zu of %zu "
                "files watched, at most %zu looked at in a pass): (without + follower) / without "
                "= %.4f\n",
                f / 1000, follower.watched(), follower.followed(), lookedAt,
                gWithoutSitesNs > 0 ? (gWithoutSitesNs + f) / gWithoutSitesNs : 0);
  gSummary["4 follower"] = line;
}

}  // namespace

BENCHMARK(BM_CountingVsMemchr)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_IdlePassVsStatFstat)->Arg(500)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_IdleSitesVsSampling)->Arg(500)->Unit(benchmark::kMillisecond)->MinTime(10.0);
BENCHMARK(BM_IdleFollowerTenSeconds)->Arg(500)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [key, line] : gSummary) std::fputs(line.c_str(), stdout);
  benchmark::Shutdown();
  return 0;
}
