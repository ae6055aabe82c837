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

namespace qv::hostinfo {

// Key → encoded JSON value; encodes with its keys in byte order.
using Description = json::RawObject;

// Describes the machine; uplinkMbit is the capacity the configuration declares for the
// uplink (0 when none), used when the link reports no speed. Never fails: every unreadable
// source leaves its key out.
Description info(const HostFs& host, int64_t uplinkMbit = 0);

}  // namespace qv::hostinfo
