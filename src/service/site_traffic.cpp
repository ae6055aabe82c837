/*
 * Builds the follower of the sites' log files from the configured logs and the site list kept in
 * the spool, or returns null when the configuration wants no site traffic.
 */
#include "service/site_traffic.h"

#include <chrono>
#include <string>
#include <vector>

namespace qv::service {

std::unique_ptr<metrics::LogFollower> followSites(const config::Config& cfg, spool::Spool& spool,
                                                  const HostFs& host, Logger& log) {
  if (!config::wantSiteTraffic(cfg)) return nullptr;
  std::vector<metrics::SiteFiles> configured;
  for (const config::SiteLogs& s : cfg.Logs) configured.push_back({s.Site, s.Access, s.Error});
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
  // The callback holds spool by reference, so the spool must outlive the follower.
  return std::make_unique<metrics::LogFollower>(
      host, std::move(configured), [&spool] { return spool.get(spool::kKeySites); }, &log, now);
}

}  // namespace qv::service
