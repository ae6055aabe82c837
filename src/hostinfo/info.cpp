/*
 * Collects facts about the machine into a map from key to encoded JSON, mostly by parsing text
 * from /proc, /sys, /etc and /boot reached through HostFs. info() drives it: it calls the exported
 * readers, which fetch a file and hand its text to the small parsers in the unnamed namespace,
 * then encodes what they return. The host name and the addresses are not read through the HostFs.
 * Nothing is kept between calls, so /proc/cpuinfo is read afresh by the model, topology and
 * virtualisation steps.
 */
#include "hostinfo/info.h"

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
#include "hostinfo/addresses.h"
#include "hostinfo/internal.h"
#include "metrics/readers.h"

namespace qv::hostinfo {

namespace {

// Inclusive upper bound in Mbit/s; linkSpeed turns a larger reading into 0, its value for unknown.
constexpr int64_t kMaxLinkMbit = 8'000'000;

std::string encodedString(std::string_view s) {
  std::string out;
  json::appendString(out, s);
  return out;
}

// The text before the first ":" (trimmed) and after it (trimmed); nothing without ":".
std::optional<std::pair<std::string_view, std::string_view>> keyValue(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{text::trim(line.substr(0, colon)), text::trim(line.substr(colon + 1))};
}

std::string modelName(std::string_view cpuinfo) {
  std::string model;
  // A separate flag, not model.empty(), marks the first match, so a first "model name" with an
  // empty value still ends the search.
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
  // The set folds hardware threads of one core together: two CPUs that both show physical id 0 and
  // core id 1 give "0/1" twice and count once.
  std::set<std::string, std::less<>> seen;
  std::string physical;
  std::string core;
  text::eachLine(cpuinfo, [&](std::string_view line) {
    auto kv = keyValue(line);
    // A line without a colon, such as the blank one between processors, ends the record. Clearing
    // here keeps half a pair from joining an id of the next processor.
    if (!kv) {
      physical.clear();
      core.clear();
      return;
    }
    if (kv->first == "core id") core = kv->second;
    if (kv->first == "physical id") physical = kv->second;
    // The two ids may come in either order; the pair is stored once both are known, then cleared
    // for the next processor.
    if (!physical.empty() && !core.empty()) {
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
    // The space before the word makes the match begin at a flag, not inside one.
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
  for (size_t i = 0; i <= v.size(); ++i) {
    // The end of the text counts as a separator, which flushes the last field: "6.1.0-10-amd64"
    // gives 6, 1, 0, 10, amd64.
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
  // Without leading zeros the longer number is the larger, so "10" beats "9" with no conversion
  // that could overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

std::optional<std::string> hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte of the zeroed buffer is withheld from the call, so the name stays terminated
  // even when it fills the rest.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::string readCPUInfo(const HostFs& host) { return modelName(host.readFile("/proc/cpuinfo")); }

std::vector<std::string> coreLines(const HostFs& host) {
  std::vector<std::string> out;
  text::eachLine(host.readFile("/proc/stat"), [&](std::string_view line) {
    // The aggregate line has a space at index 3 where "cpu0" has a digit; the length test must
    // come before that index is read.
    if (line.starts_with("cpu") && line.size() > 3 && line[3] != ' ') out.emplace_back(line);
  });
  return out;
}

std::pair<int64_t, int64_t> cpuTopology(const HostFs& host) {
  const int64_t threads = static_cast<int64_t>(coreLines(host).size());
  int64_t cores = physicalCores(host.readFile("/proc/cpuinfo"));
  // This also holds when no per-CPU line was found: 4 counted cores against 0 threads are cut to
  // 0.
  if (cores == 0 || cores > threads) cores = threads;
  return {cores, threads};
}

std::string virtOf(const HostFs& host) {
  // The order of the checks decides the answer. A type given by /sys/hypervisor is returned as it
  // stands, before the DMI strings or the CPU flag are considered.
  const std::string hypervisor(text::trim(host.readFile("/sys/hypervisor/type")));
  if (!hypervisor.empty()) return hypervisor;
  const std::string vendor(text::trim(host.readFile("/sys/class/dmi/id/sys_vendor")));
  const std::string product(text::trim(host.readFile("/sys/class/dmi/id/product_name")));
  const bool flag = hypervisorFlag(host.readFile("/proc/cpuinfo"));

  // The DMI strings suffice here, without the CPU flag. A product naming KVM with an empty vendor
  // gives "vm: kvm (qemu)".
  if (contains(product, "KVM") || contains(vendor, "QEMU")) {
    return "vm: kvm (" + nonEmptyStr(vendor, "qemu") + ")";
  }
  if (contains(vendor, "VMware")) return "vm: vmware";
  // Microsoft is also the vendor of physical machines, so the name alone proves nothing; without
  // the flag the result is "bare-metal (<vendor>)".
  const bool microsoft = contains(vendor, "Microsoft");
  if (microsoft && flag) return "vm: hyper-v";
  if (!microsoft && flag) return "vm (" + nonEmptyStr(vendor, "unknown hypervisor") + ")";
  if (!vendor.empty()) return "bare-metal (" + vendor + ")";
  return "bare-metal";
}

std::optional<std::string> prettyName(std::string_view osRelease) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  // Optional so that a PRETTY_NAME with an empty value, which gives "", differs from a missing
  // line, which gives nothing.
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
    // The first differing field decides. Numbers compare by value, since as text "9" would sort
    // after "10"; if either field has a non-digit, byte order is used.
    if (allDigits(fa[i]) && allDigits(fb[i])) return compareNumbers(fa[i], fb[i]) > 0;
    return fa[i] > fb[i];
  }
  // With all shared fields equal, the version with more fields is newer: "6.1.0" over "6.1".
  return fa.size() > fb.size();
}

std::string latestKernel(const HostFs& host) {
  constexpr std::string_view kPrefix = "vmlinuz-";
  std::string kept;
  bool any = false;
  for (const std::string& path : host.globAll("/boot/vmlinuz-*")) {
    std::string_view name = path;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole path as the
    // name.
    name = name.substr(name.rfind('/') + 1);
    if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
    if (name.empty() || contains(name, "rescue")) continue;
    // The first candidate is taken without a comparison; on a tie the earlier one stays, because
    // kernelNewer is strict.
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
  // The kernel's -1 for an unknown speed falls below 1 here. The name is still returned, so info()
  // can pair it with the declared capacity.
  if (!speed || *speed < 1 || *speed > kMaxLinkMbit) return {name, 0};
  return {name, *speed};
}

// Values are stored as raw JSON: text must pass through encodedString, while numbers and true go
// in as they are.
Description info(const HostFs& host, int64_t uplinkMbit) {
  Description d;
  std::string buf;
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
  const auto meminfo = metrics::readMeminfo(host);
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
    // The writer fills list by reference, so the move has to wait until the array is closed.
    d["addresses"] = std::move(list);
  }
  // Either path is enough; when neither exists the key is left out, not set to false.
  if (host.exists("/var/run/reboot-required") || host.exists("/run/reboot-required")) {
    d["reboot_required"] = "true";
  }
  if (std::string latest = latestKernel(host); !latest.empty()) {
    d["kernel_latest"] = encodedString(latest);
  }
  const auto [uplink, speed] = linkSpeed(host);
  if (!uplink.empty()) {
    d["uplink"] = encodedString(uplink);
    // A measured speed beats the declared one: speed 0 with uplinkMbit 1000 gives 1000 from
    // "declared". If neither is positive, both keys stay out, and without a default route the
    // declared value is not used.
    const int64_t capacity = speed > 0 ? speed : uplinkMbit;
    if (capacity > 0) {
      d["uplink_mbit"] = std::to_string(capacity);
      d["uplink_from"] = encodedString(speed > 0 ? "link" : "declared");
    }
  }
  return d;
}

}  // namespace qv::hostinfo
