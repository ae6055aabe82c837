// The host description: operating system, kernels, CPU, memory, virtualisation, public
// addresses, pending reboot and the uplink.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hostfs.h"
#include "base/json.h"

namespace qv::metrics {

// Key → encoded JSON value; encodes with its keys in byte order.
using Description = json::RawObject;

// Describes the machine. Never fails: every unreadable source leaves its key out.
Description info(const HostFs& host);

}  // namespace qv::metrics
