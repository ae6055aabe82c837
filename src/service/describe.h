// The host description that the service sends: the machine's description with the disks
// that the last inventory run stored, and its fingerprint.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/hostfs.h"
#include "hostinfo/info.h"
#include "metrics/clocks.h"
#include "sources/disk_temps.h"
#include "spool/spool.h"

namespace qv::service {

struct DescribedHost {
  hostinfo::Description description;
  std::string fingerprint;
};

// The host description with the disks that the last inventory run stored, and its
// fingerprint. Hands the stored disks' temperatures to the disk temperature note.
DescribedHost describe(const HostFs& host, int64_t uplinkMbit, spool::Spool& spool,
                       sources::DiskTempNote& diskTemps);

// The same with the stored disk list given as the text stored under "disks" ("" for none).
DescribedHost describe(const HostFs& host, int64_t uplinkMbit, std::string_view storedDisks,
                       sources::DiskTempNote& diskTemps);

}  // namespace qv::service
