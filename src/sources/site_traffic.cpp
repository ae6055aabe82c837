#include "sources/site_traffic.h"

#include <chrono>
#include <string>
#include <vector>

namespace qv::sources {

std::unique_ptr<sources::LogFollower> followSites(const config::Config& cfg,
                                                  sources::LogFollower::StoredSites stored,
                                                  const HostFs& host, Logger* log) {
  if (!config::wantSiteTraffic(cfg)) return nullptr;
  std::vector<sources::SiteFiles> configured;
  for (const config::SiteLogs& s : cfg.Logs) configured.push_back({s.Site, s.Access, s.Error});
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return std::make_unique<sources::LogFollower>(host, std::move(configured), std::move(stored), log,
                                                now);
}

}  // namespace qv::sources
