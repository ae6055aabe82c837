// CPU clocks and temperatures: "cpu_mhz", "cpu_mhz_min", "temp", and the "cores" and
// "temps" keys of a sample.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/due.h"
#include "base/hostfs.h"

namespace qv::metrics {

// Mean "cpu MHz" of the text of /proc/cpuinfo, truncated; 0 when none parses.
int32_t parseMHz(std::string_view cpuinfo);
// Mean "cpu MHz" of /proc/cpuinfo, 0 when none parses.
int32_t readMHz(const HostFs& host);

struct Freqs {
  int32_t mean = 0;
  int32_t lowest = 0;
  std::vector<int32_t> cores;  // MHz, in CPU-number order, CPUs that answered only

  bool operator==(const Freqs&) const = default;
};
// The current clock of every CPU that has a cpufreq file; listing and reading at once.
Freqs freqs(const HostFs& host);

// How often at most the per-CPU clock files are listed again while none of them has gone.
inline constexpr std::chrono::seconds kCpuRelistEvery{60};

// freqs for the sampling task, which asks every second: the list of per-CPU clock files is
// kept between calls and made again only when one of them has disappeared (its CPU went
// offline) and otherwise at most once every kCpuRelistEvery (a CPU that came online shows
// up by then). On a host of hundreds of CPUs the listing costs more than the reading.
class CpuClocks {
 public:
  explicit CpuClocks(HostFs host) : host_(std::move(host)) {}

  Freqs read(SteadyTime now);

 private:
  void list(SteadyTime now);
  // Reads the listed files; false when one of them no longer exists.
  bool readListed(Freqs& out);

  HostFs host_;
  std::vector<std::string> paths_;  // in CPU-number order
  Due relist_{kCpuRelistEvery};
  std::string buffer_;
};

// The CPU number in a sysfs path (".../cpu12/..." gives 12), 0 when there is none.
int64_t cpuIndex(std::string_view path);

// Highest usable temperature of the machine, whole °C; 0 when none.
int32_t readTemp(const HostFs& host);

std::string sensorIndex(std::string_view inputPath);
bool watchedByKernel(std::string_view disk, const std::set<std::string, std::less<>>& seen);

// The temperature sensors of the hwmon chips: sensor name → whole °C, and the names of
// the chips (devices) that report them.
struct SensorReadings {
  std::map<std::string, int32_t> temps;
  std::set<std::string, std::less<>> chips;
};
SensorReadings readSensors(const HostFs& host);

}  // namespace qv::metrics
