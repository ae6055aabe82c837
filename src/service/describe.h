// The host description that the service sends: the machine's description with the disks
// that the last inventory run stored, and its fingerprint.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/hostfs.h"
#include "hostinfo/disks.h"
#include "hostinfo/info.h"

namespace qv::service {

struct DescribedHost {
  hostinfo::Description description;
  std::string fingerprint;
};

// The host description with the given disks (those the last inventory run stored, see
// sources::storedDisks; none leaves "disks" out), and its fingerprint. Changes nothing.
DescribedHost describe(const HostFs& host, int64_t uplinkMbit,
                       const std::vector<hostinfo::Disk>& disks);

}  // namespace qv::service
