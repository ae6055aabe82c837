// The pieces of the long-running service that tests reach directly: the host description
// with its fingerprint, and one push of the queue.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/logger.h"
#include "config/config.h"
#include "metrics/clocks.h"
#include "metrics/info.h"
#include "spool/spool.h"
#include "transport/transport.h"

namespace qv::cmd {

struct DescribedHost {
  metrics::Description description;
  std::string fingerprint;
};

// The host description with the disks that the last inventory run stored, and its
// fingerprint. Hands the stored disks' temperatures to the disk temperature note.
DescribedHost describe(const HostFs& host, int64_t uplinkMbit, spool::Spool& spool,
                       metrics::DiskTempNote& diskTemps);

// One push of the oldest queued rows (at most 1000 rows and 4 MiB), with the description
// when one is given; the accepted rows are removed. True when the server accepted it.
bool deliver(const Context& ctx, Logger& log, transport::Client& client,
             const std::string& credential, spool::Spool& spool, const config::Config& cfg,
             std::string_view version, const metrics::Description* description);

}  // namespace qv::cmd
