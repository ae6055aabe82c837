#include "config/site_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::config {
namespace {

TEST(SiteFiles, StoredFormRoundTrip) {
  const std::vector<SiteFiles> sites = {
      {.Site = "a", .Access = "/l/a", .Error = "/l/a.err"},
      {.Site = "b", .Error = "/l/b.err"},
      {.Site = "shop.example",
       .Aliases = {"www.shop.example"},
       .Cert = "/etc/ssl/shop.pem",
       .TLS = {"443", "[::]:443"}},
  };
  const std::string stored = encodeSiteFiles(sites);
  EXPECT_EQ(stored,
            R"([{"site":"a","access":"/l/a","error":"/l/a.err"},{"site":"b","error":"/l/b.err"},)"
            R"({"site":"shop.example","aliases":["www.shop.example"],"cert":"/etc/ssl/shop.pem",)"
            R"("tls":["443","[::]:443"]}])");
  EXPECT_EQ(parseSiteFiles(stored), sites);
}

// Text that is not a stored list, or entries that the rules leave out.
TEST(SiteFiles, ParseLeavesOut) {
  struct Case {
    std::string stored;
    std::vector<SiteFiles> want;
  } cases[] = {
      {"", {}},
      {"{}", {}},
      {"[{", {}},
      {"[1,\"x\"]", {}},
      {R"([{"site":"a"}])", {}},
      {R"([{"access":"/x"}])", {}},
      {R"([{"site":2,"access":"/x"}])", {}},
      {R"([{"site":"a","access":"logs/a.log","error":"syslog:server=x"}])", {}},
      {R"([{"site":"a","aliases":["b"],"tls":["443"]}])", {}},
      {R"([{"site":"a","cert":"/c.pem","aliases":"b","tls":[443,"","8443"]}])",
       {{.Site = "a", .Cert = "/c.pem", .TLS = {"8443"}}}},
      {R"([{"site":"a","access":"off","error":"/e"}])", {{.Site = "a", .Error = "/e"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(parseSiteFiles(c.stored), c.want);
  }
}

TEST(SiteFiles, ListKeepsTheOrderGiven) {
  const std::vector<SiteFiles> got = siteList({{.Site = "z", .Access = "/z"},
                                               {.Site = "", .Access = "/x"},
                                               {.Site = "a", .Access = "a.log"},
                                               {.Site = "m", .Cert = "/m.pem"}});
  EXPECT_EQ(got, (std::vector<SiteFiles>{{.Site = "z", .Access = "/z"},
                                         {.Site = "m", .Cert = "/m.pem"}}));
}

}  // namespace
}  // namespace qv::config
