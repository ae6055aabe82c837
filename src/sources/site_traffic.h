// The service's source of per-site web traffic, as the configuration asks for it.
#pragma once

#include <memory>

#include "base/hostfs.h"
#include "base/logger.h"
#include "config/config.h"
#include "sources/site_logs.h"

namespace qv::sources {

// A follower of the configuration's "logs", or, when there are none, of the sites that the
// last inventory stored in the state database (asked again at most once a minute); null
// when "site_traffic" is "off".
std::unique_ptr<sources::LogFollower> followSites(const config::Config& cfg,
                                                  sources::LogFollower::StoredSites stored,
                                                  const HostFs& host, Logger* log);

}  // namespace qv::sources
