// The machine's physical disks with their SMART health, as the inventory command stores
// them under the key "disks" and the host description sends them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/hostfs.h"
#include "base/json.h"

namespace qv::hostinfo {

// Every field but "name" is left out of the JSON when it is 0, false or empty.
struct Disk {
  std::string Name;       // "name"
  std::string Model;      // "model"
  std::string Serial;     // "serial"
  int64_t Bytes = 0;      // "bytes"
  bool Rotating = false;  // "rotating"
  int32_t TempC = 0;      // "temp"
  std::string Health;     // "health": "passed", "failing" or "unknown"
  int64_t Hours = 0;      // "hours"
  int64_t Written = 0;    // "written"
  int64_t Wear = 0;       // "wear"
  int64_t Reserve = 0;    // "reserve"
  int64_t Errors = 0;     // "errors"
  int64_t Reallocs = 0;   // "reallocs"
  int64_t Pending = 0;    // "pending"
  std::string Note;       // "note"
};

// How smartctl runs: at most `limit` per disk, and not past the context.
struct SmartOptions {
  Context ctx;
  std::chrono::milliseconds limit{20'000};
};

// The physical block devices of /sys/block with their size, kind, model and temperature,
// and with readSmart their SMART health from smartctl (one run per disk), sorted by name.
// Never fails: what cannot be read stays empty, and a disk without a size is left out.
std::vector<Disk> disks(const HostFs& host, bool readSmart, const SmartOptions& smart = {});

void writeDisk(json::Writer& w, const Disk& d);
// The JSON list stored under "disks".
std::string encodeDisks(const std::vector<Disk>& disks);
// Reads a stored list back; an error when it is not a JSON list of disk records.
Result<std::vector<Disk>> decodeDisks(std::string_view text);

}  // namespace qv::hostinfo
