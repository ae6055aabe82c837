#include "sources/source_set.h"

#include <utility>

#include "sources/site_traffic.h"
#include "spool/spool.h"

namespace qv::sources {

SourceSet::SourceSet(const config::Config& cfg, const HostFs& host, const std::string& statePath,
                     Logger* log, const StoredKey& stored, std::string bindUrl,
                     ProcessWalker::SteadyClock steadyNow)
    : kernel_(host),
      dns_(host, log, std::move(bindUrl)),
      firewall_(sources::firewallFile(statePath)),
      processes_(host, std::move(steadyNow)),
      diskTemps_(stored, cfg.Describe),
      mounts_(host, log),
      siteLogs_(followSites(
          cfg, [stored] { return stored(spool::kKeySites); }, host, log)),
      units_(host, cfg.Services, log),
      mail_(cfg.MailQueue == config::MailQueue::Auto ? std::make_unique<MailQueue>(host) : nullptr),
      collector_(host, {.kernelLog = &kernel_,
                        .bindReader = &dns_,
                        .firewallFile = &firewall_,
                        .processWalker = &processes_,
                        .storedDiskTemps = &diskTemps_,
                        .mountWatch = &mounts_,
                        .logFollower = siteLogs_.get(),
                        .serviceWatch = &units_,
                        .mailQueue = mail_.get()}) {}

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
  out.push_back(firewall_.state());
  out.push_back(kernel_.broken() ? SourceState{"kernel", false, "cannot read /dev/kmsg"}
                                 : SourceState{"kernel", true, "following"});
  if (mail_) out.push_back(mail_->state());
  out.push_back(mounts_.state());
  out.push_back(units_.state());
  if (siteLogs_) out.push_back(siteLogs_->state());
  out.push_back(processes_.state());
  return out;
}

}  // namespace qv::sources
