// The two per-sample sources that read outside documents, each against a floor that only
// fetches the same bytes:
// - Firewall: FirewallFile::firewall of an unchanged counters file of 1,000 counters (kept
//   decoded), against one stat of the file (goal: within 1.5x); and of a file seen for the
//   first time, against opening, stat'ing, reading and closing it (no goal);
// - Bind: BindReader::readBind of a 200 KB statistics document of a real named (1,082 zones
//   with per-zone statistics) from a loopback server, against the same GET through the same
//   HTTP core without decoding. The listeners of the port are asked of the kernel (sock_diag)
//   before and after each request.
// Floor and subject alternate within every iteration, so load from other processes weighs on
// both alike; the medians of the thread's CPU time per call are compared.
//
// The Bind pair must meet the same memory: each call frees its 200 KB reply before the other
// runs, the two take turns going first, and the allocator is told to keep freed memory
// instead of handing it back to the kernel. Otherwise a call whose body lands on memory just
// returned pays a page fault for every 4 KiB of it (about 50 faults, 0.3 to 0.5 ms on a
// virtual machine), and which call that is depends on the order and on what else the heap
// holds. The reader's own thread reuses its memory the same way once warm.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "sources/bind.h"
#include "sources/bind_internal.h"
#include "sources/firewall.h"
#include "timing.h"
#include "transport/http.h"

#ifndef QV_TESTDATA
#error "QV_TESTDATA must name the test data directory"
#endif

namespace {

using namespace qv;

using qv::bench::median;
using qv::bench::threadCpuNanos;

// The last run of each benchmark, printed once at the end.
std::map<std::string, std::string> gSummary;

// goal 0: no goal, the ratio is for information.
void report(benchmark::State& /*state*/, const std::string& what, std::vector<int64_t>& subjectNs,
            std::vector<int64_t>& floorNs, double goal, const std::string& extra = "") {
  const double s = median(subjectNs);
  const double f = median(floorNs);
  char goalText[64] = "no goal";
  if (goal > 0) std::snprintf(goalText, sizeof goalText, "goal: at most %.2f", goal);
  char line[512];
  std::snprintf(line, sizeof line,
                "%s / floor = %.2f (median thread CPU time per call %.2f us / %.2f us; %s)%s\n",
                what.c_str(), f > 0 ? s / f : 0, s / 1000, f / 1000, goalText, extra.c_str());
  gSummary[what] = line;
}

// Minor page faults of the calling thread so far.
int64_t threadFaults() {
  rusage r{};
  ::getrusage(RUSAGE_THREAD, &r);
  return r.ru_minflt;
}

// The floor of the firewall file: what any reader must do to have its bytes.
size_t readBytes(const std::string& path, std::string& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  ::fstat(fd, &st);
  buf.resize(16384);
  size_t total = 0;
  for (;;) {
    if (total == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(fd, buf.data() + total, buf.size() - total);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  return total;
}

void BM_FirewallVsFloor(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / "qv-bench-firewall";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/firewall.json";
  sources::FirewallCounters counters;
  for (int i = 0; i < 1000; ++i) {
    counters["filter/drop_" + std::to_string(i) + "_ssh_bruteforce"] = int64_t{1} << (i % 40);
  }
  if (!sources::writeFirewall(path, counters)) {
    state.SkipWithError("cannot write the counters file");
    return;
  }
  // Samples a few seconds after the file was written: fresh, and settled enough to be kept.
  const auto now = [] {
    return timefmt::SysTime(std::chrono::system_clock::now() + std::chrono::seconds(5));
  };
  sources::FirewallFile kept(path);
  const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string buf;
  std::vector<int64_t> readFloorNs, newNs, statNs, fstatNs, unchangedNs;
  for (auto _ : state) {
    // A file seen for the first time: opened, read and decoded.
    const int64_t t0 = threadCpuNanos();
    benchmark::DoNotOptimize(readBytes(path, buf));
    const int64_t t1 = threadCpuNanos();
    sources::FirewallFile fresh(path);
    const auto got = fresh.firewall(now());
    const int64_t t2 = threadCpuNanos();
    // The same file again at the next sample: one stat.
    struct stat st {};
    benchmark::DoNotOptimize(::stat(path.c_str(), &st));
    const int64_t t3 = threadCpuNanos();
    benchmark::DoNotOptimize(::fstat(held, &st));
    const int64_t t4 = threadCpuNanos();
    const auto again = kept.firewall(now());
    const int64_t t5 = threadCpuNanos();
    if (!got || got->size() != 1000 || !again || again->size() != 1000) {
      state.SkipWithError("the counters file did not read back");
      break;
    }
    readFloorNs.push_back(t1 - t0);
    newNs.push_back(t2 - t1);
    statNs.push_back(t3 - t2);
    fstatNs.push_back(t4 - t3);
    unchangedNs.push_back(t5 - t4);
  }
  ::close(held);
  char extra[200];
  std::snprintf(extra, sizeof extra, "\n  against fstat of an open descriptor: %.2f (%.2f us)",
                median(unchangedNs) / median(fstatNs), median(fstatNs) / 1000);
  report(state, "Firewall of an unchanged file (1,000 counters) against one stat", unchangedNs,
         statNs, 1.5, extra);
  report(state, "Firewall of a new file of 1,000 counters against reading it", newNs, readFloorNs,
         0, "\n  file of " + std::to_string(std::filesystem::file_size(path)) + " bytes");
  std::filesystem::remove_all(dir);
}

void BM_BindVsFloor(benchmark::State& state) {
  std::ifstream in(QV_TESTDATA "/bind/stats-1082-zones.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string document = ss.str();
  httplib::Server server;
  server.Get("/json/v1", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(document, "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/json/v1";

  sources::BindReader reader(HostFs(), nullptr, url);
  sources::ListenerQuery query;
  transport::Http http(transport::HttpOptions{
      .timeout = sources::kBindTimeout, .caFile = "", .proxyFromEnvironment = false});
  // Freed memory stays with the process: the heap is never trimmed and large blocks get no
  // mappings of their own (see the top of this file).
  ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  std::vector<int64_t> floorNs, subjectNs, decodeNs, listenersNs;
  int64_t floorFaults = 0, subjectFaults = 0, calls = 0;
  // Each call frees what it read before the next one runs.
  auto floorCall = [&] {
    const int64_t f0 = threadFaults();
    const int64_t t0 = threadCpuNanos();
    const Result<transport::HttpReply> bytes = http.get(Context(), url, sources::kBindMaxBody);
    const int64_t t1 = threadCpuNanos();
    floorFaults += threadFaults() - f0;
    floorNs.push_back(t1 - t0);
    return bytes && bytes->body.size() == document.size();
  };
  auto subjectCall = [&] {
    const int64_t f0 = threadFaults();
    const int64_t t0 = threadCpuNanos();
    const std::optional<sources::BindStats> stats = reader.readBind();
    const int64_t t1 = threadCpuNanos();
    subjectFaults += threadFaults() - f0;
    subjectNs.push_back(t1 - t0);
    return stats && stats->Zones == 1082;
  };
  for (auto _ : state) {
    // Each goes first every other time, so neither always finds what the other left.
    const bool floorFirst = calls % 2 == 0;
    const bool read = floorFirst ? floorCall() && subjectCall() : subjectCall() && floorCall();
    ++calls;
    const int64_t t0 = threadCpuNanos();
    auto doc = sources::decodeBindDoc(document);
    auto mapped = doc ? sources::fromBindDoc(*doc) : std::nullopt;
    const int64_t t1 = threadCpuNanos();
    benchmark::DoNotOptimize(query(static_cast<uint16_t>(port)));
    const int64_t t2 = threadCpuNanos();
    if (!read || !mapped) {
      state.SkipWithError("the statistics did not read back");
      break;
    }
    decodeNs.push_back(t1 - t0);
    listenersNs.push_back(t2 - t1);
  }
  server.stop();
  serving.join();
  const double perCall = calls > 0 ? static_cast<double>(calls) : 1;
  char extra[384];
  std::snprintf(extra, sizeof extra,
                "\n  of which decoding and mapping the %zu-byte document: %.1f us; asking the "
                "kernel for the listeners once (twice per request): %.1f us"
                "\n  page faults per call: %.1f / %.1f",
                document.size(), median(decodeNs) / 1000, median(listenersNs) / 1000,
                static_cast<double>(subjectFaults) / perCall,
                static_cast<double>(floorFaults) / perCall);
  report(state, "Bind of a 200 KB document", subjectNs, floorNs, 2.0, extra);
}

}  // namespace

BENCHMARK(BM_FirewallVsFloor)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_BindVsFloor)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [what, line] : gSummary) std::fputs(line.c_str(), stdout);
  benchmark::Shutdown();
  return 0;
}
