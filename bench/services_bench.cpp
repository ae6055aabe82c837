// One pass of the service health watch (ServiceWatch::services) over 20 units, beside floors
// measured in the same run with plain sd-bus on a kept connection of their own to the
// manager's private socket, as the watch's:
//   listings    the calls a pass makes while the units do not change: the manager's
//               ListUnitsByNames and ListUnitsFiltered(failed), replies read, nothing kept;
//   properties  the listings plus, per unit, the properties a pass asks of a unit that
//               changed (ActiveEnterTimestamp; NRestarts, MainPID and ControlGroup of a
//               service): what every pass would cost if it asked them all each time;
//   files       the control groups' files (cpu.stat, memory.current, pids.current) read with
//               plain open, read and close, which no pass can avoid.
// Floors and pass alternate within each iteration; the medians of the wall time and of the
// thread's CPU time are compared. The goal is a pass within 1.3x of listings + files.
//
// It needs systemd and root (the private socket): bench/in-box runs it in a booted systemd
// (bench/in-box --units 20 -- build-bench/bench/services_bench). The units are those named
// on the command line (--units=a.service,b.service,...), else the first 20 active services.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/hostfs.h"
#include "sources/services.h"
#include "timing.h"

namespace {

using qv::bench::median;
using qv::bench::threadCpuNanos;

constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kRow = "(ssssssouso)";

int64_t wallNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A direct connection to the manager's private socket, as the watch's.
sd_bus* openBus() {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, "unix:path=/run/systemd/private") < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  sd_bus_set_method_call_timeout(bus, 1'000'000);
  return bus;
}

// The object paths of a ListUnits* reply (all rows read).
std::vector<std::string> readRows(sd_bus_message* m) {
  std::vector<std::string> paths;
  if (sd_bus_message_enter_container(m, 'a', kRow) < 0) return paths;
  const char *name, *desc, *load, *active, *sub, *follow, *path, *jobType, *jobPath;
  uint32_t jobId;
  while (sd_bus_message_read(m, kRow, &name, &desc, &load, &active, &sub, &follow, &path, &jobId,
                             &jobType, &jobPath) > 0) {
    paths.emplace_back(path);
  }
  return paths;
}

// The listings floor, and with properties the properties floor; the control groups kept.
size_t floorPass(sd_bus* bus, const std::vector<std::string>& names, bool properties,
                 std::vector<std::string>& cgroups) {
  size_t seen = 0;
  cgroups.clear();
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_call(bus, &call, kDest, kPath, kManager, "ListUnitsByNames");
  sd_bus_message_open_container(call, 'a', "s");
  for (const std::string& n : names) sd_bus_message_append_basic(call, 's', n.c_str());
  sd_bus_message_close_container(call);
  std::vector<std::string> paths;
  if (sd_bus_call(bus, call, 0, nullptr, &reply) >= 0) paths = readRows(reply);
  sd_bus_message_unref(call);
  sd_bus_message_unref(reply);
  reply = nullptr;
  if (sd_bus_call_method(bus, kDest, kPath, kManager, "ListUnitsFiltered", nullptr, &reply, "as", 1,
                         "failed") >= 0) {
    seen += readRows(reply).size();
  }
  sd_bus_message_unref(reply);
  if (!properties) return seen;
  for (const std::string& p : paths) {
    uint64_t t = 0;
    uint32_t u = 0;
    char* s = nullptr;
    sd_bus_get_property_trivial(bus, kDest, p.c_str(), "org.freedesktop.systemd1.Unit",
                                "ActiveEnterTimestamp", nullptr, 't', &t);
    sd_bus_get_property_trivial(bus, kDest, p.c_str(), "org.freedesktop.systemd1.Service",
                                "NRestarts", nullptr, 'u', &u);
    sd_bus_get_property_trivial(bus, kDest, p.c_str(), "org.freedesktop.systemd1.Service",
                                "MainPID", nullptr, 'u', &u);
    sd_bus_get_property_string(bus, kDest, p.c_str(), "org.freedesktop.systemd1.Service",
                               "ControlGroup", nullptr, &s);
    seen += (t != 0) + (s != nullptr);
    if (s != nullptr && *s != '\0') cgroups.emplace_back(s);
    free(s);  // NOLINT: sd-bus's malloc'ed string
  }
  return seen;
}

// The second floor: the control groups' files read whole (4 KiB at a time).
size_t floorFiles(const std::vector<std::string>& cgroups) {
  char buf[4096];
  std::string path;
  size_t total = 0;
  for (const std::string& cg : cgroups) {
    for (const char* file : {"/cpu.stat", "/memory.current", "/pids.current"}) {
      path = "/sys/fs/cgroup" + cg + file;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
      ::close(fd);
    }
  }
  return total;
}

// The first n active services the manager lists.
std::vector<std::string> activeServices(sd_bus* bus, size_t n) {
  std::vector<std::string> out;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, kDest, kPath, kManager, "ListUnitsFiltered", nullptr, &reply, "as", 1,
                         "active") < 0) {
    return out;
  }
  if (sd_bus_message_enter_container(reply, 'a', kRow) >= 0) {
    const char *name, *desc, *load, *active, *sub, *follow, *path, *jobType, *jobPath;
    uint32_t jobId;
    while (out.size() < n && sd_bus_message_read(reply, kRow, &name, &desc, &load, &active, &sub,
                                                 &follow, &path, &jobId, &jobType, &jobPath) > 0) {
      if (std::string_view(name).ends_with(".service")) out.emplace_back(name);
    }
  }
  sd_bus_message_unref(reply);
  return out;
}

std::vector<std::string> gUnits;
std::string gSummary;

void BM_PassVsFloor(benchmark::State& state) {
  sd_bus* bus = openBus();
  if (bus == nullptr) {
    state.SkipWithError("no systemd private socket (root in a booted systemd)");
    return;
  }
  qv::sources::ServiceWatch watch{qv::HostFs(), gUnits, nullptr};
  qv::timefmt::SysTime now{std::chrono::seconds(1'700'000'000)};
  qv::SteadyTime steady = std::chrono::steady_clock::now();
  size_t services = 0;
  for (int i = 0; i < 2; ++i) {  // connects, then has a CPU mark for every unit
    if (auto pass = watch.services(now, steady)) services = pass->services.size();
    now += std::chrono::seconds(5);
    steady += std::chrono::seconds(5);
  }
  if (services != gUnits.size()) {
    state.SkipWithError("the watch made no pass: no systemd or not root");
    sd_bus_flush_close_unref(bus);
    return;
  }
  std::vector<int64_t> floorWall, passWall, floorCpu, passCpu, filesWall, filesCpu, listWall,
      listCpu;
  std::vector<std::string> cgroups;
  for (auto _ : state) {
    const int64_t l0 = wallNanos(), k0 = threadCpuNanos();
    benchmark::DoNotOptimize(floorPass(bus, gUnits, false, cgroups));
    const int64_t w0 = wallNanos(), c0 = threadCpuNanos();
    benchmark::DoNotOptimize(floorPass(bus, gUnits, true, cgroups));
    const int64_t w1 = wallNanos(), c1 = threadCpuNanos();
    auto pass = watch.services(now, steady);
    const int64_t w2 = wallNanos(), c2 = threadCpuNanos();
    benchmark::DoNotOptimize(floorFiles(cgroups));
    const int64_t w3 = wallNanos(), c3 = threadCpuNanos();
    if (!pass) {
      state.SkipWithError("a pass failed");
      break;
    }
    benchmark::DoNotOptimize(pass);
    now += std::chrono::seconds(5);
    steady += std::chrono::seconds(5);
    floorWall.push_back(w1 - w0);
    passWall.push_back(w2 - w1);
    floorCpu.push_back(c1 - c0);
    passCpu.push_back(c2 - c1);
    filesWall.push_back(w3 - w2);
    filesCpu.push_back(c3 - c2);
    listWall.push_back(w0 - l0);
    listCpu.push_back(c0 - k0);
  }
  sd_bus_flush_close_unref(bus);
  const double fw = median(floorWall), pw = median(passWall);
  const double fc = median(floorCpu), pc = median(passCpu);
  const double gw = median(filesWall), gc = median(filesCpu);
  const double lw = median(listWall), lc = median(listCpu);
  state.counters["units"] = static_cast<double>(gUnits.size());
  state.counters["ratio_wall"] = pw / (lw + gw);
  state.counters["ratio_cpu"] = pc / (lc + gc);
  char line[1000];
  std::snprintf(line, sizeof line,
                "%zu units, median us (wall / thread CPU): pass %.0f / %.0f; floors: listings "
                "%.0f / %.0f, files of %zu control groups %.0f / %.0f, every property asked "
                "%.0f / %.0f\n"
                "  pass / (listings + files) = %.2f wall, %.2f CPU (goal: at most 1.30); pass / "
                "every property asked = %.2f wall, %.2f CPU\n",
                gUnits.size(), pw / 1000, pc / 1000, lw / 1000, lc / 1000, cgroups.size(),
                gw / 1000, gc / 1000, fw / 1000, fc / 1000, state.counters["ratio_wall"].value,
                state.counters["ratio_cpu"].value, pw / fw, pc / fc);
  gSummary = line;
}

}  // namespace

BENCHMARK(BM_PassVsFloor)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!a.starts_with("--units=")) continue;
    a.remove_prefix(8);
    while (!a.empty()) {
      const size_t comma = a.find(',');
      gUnits.emplace_back(a.substr(0, comma));
      a = comma == std::string_view::npos ? std::string_view() : a.substr(comma + 1);
    }
  }
  if (gUnits.empty()) {
    if (sd_bus* bus = openBus()) {
      gUnits = activeServices(bus, 20);
      sd_bus_flush_close_unref(bus);
    }
  }
  if (gUnits.empty()) {
    std::fputs(
        "services_bench: no units to watch: systemd and root are needed "
        "(bench/in-box runs it in a booted systemd)\n",
        stderr);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  std::fputs(gSummary.c_str(), stdout);
  benchmark::Shutdown();
  return 0;
}
