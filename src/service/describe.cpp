/*
 * Builds the host description and the fingerprint that tells one state from another.
 */
#include "service/describe.h"

#include "base/json.h"
#include "service/delivery.h"

namespace qv::service {

DescribedHost describe(const HostFs& host, int64_t uplinkMbit,
                       const std::vector<hostinfo::Disk>& disks) {
  DescribedHost out;
  out.description = hostinfo::info(host, uplinkMbit);
  if (!disks.empty()) out.description["disks"] = hostinfo::encodeDisks(disks);
  // Taken last, so that a change in the disks alters it too.
  out.fingerprint = fingerprint(json::encodeRawObject(out.description));
  return out;
}

}  // namespace qv::service
