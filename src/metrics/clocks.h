// CPU clocks and temperatures: "cpu_mhz", "cpu_mhz_min", "temp", and the "cores" and
// "temps" keys of a sample.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/hostfs.h"
#include "metrics/disks.h"

namespace qv::metrics {

// Mean "cpu MHz" of /proc/cpuinfo, 0 when none parses.
int32_t readMHz(const HostFs& host);

struct Freqs {
  int32_t mean = 0;
  int32_t lowest = 0;
  std::vector<int32_t> cores;  // MHz, in CPU-number order, CPUs that answered only
};
Freqs freqs(const HostFs& host);

// The CPU number in a sysfs path (".../cpu12/..." gives 12), 0 when there is none.
int64_t cpuIndex(std::string_view path);

// Highest usable temperature of the machine, whole °C; 0 when none.
int32_t readTemp(const HostFs& host);

// Sensor name → whole °C, with the fresh disk temperatures of the last note merged in.
std::map<std::string, int32_t> temps(const HostFs& host);

std::string sensorIndex(std::string_view inputPath);
bool watchedByKernel(std::string_view disk, const std::set<std::string, std::less<>>& seen);

// Replaces the process-wide disk temperature note (name → °C of the disks above 0 °C)
// and restarts its 10-minute window. Safe to call from another thread than temps().
void noteDiskTemps(const std::vector<Disk>& disks);

}  // namespace qv::metrics
