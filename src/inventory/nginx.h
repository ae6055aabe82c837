// The nginx reader: the inventory of a server without a panel, from the configuration of
// its nginx web server. It scans the configuration line by line through the host root,
// follows include directives, counts braces to find where a server block ends, and turns
// every block that names a usable host into domains with the block's document root and
// logs. It never fails as a whole: what it cannot read becomes a problem in the record.
#pragma once

#include "base/context.h"
#include "base/hostfs.h"
#include "inventory/inventory.h"

namespace qv::inventory {

// Whether an entry file exists: /etc/nginx/nginx.conf or /usr/local/nginx/conf/nginx.conf
// (the first that exists and is not a directory, after following links).
bool hasNginx(const HostFs& host);

// The record (Source "nginx", Method "config") of the configuration under the host root;
// without an entry file it has no domains. Files not yet opened when the context ends are
// skipped. At most 10 problems are kept.
Inventory nginx(const Context& ctx, const HostFs& host);

}  // namespace qv::inventory
