// The inventory command's parts, with the host root, the panel's time limit, the deadline
// and the output streams as parameters, so tests run it on fixtures.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/hostfs.h"
#include "config/config.h"
#include "inventory/inventory.h"
#include "inventory/plesk.h"
#include "sources/site_logs.h"

namespace qv::cmd {

struct InventorySetup {
  HostFs host;                    // where the disks and the nginx configuration are read
  inventory::PleskOptions plesk;  // the time limit of each panel program
  std::chrono::milliseconds deadline{180'000};  // bounds the readers and the send
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Runs the reader the setting picks (nginx, the panel, or for auto the panel when its
// program is present, otherwise nginx when its configuration is) into out; off runs none.
// True when a reader ran and did not fail; a panel reader that fails counts as nothing
// found.
bool discover(const Context& ctx, config::Discovery setting, const InventorySetup& setup,
              inventory::Inventory& out);

// The sites of a record with their log files, for the service to count their traffic:
// sorted by name, only files named by an absolute path ("off" and "syslog:" are none), sites
// without any left out.
std::vector<sources::SiteFiles> siteFiles(const inventory::Inventory& record);

// The command: stores the disks, reads the inventory, sends it (or prints it when the
// agent has no server or credential), and stores its sites (siteFiles) whenever a reader
// ran. 0, or 1 when the send fails.
int reportInventory(const config::Config& cfg, const std::string& statePath,
                    const InventorySetup& setup);

}  // namespace qv::cmd
