#include "service/describe.h"

#include <utility>
#include <vector>

#include "base/json.h"
#include "hostinfo/disks.h"
#include "service/delivery.h"
#include "sources/disk_temps.h"

namespace qv::service {

DescribedHost describe(const HostFs& host, int64_t uplinkMbit, spool::Spool& spool,
                       sources::DiskTempNote& diskTemps) {
  return describe(host, uplinkMbit, spool.get(spool::kKeyDisks), diskTemps);
}

DescribedHost describe(const HostFs& host, int64_t uplinkMbit, std::string_view stored,
                       sources::DiskTempNote& diskTemps) {
  DescribedHost out;
  out.description = hostinfo::info(host, uplinkMbit);
  if (!stored.empty()) {
    Result<std::vector<hostinfo::Disk>> disks = hostinfo::decodeDisks(stored);
    if (disks.has_value() && !disks->empty()) {
      out.description["disks"] = hostinfo::encodeDisks(*disks);
      sources::DiskTemps noted;
      for (const hostinfo::Disk& d : *disks) noted.insert_or_assign(d.Name, d.TempC);
      diskTemps.noteDiskTemps(noted);
    }
  }
  out.fingerprint = fingerprint(json::encodeRawObject(out.description));
  return out;
}

}  // namespace qv::service
