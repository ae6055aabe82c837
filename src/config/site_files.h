// One site and the files of it that the service watches: its logs (counted for its
// traffic), and for the inventory's sites the certificate file and the addresses it is
// served on with TLS. The configuration's "logs" and the state database's "sites" are lists
// of this record; siteList holds the rules every such list follows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::config {

struct SiteFiles {
  std::string Site{};                  // "site": the site's name
  std::string Access{};                // "access": its access log
  std::string Error{};                 // "error": its error log
  std::vector<std::string> Aliases{};  // "aliases": its other names
  std::string Cert{};                  // "cert": the certificate file it serves
  std::vector<std::string> TLS{};      // "tls": where it listens with TLS ("443", "[::]:443")

  bool operator==(const SiteFiles&) const = default;
};

// The list as the service takes it, in the order given (which is the order in which sites
// claim a file that several of them name): a path that is not absolute ("off", "syslog:…",
// a relative one) becomes none; an entry without a site name, or without any log and
// certificate, is left out.
std::vector<SiteFiles> siteList(std::vector<SiteFiles> sites);

// The stored form (state database key "sites"): a JSON list of objects with the keys above,
// in that order, empty ones left out:
//   [{"site":"shop.example","access":"/var/log/shop.log","error":"/var/log/shop.err",
//     "aliases":["www.shop.example"],"cert":"/etc/ssl/shop.pem","tls":["443","[::]:443"]}]
std::string encodeSiteFiles(const std::vector<SiteFiles>& sites);
// The list from its stored form through siteList; empty when the text is not such a list.
// A member of the wrong type reads as empty.
std::vector<SiteFiles> parseSiteFiles(std::string_view stored);

}  // namespace qv::config
