#include "hostinfo/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "metrics/readers.h"

namespace qv::hostinfo {

namespace {

bool inPrefix(const IpAddr& ip, const IpAddr& net, int bits) {
  if (ip.v4 != net.v4) return false;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

struct Prefix {
  IpAddr net;
  int bits;
};

std::vector<Prefix> prefixes(std::initializer_list<std::pair<std::string_view, int>> list) {
  std::vector<Prefix> out;
  for (const auto& [text, bits] : list) out.push_back({*parseIp(text), bits});
  return out;
}

bool inAny(const IpAddr& ip, const std::vector<Prefix>& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](const Prefix& p) { return inPrefix(ip, p.net, p.bits); });
}

bool linkLocalUnicast(const IpAddr& ip) {
  if (ip.v4) return ip.bytes[0] == 169 && ip.bytes[1] == 254;
  return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

}  // namespace

IpAddr IpAddr::fromV4(const uint8_t (&b)[4]) {
  IpAddr ip;
  ip.v4 = true;
  std::copy(b, b + 4, ip.bytes.begin());
  return ip;
}

IpAddr IpAddr::fromV6(const uint8_t (&b)[16]) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  IpAddr ip;
  if (std::equal(kMapped, kMapped + 12, b)) {
    ip.v4 = true;
    std::copy(b + 12, b + 16, ip.bytes.begin());
    return ip;
  }
  std::copy(b, b + 16, ip.bytes.begin());
  return ip;
}

std::optional<IpAddr> parseIp(std::string_view text) {
  const std::string s(text);
  uint8_t v4[4];
  if (::inet_pton(AF_INET, s.c_str(), v4) == 1) return IpAddr::fromV4(v4);
  uint8_t v6[16];
  if (::inet_pton(AF_INET6, s.c_str(), v6) == 1) return IpAddr::fromV6(v6);
  return std::nullopt;
}

std::string ipText(const IpAddr& ip) {
  if (ip.v4) {
    char buf[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, ip.bytes.data(), buf, sizeof buf) ? buf : "";
  }
  // Written by hand: inet_ntop prints an address whose first 96 bits are zero with a
  // dotted tail ("::1.2.3.4"), which RFC 5952 keeps for mapped addresses only, and those are
  // held as IPv4.
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<uint16_t>(ip.bytes[2 * i] << 8 | ip.bytes[2 * i + 1]);
  // The longest run of two or more zero groups, the first of equal runs.
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    const auto [end, ec] = std::to_chars(hex, hex + sizeof hex, groups[i], 16);
    out.append(hex, end);
  }
  return out;
}

bool globalUnicast(const IpAddr& ip) {
  const auto& b = ip.bytes;
  if (ip.v4) {
    const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool loopback = b[0] == 127;
    const bool multicast = (b[0] & 0xf0) == 0xe0;
    return !broadcast && !unspecified && !loopback && !multicast && !linkLocalUnicast(ip);
  }
  const bool zeroHead = std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; });
  const bool unspecified = zeroHead && b[15] == 0;
  const bool loopback = zeroHead && b[15] == 1;
  const bool multicast = b[0] == 0xff;
  return !unspecified && !loopback && !multicast && !linkLocalUnicast(ip);
}

bool privateAddr(const IpAddr& ip) {
  static const std::vector<Prefix> kPrivate =
      prefixes({{"10.0.0.0", 8}, {"172.16.0.0", 12}, {"192.168.0.0", 16}, {"fc00::", 7}});
  return inAny(ip, kPrivate);
}

bool shared(const IpAddr& ip) {
  static const std::vector<Prefix> kShared = prefixes({{"100.64.0.0", 10},
                                                       {"192.0.2.0", 24},
                                                       {"198.51.100.0", 24},
                                                       {"203.0.113.0", 24},
                                                       {"2001:db8::", 32},
                                                       {"192.88.99.0", 24}});
  return inAny(ip, kShared);
}

bool publicAddress(const IpAddr& ip) {
  return globalUnicast(ip) && !privateAddr(ip) && !linkLocalUnicast(ip) && !shared(ip);
}

std::vector<std::string> publicAddresses(const std::vector<IfaceAddr>& list) {
  std::vector<std::string> out;
  for (const IfaceAddr& a : list) {
    if (!a.up || a.loopback || metrics::virtualIface(a.name)) continue;
    if (!publicAddress(a.ip)) continue;
    out.push_back(ipText(a.ip));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> addresses() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return {};
  std::vector<IfaceAddr> list;
  for (const ifaddrs* p = head; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_name == nullptr) continue;
    IfaceAddr a;
    a.name = p->ifa_name;
    a.up = (p->ifa_flags & IFF_UP) != 0;
    a.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    if (p->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, p->ifa_addr, sizeof sin);
      uint8_t b[4];
      std::memcpy(b, &sin.sin_addr, sizeof b);
      a.ip = IpAddr::fromV4(b);
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, p->ifa_addr, sizeof sin6);
      uint8_t b[16];
      std::memcpy(b, &sin6.sin6_addr, sizeof b);
      a.ip = IpAddr::fromV6(b);
    } else {
      continue;
    }
    list.push_back(std::move(a));
  }
  ::freeifaddrs(head);
  return publicAddresses(list);
}

}  // namespace qv::hostinfo
