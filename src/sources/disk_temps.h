// The disk temperatures that the last description measured (through SMART), merged into
// the samples' "temps" for a while where no hwmon chip reports the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/hostfs.h"
#include "metrics/clocks.h"

namespace qv::sources {

using SteadyTime = std::chrono::steady_clock::time_point;

// Disk name → whole °C.
using DiskTemps = std::map<std::string, int32_t, std::less<>>;

// How long a disk temperature note is merged into the sensor map.
inline constexpr std::chrono::seconds kDiskNoteWindow{600};

// The disk temperatures that the last inventory run measured, as the service hands them on
// from the description to the samples. Written by the delivery thread, read by the sampling
// task; the map is replaced whole, never changed in place.
class DiskTempNote {
 public:
  // Replaces the note with the disks above 0 °C and restarts its 10-minute window.
  void noteDiskTemps(const DiskTemps& disks, SteadyTime now = std::chrono::steady_clock::now());

  // Adds the noted temperatures of the disks that no sensor in `seen` already watches and
  // that `sensors` does not hold yet, while the note is younger than its window.
  void merge(std::map<std::string, int32_t>& sensors,
             const std::set<std::string, std::less<>>& seen, SteadyTime now) const;

 private:
  mutable std::mutex mu_;
  std::optional<SteadyTime> at_;  // unset before the first note
  DiskTemps temps_;
};

// Sensor name → whole °C, with the fresh disk temperatures of the note (when one is given)
// merged in.
std::map<std::string, int32_t> temps(const HostFs& host, const DiskTempNote* note,
                                     SteadyTime now = std::chrono::steady_clock::now());

}  // namespace qv::sources
