// IP addresses and their classification: which of the machine's addresses the internet can
// reach it at, for the "addresses" of the host description.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::hostinfo {

// An IP address; an IPv4-mapped IPv6 address is held as plain IPv4.
struct IpAddr {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four

  static IpAddr fromV4(const uint8_t (&b)[4]);
  static IpAddr fromV6(const uint8_t (&b)[16]);
};
// Parses dotted IPv4 or IPv6 text; nothing when it is neither.
std::optional<IpAddr> parseIp(std::string_view text);
// Dotted IPv4, or IPv6 in the text form of RFC 5952 (lower case, the longest run of zero
// groups compressed); only an IPv4-mapped address keeps a dotted tail.
std::string ipText(const IpAddr& ip);

// Not unspecified, loopback, multicast, link-local unicast or 255.255.255.255.
bool globalUnicast(const IpAddr& ip);
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7.
bool privateAddr(const IpAddr& ip);
// Carrier-grade NAT space, documentation networks and the former 6to4 relay prefix.
bool shared(const IpAddr& ip);
// Whether an address is one the machine can be reached at from the internet.
bool publicAddress(const IpAddr& ip);

// One address of one network interface.
struct IfaceAddr {
  std::string name;
  bool up = false;
  bool loopback = false;
  IpAddr ip;
};
// The public addresses of the up, non-loopback, non-virtual interfaces, as text in byte
// order (duplicates kept).
std::vector<std::string> publicAddresses(const std::vector<IfaceAddr>& list);
// publicAddresses of the machine's interfaces; none when they cannot be listed.
std::vector<std::string> addresses();

}  // namespace qv::hostinfo
