// Pieces of the clock and temperature readers that tests reach directly: the parser of
// /proc/cpuinfo and the disk temperature note driven by an explicit steady-clock time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/hostfs.h"
#include "metrics/disks.h"

namespace qv::metrics {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long a disk temperature note is merged into the sensor map.
inline constexpr std::chrono::seconds kDiskNoteWindow{600};

// Mean "cpu MHz" of the text of /proc/cpuinfo, truncated; 0 when none parses.
int32_t parseMHz(std::string_view cpuinfo);

// noteDiskTemps, with the note's time given.
void noteDiskTempsAt(const std::vector<Disk>& disks, SteadyTime now);

// temps, with the time against which the note's window is checked given.
std::map<std::string, int32_t> tempsAt(const HostFs& host, SteadyTime now);

}  // namespace qv::metrics
