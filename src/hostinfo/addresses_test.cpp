/*
 * Checks address parsing, text output, classification and interface selection through tables of
 * literal inputs. Text goes through parseIp first, and the result is handed to publicAddress,
 * shared or ipText, so a parsing mistake shows up in the classification tables too. The last test
 * feeds hand-built interface records to publicAddresses, which keeps the outcome independent of
 * the network setup of the machine running it.
 */
#include "hostinfo/addresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::hostinfo {
namespace {

TEST(Addresses, Filter) {
  struct Case {
    std::string ip;
    bool keep;
  };
  const std::vector<Case> cases = {
      {"8.8.8.8", true},
      {"198.18.0.1", true},  // benchmarking range is kept
      {"172.32.0.1", true},
      {"100.128.0.1", true},
      {"0.1.2.3", true},
      {"10.0.0.5", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"100.64.3.4", false},
      {"100.127.255.255", false},
      {"192.0.2.1", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"192.88.99.1", false},
      {"127.0.0.1", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"224.0.0.1", false},
      {"239.1.1.1", false},
      {"169.254.1.1", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:10.1.2.3", false},
      {"::ffff:203.0.113.9", false},
      {"2a01:4f8::1", true},
      {"2001:db9::1", true},
      {"fec0::1", true},
      {"fe00::1", true},
      {"2001:db8::1", false},
      {"2001:db8:ffff::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"ff02::1", false},
      {"::", false},
      {"::1", false},
      {"::c000:201", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    std::optional<IpAddr> ip = parseIp(c.ip);
    // Ends the test before the dereference below when a literal does not parse.
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(publicAddress(*ip), c.keep);
  }
}

TEST(Addresses, SharedRanges) {
  struct Case {
    std::string ip;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"100.63.255.255", false}, {"100.64.0.0", true},
      {"100.127.255.255", true}, {"100.128.0.0", false},
      {"192.0.2.255", true},     {"192.0.3.0", false},
      {"198.51.100.0", true},    {"203.0.113.255", true},
      {"192.88.99.0", true},     {"192.88.98.255", false},
      {"2001:db8::", true},      {"2001:db8:ffff:ffff::", true},
      {"2001:db9::", false},     {"::ffff:100.64.0.1", true},
      {"::6440:1", false},  // 100.64.0.1 in the low bits of an IPv6 address is still IPv6
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(shared(*parseIp(c.ip)), c.shared);
  }
}

TEST(Addresses, TextForm) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2A01:4F8:0:0:1:0:0:1", "2a01:4f8::1:0:0:1"},     // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::1.2.3.4", "::102:304"},  // the first 96 bits zero: no dotted tail
      {"::0.0.0.1", "::1"},
      {"::", "::"},
      {"1::", "1::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},  // the longer run wins
      {"0:0:1:0:0:0:0:0", "0:0:1::"},
      {"fe80:0:0:0:0:0:0:0", "fe80::"},
      {"0:1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
      {"8.8.4.4", "8.8.4.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ipText(*parseIp(c.in)), c.want);
  }
  EXPECT_FALSE(parseIp("not an address").has_value());
  EXPECT_FALSE(parseIp("1.2.3").has_value());
}

TEST(Addresses, InterfacesAndOrder) {
  // Builds an interface that is up and not loopback unless told otherwise; the address literal
  // must parse, as the result is dereferenced unchecked.
  const auto at = [](std::string name, std::string ip, bool up = true, bool loopback = false) {
    return IfaceAddr{std::move(name), up, loopback, *parseIp(ip)};
  };
  struct Case {
    std::string name;
    std::vector<IfaceAddr> list;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"only private, link-local and shared",
       {at("eth0", "10.0.0.5"), at("eth0", "fe80::1"), at("eth0", "100.64.3.4")},
       {}},
      {"documentation dropped, benchmarking kept",
       {at("eth0", "203.0.113.9"), at("eth0", "198.18.0.1")},
       {"198.18.0.1"}},
      {"byte order of the text, duplicates kept",
       {at("eth0", "8.8.8.8"), at("eth1", "2a01:4f8::1"), at("eth1", "198.18.0.1"),
        at("eth2", "8.8.8.8")},
       {"198.18.0.1", "2a01:4f8::1", "8.8.8.8", "8.8.8.8"}},
      {"down, loopback and virtual interfaces skipped",
       {at("eth0", "1.1.1.1", false), at("lo", "2.2.2.2", true, true), at("docker0", "3.3.3.3"),
        at("wg0", "4.4.4.4"), at("br-1a2b", "5.5.5.5"), at("bond0", "6.6.6.6")},
       {"6.6.6.6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(publicAddresses(c.list), c.want);
  }
}

}  // namespace
}  // namespace qv::hostinfo
