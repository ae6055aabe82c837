// The two per-sample sources that read outside documents, each against a floor that only
// fetches the same bytes:
// - Firewall: FirewallFile::firewall of a fresh counters file of 1,000 counters, against
//   opening, stat'ing, reading and closing that file;
// - Bind: BindReader::readBind of a 200 KB statistics document of a real named (1,082 zones
//   with per-zone statistics) from a loopback server, against the same GET through the same
//   HTTP core without decoding.
// Floor and subject alternate within every iteration, so load from other processes weighs on
// both alike; the medians of the thread's CPU time per call are compared. Goal: within 2x.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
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
#include "timing.h"
#include "metrics/bind.h"
#include "metrics/firewall.h"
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

void report(benchmark::State& state, const std::string& what, std::vector<int64_t>& subjectNs,
            std::vector<int64_t>& floorNs, const std::string& extra = "") {
  const double s = median(subjectNs);
  const double f = median(floorNs);
  state.counters["subject_us"] = s / 1000;
  state.counters["floor_us"] = f / 1000;
  state.counters["ratio"] = f > 0 ? s / f : 0;
  char line[512];
  std::snprintf(line, sizeof line,
                "%s / floor = %.2f (median thread CPU time per call %.1f us / %.1f us; goal: at "
                "most 2.00)%s\n",
                what.c_str(), f > 0 ? s / f : 0, s / 1000, f / 1000, extra.c_str());
  gSummary[what] = line;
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
  metrics::FirewallCounters counters;
  for (int i = 0; i < 1000; ++i) {
    counters["filter/drop_" + std::to_string(i) + "_ssh_bruteforce"] = int64_t{1} << (i % 40);
  }
  if (!metrics::writeFirewall(path, counters)) {
    state.SkipWithError("cannot write the counters file");
    return;
  }
  const metrics::FirewallFile file(path);
  std::string buf;
  std::vector<int64_t> floorNs, subjectNs;
  for (auto _ : state) {
    const int64_t t0 = threadCpuNanos();
    benchmark::DoNotOptimize(readBytes(path, buf));
    const int64_t t1 = threadCpuNanos();
    const auto got = file.firewall(timefmt::SysTime(std::chrono::system_clock::now()));
    const int64_t t2 = threadCpuNanos();
    if (!got || got->size() != 1000) {
      state.SkipWithError("the counters file did not read back");
      break;
    }
    floorNs.push_back(t1 - t0);
    subjectNs.push_back(t2 - t1);
  }
  report(state, "Firewall of 1,000 counters", subjectNs, floorNs,
         "\n  file of " + std::to_string(std::filesystem::file_size(path)) + " bytes");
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

  metrics::BindReader reader(url);
  transport::Http http(transport::HttpOptions{metrics::kBindTimeout, ""});
  std::vector<int64_t> floorNs, subjectNs, decodeNs;
  for (auto _ : state) {
    const int64_t t0 = threadCpuNanos();
    auto bytes = http.get(Context(), url, metrics::kBindMaxBody);
    const int64_t t1 = threadCpuNanos();
    auto stats = reader.readBind();
    const int64_t t2 = threadCpuNanos();
    auto doc = metrics::decodeBindDoc(document);
    auto mapped = doc ? metrics::fromBindDoc(*doc) : std::nullopt;
    const int64_t t3 = threadCpuNanos();
    if (!bytes || bytes->body.size() != document.size() || !stats || stats->Zones != 1082 ||
        !mapped) {
      state.SkipWithError("the statistics did not read back");
      break;
    }
    floorNs.push_back(t1 - t0);
    subjectNs.push_back(t2 - t1);
    decodeNs.push_back(t3 - t2);
  }
  server.stop();
  serving.join();
  char extra[160];
  std::snprintf(extra, sizeof extra,
                "\n  of which decoding and mapping the %zu-byte document: %.1f us", document.size(),
                median(decodeNs) / 1000);
  report(state, "Bind of a 200 KB document", subjectNs, floorNs, extra);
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
