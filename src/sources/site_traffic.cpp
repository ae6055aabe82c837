#include "sources/site_traffic.h"

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

namespace qv::sources {

namespace {

// Every followed log keeps a descriptor open (two for a while after a rotation): a host with
// thousands of sites needs more than the usual soft limit of 1024, and running out would
// fail the state database and the pushes too. The soft limit is raised to the hard one.
void raiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

std::unique_ptr<sources::LogFollower> followSites(const config::Config& cfg,
                                                  sources::LogFollower::StoredSites stored,
                                                  const HostFs& host, Logger* log) {
  if (cfg.SiteTraffic == config::SiteTraffic::Off) return nullptr;
  raiseOpenFileLimit();
  return std::make_unique<sources::LogFollower>(host, cfg.Logs, std::move(stored), log,
                                                std::chrono::steady_clock::now());
}

}  // namespace qv::sources
