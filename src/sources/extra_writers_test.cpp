// The JSON writers of the records that go under keys of a sample's "extra" object.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "sources/bind.h"
#include "sources/firewall.h"
#include "sources/kmsg.h"
#include "sources/users.h"

namespace qv::sources {
namespace {

// Runs one writer on a fresh string and returns the text it produced. The writer holds a reference
// to the string, so the string is declared first.
std::string written(const std::function<void(json::Writer&)>& write) {
  std::string out;
  json::Writer w(out);
  write(w);
  return out;
}

// Compares whole encoded strings, so key names, key order, omitted fields and number formatting
// are all pinned exactly.
TEST(ExtraWriters, Records) {
  // Each counter gets its own value, so two swapped fields would show up as wrong numbers. None is
  // 0, because a default record encodes as an empty object and a zero field would drop out of the
  // expected text.
  BindStats full;
  full.NoError = 1;
  full.NXDomain = 2;
  full.Refused = 3;
  full.ServFail = 4;
  full.FormErr = 5;
  full.Queries = 6;
  full.Updates = 7;
  full.Notifies = 8;
  full.ReqV4 = 9;
  full.ReqV6 = 10;
  full.ReqTCP = 11;
  full.AuthRej = 12;
  full.RecRej = 13;
  full.NotifyIn = 14;
  full.NotifyRej = 15;
  full.SOAOut = 16;
  full.AXFRReq = 17;
  full.IXFRReq = 18;
  full.XfrSuccess = 19;
  full.XfrFail = 20;
  full.Version = "9.18.28";
  full.BootTS = 1700000000;
  full.Zones = 21;

  struct C {
    const char* name;
    // The DNS case captures the full record by reference, so that record has to outlive the table.
    std::function<void(json::Writer&)> write;
    const char* want;
  };
  const std::vector<C> cases = {
      {"user with every field",
       [](json::Writer& w) {
         // The values are positional: 33 comes out as uid, 125 as cpu, 4096 as rss, 2048 as mem
         // and 7 as n.
         writeUserUsage(w, {"www-data", 33, 125, 4096, 2048, 7});
       },
       R"({"name":"www-data","uid":33,"cpu":125,"rss":4096,"mem":2048,"n":7})"},
      {"user: only mem is left out at 0",
       [](json::Writer& w) {
         writeUserUsage(w, {"container:db", 0, 0, 0, 0, 0});
       },
       R"({"name":"container:db","uid":0,"cpu":0,"rss":0,"n":0})"},
      {"user list",
       [](json::Writer& w) {
         // The fifth value, mem, is 0 here, so the omission is checked inside a list element too.
         writeUsers(w, {{"a", 1, 2, 3, 0, 1}});
       },
       R"([{"name":"a","uid":1,"cpu":2,"rss":3,"n":1}])"},
      {"kernel event with time and count",
       [](json::Writer& w) {
         writeKernelEvent(w, {"oom", "oom-kill: x", 1700000005, 3});
       },
       R"({"kind":"oom","text":"oom-kill: x","at":1700000005,"n":3})"},
      {"kernel event: at and n left out at 0",
       [](json::Writer& w) {
         // The slash in the text must also come out unescaped.
         writeKernelEvent(w, {"io", "I/O error", 0, 0});
       },
       R"({"kind":"io","text":"I/O error"})"},
      {"kernel counts in byte order",
       [](json::Writer& w) {
         // Given out of order on purpose: oom, io, edac must be written as edac, io, oom.
         writeKernelCounts(w, {{"oom", 1}, {"io", 30}, {"edac", 2}});
       },
       R"({"edac":2,"io":30,"oom":1})"},
      {"DNS statistics, every field", [&](json::Writer& w) { writeBindStats(w, full); },
       R"({"noerror":1,"nxdomain":2,"refused":3,"servfail":4,"formerr":5,"queries":6,)"
       R"("updates":7,"notifies":8,"req_v4":9,"req_v6":10,"req_tcp":11,"auth_rej":12,)"
       R"("rec_rej":13,"notify_in":14,"notify_rej":15,"soa_out":16,"axfr_req":17,)"
       R"("ixfr_req":18,"xfr_ok":19,"xfr_fail":20,"version":"9.18.28","boot":1700000000,)"
       R"("zones":21})"},
      {"DNS statistics, all empty", [](json::Writer& w) { writeBindStats(w, BindStats{}); }, "{}"},
      {"firewall counters in byte order",
       [](json::Writer& w) {
         // The writer itself does not sort; it follows the container's order, which puts
         // filter/drops ahead of inet/web.
         writeFirewallCounters(w, {{"inet/web", 5}, {"filter/drops", 7}});
       },
       R"({"filter/drops":7,"inet/web":5})"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the trace names
    // the one that failed.
    EXPECT_EQ(written(c.write), c.want);
  }
}

}  // namespace
}  // namespace qv::sources
