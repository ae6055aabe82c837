// The small readers that the whole metrics package shares. Every reader takes the HostFs
// it reads through (the real "/" in production, a fixture tree in tests) and never fails:
// an unreadable file is empty text, a number that does not parse counts as 0.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/hostfs.h"

namespace qv::metrics {

// Aggregate CPU counters of /proc/stat, in clock ticks.
struct CpuTimes {
  int64_t total = 0;   // every number of the "cpu " line added up
  int64_t idle = 0;    // the fourth number
  int64_t iowait = 0;  // the fifth number
  int64_t cpus = 0;    // the per-CPU lines ("cpu0", "cpu1", ...): the CPUs online
};

CpuTimes readCPU(const HostFs& host);

// /proc/meminfo: name → bytes (the file's kB × 1024).
std::map<std::string, int64_t, std::less<>> readMeminfo(const HostFs& host);

// Whether a block device name is a whole disk (sda, nvme0n1, mmcblk0) rather than a
// partition or a virtual device.
bool wholeDisk(std::string_view name);

// Whether an interface name is a virtual, container, tunnel or bridge interface.
bool virtualIface(std::string_view name);

// Whole seconds since boot from /proc/uptime; 0 when it does not parse.
int64_t uptimeSeconds(const HostFs& host);

}  // namespace qv::metrics
