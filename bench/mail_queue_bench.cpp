// The mail queue walk against its floor, in the same run, floor and subject alternating within
// each iteration (medians of the thread's CPU time compared), over a generated Postfix spool
// of 100,000 queue files (deferred hashed into 16 directories, as Postfix does by default):
// - walk: the minute's walk, every file already seen by the walk before (no stat), against a
//   bare getdents64 walk of the same directories (open, list with 32 KiB reads, count);
//   goal within 1.3x;
// - first walk: the walk at the service's start, one statx for every file (for the record).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sources/mail_queue.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using qv::bench::median;
using qv::bench::threadCpuNanos;

constexpr int kMessages = 100'000;

std::map<std::string, std::string> gSummary;

// A Postfix spool under a host root of its own, removed at the end.
struct Spool {
  Spool() {
    std::string tmpl = (fs::temp_directory_path() / "qv-mail-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    const std::string q = root + "/var/spool/postfix";
    for (const char* d : {"maildrop", "incoming", "active", "hold"}) dirs.push_back(q + "/" + d);
    dirs.push_back(q + "/deferred");
    for (const char* h :
         {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "A", "B", "C", "D", "E", "F"}) {
      dirs.push_back(q + "/deferred/" + h);
    }
    for (const std::string& d : dirs) fs::create_directories(d);
    // 2% maildrop, 2% incoming, 5% active, 1% hold, the rest deferred.
    for (int i = 0; i < kMessages; ++i) {
      const int pick = i % 100;
      char name[32];
      std::snprintf(name, sizeof name, "%05X%07X", i * 7 % 0xFFFFF, i);
      std::string dir;
      if (pick < 2) {
        dir = dirs[0];
      } else if (pick < 4) {
        dir = dirs[1];
      } else if (pick < 9) {
        dir = dirs[2];
      } else if (pick < 10) {
        dir = dirs[3];
      } else {
        dir = q + "/deferred/" + name[4];
      }
      const int fd = ::open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  }
  ~Spool() { fs::remove_all(root); }
  std::string root;
  std::vector<std::string> dirs;
};

Spool& spool() {
  static Spool s;
  return s;
}

// Opens each directory and counts its entries with getdents64: nothing but the listing.
int64_t floorWalk(const std::vector<std::string>& dirs) {
  alignas(8) static char buf[32 * 1024];
  int64_t n = 0;
  for (const std::string& d : dirs) {
    const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (;;) {
      const long got = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
      if (got <= 0) break;
      for (long off = 0; off < got;) {
        const auto* e = reinterpret_cast<const dirent64*>(buf + off);
        n += e->d_name[0] != '.';
        off += e->d_reclen;
      }
    }
    ::close(fd);
  }
  return n;
}

void report(const char* key, const char* what, std::vector<int64_t>& floorNs,
            std::vector<int64_t>& walkNs, const char* goal) {
  const double f = median(floorNs);
  const double w = median(walkNs);
  char line[320];
  std::snprintf(line, sizeof line,
                "%s over %d queue files: walk / getdents floor = %.2f (median thread CPU time "
                "%.1f ms / %.1f ms%s)\n",
                what, kMessages, f > 0 ? w / f : 0, w / 1e6, f / 1e6, goal);
  gSummary[key] = line;
}

void BM_WalkVsGetdents(benchmark::State& state) {
  Spool& s = spool();
  qv::sources::MailQueue queue{qv::HostFs(s.root)};
  const auto now = std::chrono::system_clock::now();
  if (!queue.walk(now) || queue.walk(now)->queued != kMessages) {
    state.SkipWithError("the walk did not count the spool");
    return;
  }
  std::vector<int64_t> floorNs;
  std::vector<int64_t> walkNs;
  for (auto _ : state) {
    const int64_t t0 = threadCpuNanos();
    benchmark::DoNotOptimize(floorWalk(s.dirs));
    const int64_t t1 = threadCpuNanos();
    benchmark::DoNotOptimize(queue.walk(now));
    const int64_t t2 = threadCpuNanos();
    floorNs.push_back(t1 - t0);
    walkNs.push_back(t2 - t1);
  }
  report("1 walk", "minute's walk", floorNs, walkNs, "; goal: at most 1.30");
}

void BM_FirstWalkVsGetdents(benchmark::State& state) {
  Spool& s = spool();
  const auto now = std::chrono::system_clock::now();
  std::vector<int64_t> floorNs;
  std::vector<int64_t> walkNs;
  for (auto _ : state) {
    qv::sources::MailQueue queue{qv::HostFs(s.root)};
    const int64_t t0 = threadCpuNanos();
    benchmark::DoNotOptimize(floorWalk(s.dirs));
    const int64_t t1 = threadCpuNanos();
    benchmark::DoNotOptimize(queue.walk(now));
    const int64_t t2 = threadCpuNanos();
    floorNs.push_back(t1 - t0);
    walkNs.push_back(t2 - t1);
  }
  report("2 first", "first walk (a statx a file)", floorNs, walkNs, "; once, at start");
}

}  // namespace

BENCHMARK(BM_WalkVsGetdents)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_FirstWalkVsGetdents)->Unit(benchmark::kMillisecond)->MinTime(3.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [key, line] : gSummary) std::fputs(line.c_str(), stdout);
  benchmark::Shutdown();
  return 0;
}
