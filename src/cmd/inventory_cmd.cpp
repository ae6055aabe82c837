#include "cmd/inventory_cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/run.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "hostinfo/disks.h"
#include "inventory/nginx.h"
#include "spool/spool.h"
#include "transport/transport.h"

namespace qv::cmd {

namespace {

// Reads the disks with their SMART health and keeps them for the service's description.
// Each smartctl run has its own limit; the command's deadline does not cut the step short.
void storeDisks(spool::Spool& db, const InventorySetup& setup) {
  const std::vector<hostinfo::Disk> disks = hostinfo::disks(setup.host, true);
  (void)db.set(spool::kKeyDisks, hostinfo::encodeDisks(disks));
  fmt::print(setup.err, "{}: {} disks read\n", kProgram, disks.size());
}

}  // namespace

std::vector<config::SiteFiles> siteFiles(const inventory::Inventory& record) {
  // The panel numbers its domains as they are made: the older site claims a shared file.
  std::vector<const inventory::Domain*> domains;
  for (const inventory::Domain& d : record.Domains) domains.push_back(&d);
  std::stable_sort(domains.begin(), domains.end(),
                   [](const auto* a, const auto* b) { return a->ID < b->ID; });
  std::vector<config::SiteFiles> sites;
  sites.reserve(domains.size());
  for (const inventory::Domain* dp : domains) {
    const inventory::Domain& d = *dp;
    config::SiteFiles& s = sites.emplace_back();
    s.Site = d.Name;
    s.Access = d.AccessLog;
    s.Error = d.ErrorLog;
    for (const inventory::Alias& a : d.Aliases) {
      if (a.Web && !a.Name.empty()) s.Aliases.push_back(a.Name);
    }
  }
  return config::siteList(std::move(sites));
}

std::vector<config::SiteFiles> siteFiles(const std::vector<inventory::NginxServer>& servers) {
  std::vector<config::SiteFiles> sites;
  sites.reserve(servers.size());
  for (const inventory::NginxServer& b : servers) {
    if (b.names.empty()) continue;
    config::SiteFiles& s = sites.emplace_back();
    s.Site = b.names.front();
    s.Aliases.assign(b.names.begin() + 1, b.names.end());
    s.Access = b.access;
    s.Error = b.errlog;
    s.Cert = b.cert;
    s.TLS = b.tls;
  }
  return config::siteList(std::move(sites));
}

bool discover(const Context& ctx, config::Discovery setting, const InventorySetup& setup,
              Discovered& out) {
  using config::Discovery;
  if (setting == Discovery::Off) return false;
  // The search path is looked through once, and not at all when nginx is asked for.
  if (setting != Discovery::Nginx && inventory::hasPlesk()) {
    // The reader's error goes no further: a panel that fails counts as nothing found.
    if (!inventory::plesk(ctx, qv::run, out.record, setup.plesk)) return false;
    out.sites = siteFiles(out.record);
    return true;
  }
  if (setting == Discovery::Plesk || !inventory::hasNginx(setup.host)) return false;
  inventory::NginxFound found = inventory::readNginx(ctx, setup.host);
  out.record = std::move(found.record);
  out.sites = siteFiles(found.servers);
  return true;
}

int reportInventory(const config::Config& cfg, const std::string& statePath,
                    const InventorySetup& setup) {
  const Context ctx = Context().withTimeout(setup.deadline);
  // Opened once, kept open until the command returns. A database that does not open skips
  // the disks and leaves the credential empty.
  std::unique_ptr<spool::Spool> db;
  if (Result<std::unique_ptr<spool::Spool>> opened = spool::Spool::open(statePath, 0); opened) {
    db = std::move(*opened);
    storeDisks(*db, setup);
  }

  if (cfg.Discovery == config::Discovery::Off) {
    fmt::print(setup.err, "{}: discovery is off in the configuration\n", kProgram);
    return 0;
  }
  Discovered found;
  const inventory::Inventory& record = found.record;
  if (!discover(ctx, cfg.Discovery, setup, found)) {
    fmt::print(setup.err, "{}: no panel and no web server configuration on this host\n", kProgram);
    return 0;
  }
  for (const std::string& problem : record.Problems) {
    fmt::print(setup.err, "{}: {}\n", kProgram, text::shown(problem));
  }

  std::string credential;
  if (db) {
    credential = db->get(spool::kKeyCredential);
    (void)db->set(spool::kKeySites, config::encodeSiteFiles(found.sites));
  }

  if (!cfg.Server.empty() && !credential.empty()) {
    transport::Client client(cfg.Server);
    if (Status st = client.inventory(ctx, credential, inventory::encode(record)); !st) {
      fmt::print(setup.err, "{}: sending the inventory: {}\n", kProgram,
                 text::shown(st.error().message()));
      return 1;
    }
    fmt::print(setup.out, "{}: {} domains, {} clients, read by {}\n", kProgram,
               record.Domains.size(), record.Clients.size(), record.Method);
    return 0;
  }
  fmt::print(setup.out, "{}\n", inventory::encodeIndented(record));
  return 0;
}

int reportInventory(const config::Config& cfg, const std::string& statePath) {
  return reportInventory(cfg, statePath, InventorySetup());
}

}  // namespace qv::cmd
