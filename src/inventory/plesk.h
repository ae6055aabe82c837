// The panel reader: the inventory of a server run by the Plesk control panel, from the
// panel's own program ("plesk", found on the search path and run without a shell). Its site
// list is the truth about which domains exist; the panel's database gives the detail
// (owners, states, aliases, plans, system accounts, addresses, mail) and is used only when
// it accounts for every listed domain.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/error.h"
#include "base/run.h"
#include "inventory/inventory.h"

namespace qv::inventory {

struct PleskOptions {
  // The time limit of each run of the panel's program.
  std::chrono::milliseconds limit{60'000};
};

// Whether a program named "plesk" is on the search path.
bool hasPlesk();

// Reads the panel's inventory into out (Source "plesk", Collected "agent", Method "cli+db"
// or "cli"), running the panel's program through run (qv::run in the agent). What a detail
// step or the database fails to give becomes a sentence in out.Problems. Fails only when
// the site list or the subscription list cannot be read ("plesk bin site --list: <cause>")
// or lists no domain ("plesk: the panel lists no domain"); out then holds what was begun.
Status plesk(const Context& ctx, const Runner& run, Inventory& out,
             const PleskOptions& options = {});

}  // namespace qv::inventory
