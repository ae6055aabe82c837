/*
 * Gives the samples their sensor temperatures, filling in disks the kernel does not report from
 * the last stored inventory. When a reread is due, the stored list replaces the note; the sensors
 * are then read live and the note is merged into them. A live reading therefore wins over a noted
 * one.
 */
#include "sources/disk_temps.h"

#include <utility>
#include <vector>

namespace qv::sources {

std::map<std::string, int32_t> temps(const HostFs& host, const DiskTempNote* note, SteadyTime now) {
  metrics::SensorReadings r = metrics::readSensors(host);
  if (note != nullptr) note->merge(r.temps, r.chips, now);
  // The move is spelled out because a member of a local is not moved implicitly on return.
  return std::move(r.temps);
}

void DiskTempNote::noteDiskTemps(const DiskTemps& disks, SteadyTime now) {
  DiskTemps fresh;
  for (const auto& [name, celsius] : disks) {
    if (celsius > 0) fresh.emplace(name, celsius);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    at_ = now;
    temps_.swap(fresh);
  }
  // The old map is freed here, outside the lock.
}

void DiskTempNote::merge(std::map<std::string, int32_t>& sensors,
                         const std::set<std::string, std::less<>>& seen, SteadyTime now) const {
  std::lock_guard<std::mutex> lock(mu_);
  // The window excludes its end: a note 599 s old is merged, one 600 s old is not.
  if (!at_ || now - *at_ >= kDiskNoteWindow) return;
  for (const auto& [disk, celsius] : temps_) {
    if (sensors.count(disk) > 0 || metrics::watchedByKernel(disk, seen)) continue;
    sensors.emplace(disk, celsius);
  }
}

std::map<std::string, int32_t> StoredDiskTemps::temps(const HostFs& host, SteadyTime now) {
  if (reread_.take(now)) {
    const std::vector<hostinfo::Disk> disks = storedDisks(stored_);
    // An empty list leaves the old note and its start time alone, so it still runs out on
    // schedule.
    if (!disks.empty()) {
      DiskTemps noted;
      for (const hostinfo::Disk& d : disks) noted.insert_or_assign(d.Name, d.TempC);
      note_.noteDiskTemps(noted, now);
    }
  }
  return sources::temps(host, &note_, now);
}

}  // namespace qv::sources
