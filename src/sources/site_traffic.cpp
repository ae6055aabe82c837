/*
 * Makes the follower of web logs that the configuration calls for, or none; its start time is the
 * steady clock's reading at this call, so idle time before it does not count.
 */
#include "sources/site_traffic.h"

#include <chrono>
#include <string>
#include <vector>

namespace qv::sources {

std::unique_ptr<sources::LogFollower> followSites(const config::Config& cfg,
                                                  sources::LogFollower::StoredSites stored,
                                                  const HostFs& host, Logger* log) {
  if (cfg.SiteTraffic == config::SiteTraffic::Off) return nullptr;
  return std::make_unique<sources::LogFollower>(host, cfg.Logs, std::move(stored), log,
                                                std::chrono::steady_clock::now());
}

}  // namespace qv::sources
