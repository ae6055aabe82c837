// Software RAID arrays, for the "raid" key of a sample, from /proc/mdstat.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/hostfs.h"
#include "base/json.h"

namespace qv::metrics {

struct Array {
  std::string Name;                  // "name"
  std::string Level;                 // "level"
  std::string State;                 // "state"
  int32_t Devices = 0;               // "devices"
  int32_t Active = 0;                // "active"
  int32_t Missing = 0;               // "missing" (omitted when 0)
  int32_t Failed = 0;                // "failed" (omitted when 0)
  double Progress = 0;               // "progress" (omitted when 0)
  std::vector<std::string> Members;  // "members" (omitted when empty)
};

// The arrays listed in the text of /proc/mdstat, in the order of their lines.
std::vector<Array> parseMdstat(std::string_view text);
// The arrays of the host's /proc/mdstat; empty when it is missing or lists none.
std::vector<Array> raid(const HostFs& host);
void writeArrays(json::Writer& w, const std::vector<Array>& arrays);

}  // namespace qv::metrics
