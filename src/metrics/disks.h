// The machine's physical disks with their SMART health, as the inventory command stores
// them under the key "disks" and the host description sends them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hostfs.h"
#include "base/json.h"

namespace qv::metrics {

// Every field but "name" is left out of the JSON when it is 0, false or empty.
struct Disk {
  std::string Name;      // "name"
  std::string Model;     // "model"
  std::string Serial;    // "serial"
  int64_t Bytes = 0;     // "bytes"
  bool Rotating = false; // "rotating"
  int32_t TempC = 0;     // "temp"
  std::string Health;    // "health": "passed", "failing" or "unknown"
  int32_t Hours = 0;     // "hours"
  int64_t Written = 0;   // "written"
  int32_t Wear = 0;      // "wear"
  int32_t Reserve = 0;   // "reserve"
  int64_t Errors = 0;    // "errors"
  int64_t Reallocs = 0;  // "reallocs"
  int64_t Pending = 0;   // "pending"
  std::string Note;      // "note"
};

void writeDisk(json::Writer& w, const Disk& d);
// The JSON list stored under "disks".
std::string encodeDisks(const std::vector<Disk>& disks);
// Reads a stored list back; an error when it is not a JSON list of disk records.
Result<std::vector<Disk>> decodeDisks(std::string_view text);

}  // namespace qv::metrics
