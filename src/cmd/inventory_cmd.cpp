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

std::vector<sources::SiteFiles> siteFiles(const inventory::Inventory& record) {
  const auto file = [](const std::string& path) {
    return path.starts_with('/') ? path : std::string();
  };
  std::vector<sources::SiteFiles> sites;
  for (const inventory::Domain& d : record.Domains) {
    sources::SiteFiles s{d.Name, file(d.AccessLog), file(d.ErrorLog)};
    if (s.Site.empty() || (s.Access.empty() && s.Error.empty())) continue;
    sites.push_back(std::move(s));
  }
  std::stable_sort(
      sites.begin(), sites.end(),
      [](const sources::SiteFiles& a, const sources::SiteFiles& b) { return a.Site < b.Site; });
  return sites;
}

bool discover(const Context& ctx, config::Discovery setting, const InventorySetup& setup,
              inventory::Inventory& out) {
  using config::Discovery;
  if (setting == Discovery::Off) return false;
  // The search path is looked through once, and not at all when nginx is asked for.
  if (setting != Discovery::Nginx && inventory::hasPlesk()) {
    // The reader's error goes no further: a panel that fails counts as nothing found.
    return inventory::plesk(ctx, qv::run, out, setup.plesk).has_value();
  }
  if (setting == Discovery::Plesk || !inventory::hasNginx(setup.host)) return false;
  out = inventory::nginx(ctx, setup.host);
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
  inventory::Inventory record;
  if (!discover(ctx, cfg.Discovery, setup, record)) {
    fmt::print(setup.err, "{}: no panel and no web server configuration on this host\n", kProgram);
    return 0;
  }
  for (const std::string& problem : record.Problems) {
    fmt::print(setup.err, "{}: {}\n", kProgram, text::shown(problem));
  }

  std::string credential;
  if (db) {
    credential = db->get(spool::kKeyCredential);
    (void)db->set(spool::kKeySites, sources::encodeSiteFiles(siteFiles(record)));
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
