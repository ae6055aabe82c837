// The disk temperatures that the last inventory run measured (through SMART) and stored,
// merged into the samples' "temps" for a while where no hwmon chip reports the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/due.h"
#include "base/hostfs.h"
#include "metrics/clocks.h"
#include "sources/stored.h"

namespace qv::sources {

// Disk name → whole °C.
using DiskTemps = std::map<std::string, int32_t, std::less<>>;

// How long a disk temperature note is merged into the sensor map.
inline constexpr std::chrono::seconds kDiskNoteWindow{600};

// The disk temperatures that the last inventory run measured, as the samples take them from
// the stored disks (StoredDiskTemps). Safe from any thread; the map is replaced whole, never
// changed in place.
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

// The disk temperatures of the samples: the disks the last inventory run stored, read back
// at the first sample and then at most once per period (the description's, which reads the
// same list), each list with a disk noted anew. Called from the sampling task only.
class StoredDiskTemps {
 public:
  StoredDiskTemps(StoredKey stored, std::chrono::nanoseconds every)
      : stored_(std::move(stored)), reread_(every) {}

  // temps(host, note, now), with the stored disks read and noted first when that is due.
  std::map<std::string, int32_t> temps(const HostFs& host, SteadyTime now);

 private:
  StoredKey stored_;
  Due reread_;
  DiskTempNote note_;
};

}  // namespace qv::sources
