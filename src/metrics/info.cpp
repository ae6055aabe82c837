/*
 * Builds the host description, a map from key to encoded JSON value, from files read through
 * HostFs plus two system calls for the hostname and the interface addresses, which describe the
 * running machine whatever tree the host points at. info() runs the readers one after another; an
 * empty result leaves its key out, while cores, threads and virt are written in any case. Several
 * readers are a pure function on text behind a thin read, so they can be tried on plain strings.
 * Addresses go from getifaddrs through IpAddr to publicAddresses, which filters, formats and sorts
 * them.
 */
#include "metrics/info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>

#include "base/text.h"
#include "metrics/describe_internal.h"
#include "metrics/readers.h"

namespace qv::metrics {

namespace {

// Highest accepted speed in Mbit/s. 8000000 itself passes; anything above counts as unknown, so
// that a declared capacity can take its place.
constexpr int64_t kMaxLinkMbit = 8'000'000;

// Values in a Description are already JSON, so text must pass through here before it is stored;
// numbers and true go in as they are.
std::string encodedString(std::string_view s) {
  std::string out;
  json::appendString(out, s);
  return out;
}

// The text before the first ":" (trimmed) and after it (trimmed); nothing without ":".
std::optional<std::pair<std::string_view, std::string_view>> keyValue(std::string_view line) {
  // The first colon splits, so a value may contain more of them. The results are views and must be
  // copied if they are to outlive the text.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{text::trim(line.substr(0, colon)), text::trim(line.substr(colon + 1))};
}

std::string modelName(std::string_view cpuinfo) {
  std::string model;
  // The callback cannot stop the walk, so this flag turns the later lines into no-ops. It is
  // separate from model because a first match with an empty value must win too.
  bool found = false;
  text::eachLine(cpuinfo, [&](std::string_view line) {
    if (found) return;
    auto kv = keyValue(line);
    if (kv && kv->first == "model name") {
      model = kv->second;
      found = true;
    }
  });
  return model;
}

// Distinct (physical id, core id) pairs of /proc/cpuinfo.
int64_t physicalCores(std::string_view cpuinfo) {
  std::set<std::string, std::less<>> seen;
  std::string physical;
  std::string core;
  text::eachLine(cpuinfo, [&](std::string_view line) {
    auto kv = keyValue(line);
    // A line without a colon, such as the blank one between processors, ends the block. Without
    // the reset, an id could pair with one from the next processor.
    if (!kv) {
      physical.clear();
      core.clear();
      return;
    }
    if (kv->first == "core id") core = kv->second;
    if (kv->first == "physical id") physical = kv->second;
    if (!physical.empty() && !core.empty()) {
      // Two threads of one core give the same entry and count once. The slash keeps socket 1 core
      // 11 apart from socket 11 core 1, which would both read "111" without it.
      seen.insert(physical + "/" + core);
      physical.clear();
      core.clear();
    }
  });
  return static_cast<int64_t>(seen.size());
}

bool hypervisorFlag(std::string_view cpuinfo) {
  bool flag = false;
  text::eachLine(cpuinfo, [&](std::string_view line) {
    if (line.starts_with("flags") && line.find(" hypervisor") != std::string_view::npos) {
      flag = true;
    }
  });
  return flag;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::string nonEmptyStr(std::string_view s, std::string_view otherwise) {
  return std::string(s.empty() ? otherwise : s);
}

// Splits a kernel version at '.', '-', '+' and '~', without empty fields.
std::vector<std::string_view> kernelFields(std::string_view v) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // i runs one past the end so that the last field is closed by the same branch, and the size test
  // comes first to keep v[i] in range. "6.1.0-9-amd64" gives 6, 1, 0, 9, amd64.
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == '.' || v[i] == '-' || v[i] == '+' || v[i] == '~') {
      if (i > start) out.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compares two digit strings by value, whatever their length: <0, 0, >0.
int compareNumbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
  while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
  // With leading zeros gone, the longer string is the larger number, and at equal length byte
  // order is numeric order. Nothing is converted, so nothing can overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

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
  // The result of parseIp is used without a test, so the list may hold valid address literals
  // only.
  for (const auto& [text, bits] : list) out.push_back({*parseIp(text), bits});
  return out;
}

bool inAny(const IpAddr& ip, const std::vector<Prefix>& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](const Prefix& p) { return inPrefix(ip, p.net, p.bits); });
}

bool linkLocalUnicast(const IpAddr& ip) {
  if (ip.v4) return ip.bytes[0] == 169 && ip.bytes[1] == 254;
  // fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf match and fec0
  // does not.
  return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

std::optional<std::string> hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // A truncated name need not end in a NUL; the byte held back from the call keeps the buffer
  // terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::string readCPUInfo(const HostFs& host) { return modelName(host.readFile("/proc/cpuinfo")); }

std::vector<std::string> coreLines(const HostFs& host) {
  std::vector<std::string> out;
  text::eachLine(host.readFile("/proc/stat"), [&](std::string_view line) {
    // The aggregate line "cpu  1 2" has a blank as its fourth byte and is dropped, "cpu0 1" is
    // kept. The size test keeps line[3] in range.
    if (line.starts_with("cpu") && line.size() > 3 && line[3] != ' ') out.emplace_back(line);
  });
  return out;
}

std::pair<int64_t, int64_t> cpuTopology(const HostFs& host) {
  const int64_t threads = static_cast<int64_t>(coreLines(host).size());
  int64_t cores = physicalCores(host.readFile("/proc/cpuinfo"));
  // Without id pairs there are 0 cores, and more cores than threads cannot be right. Both cases
  // fall back to one core per thread: 3 pairs with 2 CPU lines give 2 and 2.
  if (cores == 0 || cores > threads) cores = threads;
  return {cores, threads};
}

// The first match decides: the hypervisor type as it stands, then the vendor and product names,
// then the CPU flag. Moving the flag test up would turn the named results into the general "vm
// (vendor)".
std::string virtOf(const HostFs& host) {
  const std::string hypervisor(text::trim(host.readFile("/sys/hypervisor/type")));
  if (!hypervisor.empty()) return hypervisor;
  const std::string vendor(text::trim(host.readFile("/sys/class/dmi/id/sys_vendor")));
  const std::string product(text::trim(host.readFile("/sys/class/dmi/id/product_name")));
  const bool flag = hypervisorFlag(host.readFile("/proc/cpuinfo"));

  if (contains(product, "KVM") || contains(vendor, "QEMU")) {
    return "vm: kvm (" + nonEmptyStr(vendor, "qemu") + ")";
  }
  if (contains(vendor, "VMware")) return "vm: vmware";
  // This vendor name alone does not prove a virtual machine. Without the flag, control falls
  // through to bare-metal with the vendor.
  const bool microsoft = contains(vendor, "Microsoft");
  if (microsoft && flag) return "vm: hyper-v";
  if (!microsoft && flag) return "vm (" + nonEmptyStr(vendor, "unknown hypervisor") + ")";
  if (!vendor.empty()) return "bare-metal (" + vendor + ")";
  return "bare-metal";
}

std::optional<std::string> prettyName(std::string_view osRelease) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  // Stays empty without a matching line, which differs from a line with an empty value. Each match
  // overwrites the one before, so the last line wins.
  std::optional<std::string> value;
  text::eachLine(osRelease, [&](std::string_view line) {
    if (line.size() < kKey.size() || !line.starts_with(kKey)) return;
    std::string_view v = line.substr(kKey.size());
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    value = std::string(v);
  });
  return value;
}

bool kernelNewer(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> fa = kernelFields(a);
  const std::vector<std::string_view> fb = kernelFields(b);
  for (size_t i = 0; i < fa.size() && i < fb.size(); ++i) {
    if (fa[i] == fb[i]) continue;
    // Numbers compare by value, so 10 is newer than 9. If either field is not a number, bytes
    // decide, which makes "rc1" newer than "10".
    if (allDigits(fa[i]) && allDigits(fb[i])) return compareNumbers(fa[i], fb[i]) > 0;
    return fa[i] > fb[i];
  }
  // All common fields are equal, so the version with more fields is newer: 6.1.0-9 beats 6.1.0.
  return fa.size() > fb.size();
}

std::string latestKernel(const HostFs& host) {
  constexpr std::string_view kPrefix = "vmlinuz-";
  std::string kept;
  bool any = false;
  for (const std::string& path : host.globAll("/boot/vmlinuz-*")) {
    std::string_view name = path;
    name = name.substr(name.rfind('/') + 1);
    if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
    if (name.empty() || contains(name, "rescue")) continue;
    // kernelNewer is false for equal versions, so the first of them stays.
    if (!any || kernelNewer(name, kept)) {
      kept = name;
      any = true;
    }
  }
  return kept;
}

std::string routeIface(std::string_view routeText) {
  std::vector<std::string_view> all = text::lines(routeText);
  for (size_t i = 1; i < all.size(); ++i) {
    std::vector<std::string_view> f = text::fields(all[i]);
    // 00000000 is the default route's destination in hexadecimal. The first such line wins;
    // metrics are not compared.
    if (f.size() >= 3 && f[1] == "00000000") return std::string(f[0]);
  }
  return "";
}

std::string defaultRouteIface(const HostFs& host) {
  return routeIface(host.readFile("/proc/net/route"));
}

std::pair<std::string, int64_t> linkSpeed(const HostFs& host) {
  std::string name = defaultRouteIface(host);
  if (name.empty()) return {"", 0};
  // A name from a damaged route file must not lead the read elsewhere.
  if (contains(name, "/") || name == "." || name == "..") return {name, 0};
  const std::optional<int64_t> speed =
      text::parseInt(text::trim(host.readFile("/sys/class/net/" + name + "/speed")));
  // A file with -1 or no number gives 0 beside the name, which tells info() to use the declared
  // capacity.
  if (!speed || *speed < 1 || *speed > kMaxLinkMbit) return {name, 0};
  return {name, *speed};
}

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
  // inet_pton needs a terminating NUL, which a view does not promise.
  const std::string s(text);
  uint8_t v4[4];
  if (::inet_pton(AF_INET, s.c_str(), v4) == 1) return IpAddr::fromV4(v4);
  uint8_t v6[16];
  if (::inet_pton(AF_INET6, s.c_str(), v6) == 1) return IpAddr::fromV6(v6);
  return std::nullopt;
}

std::string ipText(const IpAddr& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof buf) == nullptr) {
    return "";
  }
  return buf;
}

// Private and shared ranges still pass here; publicAddress takes them out.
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
    if (!a.up || a.loopback || virtualIface(a.name)) continue;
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
    // getifaddrs may list an interface without an address.
    if (p->ifa_addr == nullptr || p->ifa_name == nullptr) continue;
    IfaceAddr a;
    a.name = p->ifa_name;
    a.up = (p->ifa_flags & IFF_UP) != 0;
    a.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    if (p->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin;
      // Copied rather than cast, which avoids reading the address through a pointer of another
      // type.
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

Description info(const HostFs& host, int64_t uplinkMbit) {
  Description d;
  std::string buf;
  // The return value, not the text, decides: a readable file with nothing but blanks still gives
  // the key, with an empty string.
  if (host.readInto("/proc/sys/kernel/osrelease", buf)) {
    d["kernel"] = encodedString(text::trim(buf));
  }
  if (host.readInto("/etc/os-release", buf)) {
    if (std::optional<std::string> os = prettyName(buf)) d["os"] = encodedString(*os);
  }
  if (std::string cpu = readCPUInfo(host); !cpu.empty()) d["cpu"] = encodedString(cpu);
  const auto [cores, threads] = cpuTopology(host);
  d["cores"] = std::to_string(cores);
  d["threads"] = std::to_string(threads);
  const auto meminfo = readMeminfo(host);
  if (auto it = meminfo.find("MemTotal"); it != meminfo.end() && it->second > 0) {
    d["memory"] = std::to_string(it->second);
  }
  if (std::optional<std::string> name = hostname()) d["hostname"] = encodedString(*name);
  d["virt"] = encodedString(virtOf(host));
  if (std::vector<std::string> addrs = addresses(); !addrs.empty()) {
    std::string list;
    json::Writer w(list);
    w.beginArray();
    for (const std::string& a : addrs) w.string(a);
    w.endArray();
    d["addresses"] = std::move(list);
  }
  if (host.exists("/var/run/reboot-required") || host.exists("/run/reboot-required")) {
    d["reboot_required"] = "true";
  }
  if (std::string latest = latestKernel(host); !latest.empty()) {
    d["kernel_latest"] = encodedString(latest);
  }
  const auto [uplink, speed] = linkSpeed(host);
  if (!uplink.empty()) {
    d["uplink"] = encodedString(uplink);
    // The measured speed wins. With speed 0 and 1000 declared the result is 1000 from "declared";
    // with both 0 only the uplink name is written.
    const int64_t capacity = speed > 0 ? speed : uplinkMbit;
    if (capacity > 0) {
      d["uplink_mbit"] = std::to_string(capacity);
      d["uplink_from"] = encodedString(speed > 0 ? "link" : "declared");
    }
  }
  return d;
}

}  // namespace qv::metrics
