#include "sources/source_set.h"

#include <utility>

#include "sources/site_traffic.h"

namespace qv::sources {

SourceSet::SourceSet(const config::Config& cfg, const HostFs& host, const std::string& statePath,
                     Logger* log, sources::LogFollower::StoredSites storedSites,
                     std::string bindUrl)
    : kernel_(host),
      dns_(host, log, std::move(bindUrl)),
      firewall_(sources::firewallFile(statePath)),
      processes_(host),
      mounts_(host, log),
      siteLogs_(followSites(cfg, std::move(storedSites), host, log)),
      units_(host, cfg.Services, log),
      mail_(config::wantMailQueue(cfg) ? std::make_unique<MailQueue>(host) : nullptr),
      collector_(host, {&kernel_, &dns_, &firewall_, &processes_, &diskTemps_, &mounts_,
                        siteLogs_.get(), &units_, mail_.get()}) {}

void SourceSet::start(DnsRequests dns) {
  kernel_.startKmsg();
  if (dns == DnsRequests::kOwnThread) dns_.start();
}

void SourceSet::stop() {
  kernel_.stop();
  dns_.stop();
}

std::vector<SourceState> SourceSet::states() {
  std::vector<SourceState> out;
  out.push_back(dns_.state());
  out.push_back(kernel_.broken() ? SourceState{"kernel", false, "cannot read /dev/kmsg"}
                                 : SourceState{"kernel", true, "following"});
  if (mail_) out.push_back(mail_->state());
  out.push_back(units_.state());
  if (siteLogs_) out.push_back(siteLogs_->state());
  return out;
}

}  // namespace qv::sources
