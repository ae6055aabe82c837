// The nginx reader: the inventory of a server without a panel, from the configuration of
// its nginx web server. It reads the configuration's tokens as nginx does (nginx_tokens.h)
// through the host root, follows include directives, finds each server block by its braces,
// and turns every block that names a usable host into domains with the block's document
// root and logs. It never fails as a whole: what it cannot read becomes a problem in the
// record.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/hostfs.h"
#include "inventory/inventory.h"

namespace qv::inventory {

// One server block as read.
struct NginxServer {
  std::vector<std::string> names{};  // cleaned host names of its server_name directives
  std::string root{};                // the first root
  std::string access{};              // the first access_log path other than "off"
  std::string errlog{};              // the first error_log path
  std::string cert{};                // the first ssl_certificate file; none with a variable
  bool certSet = false;              // an ssl_certificate was seen
  std::vector<std::string> tls{};    // the addresses of its "listen … ssl" (all with "ssl on")
  bool rootOnly = true;              // only root can change the files it was read from
};

// The server blocks in the order in which they claim a name or a log file: those read
// only from files that root alone can change (the file, its directory and every file that
// included it belong to root and no one else may write them) first, then the others; in
// reading order within each. A name that a root-only block declares is taken out of the
// others' names, and a block left without a name is dropped.
std::vector<NginxServer> claimOrder(std::vector<NginxServer> servers);

// What one reading found: the record (Source "nginx", Method "config"), and the server
// blocks in claim order.
struct NginxFound {
  Inventory record;
  std::vector<NginxServer> servers;
};

// Whether an entry file exists: /etc/nginx/nginx.conf or /usr/local/nginx/conf/nginx.conf
// (the first that exists and is not a directory, after following links).
bool hasNginx(const HostFs& host);

// The record (Source "nginx", Method "config") of the configuration under the host root;
// without an entry file it has no domains. Files not yet opened when the context ends are
// skipped. At most 10 problems are kept.
Inventory nginx(const Context& ctx, const HostFs& host);
// The same reading with its server blocks.
NginxFound readNginx(const Context& ctx, const HostFs& host);

}  // namespace qv::inventory
