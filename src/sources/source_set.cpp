/*
 * Builds the host's data sources, hands them to one collector, and starts, stops and reports on
 * them as a group. The collector gets plain pointers to sources held here, so they must live as
 * long as it uses them. Site logs, the mail queue and certificates can be absent by configuration;
 * their pointers are then null, which the collector must accept.
 */
#include "sources/source_set.h"

#include <utility>

#include "sources/site_traffic.h"
#include "spool/spool.h"

namespace qv::sources {

// Members are initialized in the order the class declares them, not in this list's order, so
// collector_ must be declared after siteLogs_, mail_ and certs_, whose get() it calls. The lambdas
// copy stored and so do not depend on the caller's object.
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
      certs_(cfg.Certs == config::Certs::Off
                 ? nullptr
                 : std::make_unique<Certs>(
                       host, [stored] { return stored(spool::kKeySites); }, log,
                       certPeriodsFromEnvironment())),
      collector_(host, {.kernelLog = &kernel_,
                        .bindReader = &dns_,
                        .firewallFile = &firewall_,
                        .processWalker = &processes_,
                        .storedDiskTemps = &diskTemps_,
                        .mountWatch = &mounts_,
                        .logFollower = siteLogs_.get(),
                        .serviceWatch = &units_,
                        .mailQueue = mail_.get(),
                        .certs = certs_.get()}) {}

void SourceSet::start(DnsRequests dns) {
  kernel_.startKmsg();
  if (dns == DnsRequests::kOwnThread) dns_.start();
  if (certs_) certs_->start();
}

// dns_ is stopped even if start() was not told to give it a thread.
void SourceSet::stop() {
  kernel_.stop();
  dns_.stop();
  if (certs_) certs_->stop();
}

// An absent source gets no entry, so the list holds six to nine states.
std::vector<SourceState> SourceSet::states() {
  std::vector<SourceState> out;
  if (certs_) out.push_back(certs_->state());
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
