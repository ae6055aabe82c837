// The inventory command's parts, with the host root, the panel's time limit, the deadline
// and the output streams as parameters, so tests run it on fixtures.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/hostfs.h"
#include "config/config.h"
#include "config/site_files.h"
#include "inventory/inventory.h"
#include "inventory/nginx.h"
#include "inventory/plesk.h"

namespace qv::cmd {

struct InventorySetup {
  HostFs host;                    // where the disks and the nginx configuration are read
  inventory::PleskOptions plesk;  // the time limit of each panel program
  std::chrono::milliseconds deadline{180'000};  // bounds the readers and the send
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// What a reader found: the record sent to the server, and the sites the service follows
// (stored under "sites"), in the order in which they claim a shared log file.
struct Discovered {
  inventory::Inventory record;
  std::vector<config::SiteFiles> sites;
};

// Runs the reader the setting picks (nginx, the panel, or for auto the panel when its
// program is present, otherwise nginx when its configuration is) into out; off runs none.
// True when a reader ran and did not fail; a panel reader that fails counts as nothing
// found.
bool discover(const Context& ctx, config::Discovery setting, const InventorySetup& setup,
              Discovered& out);

// The panel's sites: each domain with its log files and its web aliases, in the order of
// the panel's domain ids (the order in which they were made), through config::siteList.
std::vector<config::SiteFiles> siteFiles(const inventory::Inventory& record);
// nginx's sites: each server block in claim order (inventory::claimOrder), its first name
// the site and the others its aliases, with its logs, certificate file and TLS addresses,
// through config::siteList.
std::vector<config::SiteFiles> siteFiles(const std::vector<inventory::NginxServer>& servers);

// The command: stores the disks, reads the inventory, sends it (or prints it when the
// agent has no server or credential), and stores its sites (siteFiles) whenever a reader
// ran. 0, or 1 when the send fails.
int reportInventory(const config::Config& cfg, const std::string& statePath,
                    const InventorySetup& setup);

}  // namespace qv::cmd
