/*
 * Turns the text of /proc files into counters. The parsers work on text alone and the read
 * functions feed them what HostFs returns, so an unreadable file, read as empty text, ends as
 * zeros, an empty map or no value. Line callbacks return true to go on and false to stop. Sums go
 * through addSat, so they stay at the 64-bit limit instead of overflowing.
 */
#include "metrics/readers.h"

#include "base/text.h"
#include "metrics/parsers.h"

namespace qv::metrics {

CpuTimes parseCPU(std::string_view statText) {
  CpuTimes t;
  bool aggregate = false;
  text::eachLine(statText, [&](std::string_view line) {
    // The length test has to come before line[3]. The digit keeps the aggregate "cpu " line out of
    // the count of CPUs.
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') {
      ++t.cpus;
      return true;
    }
    // The kernel writes the CPU lines first: after them the rest (a long "intr" line among
    // it) is not read.
    if (!line.starts_with("cpu ")) return !aggregate;
    if (aggregate) return true;  // only the first aggregate line counts
    aggregate = true;
    std::string_view rest = line.substr(4);
    int index = 1;  // the "cpu" label is number 0
    for (std::string_view f = text::nextField(rest); !f.empty();
         f = text::nextField(rest), ++index) {
      const int64_t v = text::intOr0(f);
      t.total = addSat(t.total, v);
      if (index == 4) t.idle = v;
      if (index == 5) t.iowait = v;
    }
    return true;
  });
  return t;
}

NetDev parseNetDev(std::string_view text) {
  NetDev d;
  text::eachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view name = text::trim(line.substr(0, colon));
    if (name == "lo" || virtualIface(name)) return true;
    // Counting from 1: 1 rx bytes, 3 rx errs, 4 rx drop, 9 tx bytes, 11 tx errs, 12 tx drop.
    std::array<std::string_view, 13> f{};
    std::string_view rest = line.substr(colon + 1);
    int count = 0;
    // Fields go to f[1] and up, so the indexes below match the numbering above; storing stops at
    // 12 to stay inside the array.
    for (std::string_view v = text::nextField(rest); !v.empty() && count < 12;
         v = text::nextField(rest)) {
      f[++count] = v;
    }
    // A short line still counts for bytes: nine fields reach tx bytes but not the transmit errors.
    if (count >= 9) {
      d.rxBytes = addSat(d.rxBytes, text::intOr0(f[1]));
      d.txBytes = addSat(d.txBytes, text::intOr0(f[9]));
    }
    if (count >= 12) {
      d.errIn = addSat(d.errIn, text::intOr0(f[3]));
      d.dropIn = addSat(d.dropIn, text::intOr0(f[4]));
      d.errOut = addSat(d.errOut, text::intOr0(f[11]));
      d.dropOut = addSat(d.dropOut, text::intOr0(f[12]));
    }
    return true;
  });
  return d;
}

std::array<int64_t, 3> parseDisk(std::string_view diskstatsText) {
  std::array<int64_t, 3> out{0, 0, 0};
  text::eachLine(diskstatsText, [&](std::string_view line) {
    // Counting from 1: 3 device name, 6 sectors read, 10 sectors written, 13 ms doing I/O.
    // The name first: partitions, loop and mapper devices are passed over unwalked.
    std::array<std::string_view, 14> f{};
    int count = 0;
    for (std::string_view v = text::nextField(line); !v.empty() && count < 13;
         v = text::nextField(line)) {
      f[++count] = v;
      if (count == 3 && !wholeDisk(v)) return true;
    }
    if (count < 13) return true;
    out[0] = addSat(out[0], scaleOr0(text::intOr0(f[6]), 512));
    out[1] = addSat(out[1], scaleOr0(text::intOr0(f[10]), 512));
    // Busy time is the largest of the disks, not a sum: 300 and 700 ms give 700. It starts at 0,
    // so a negative value is ignored.
    if (auto busy = text::parseInt(f[13]); busy && *busy > out[2]) out[2] = *busy;
    return true;
  });
  return out;
}

std::optional<LoadAvg> parseLoad(std::string_view text) {
  std::string_view rest = text;
  std::array<std::string_view, 4> f;
  for (auto& v : f) {
    v = text::nextField(rest);
    if (v.empty()) return std::nullopt;
  }
  LoadAvg l;
  // Hundredths, cut off and not rounded: 0.29 * 100 falls just below 29 in binary and gives 28.
  l.load1 = truncTo32(text::doubleOr0(f[0]) * 100);
  l.load5 = truncTo32(text::doubleOr0(f[1]) * 100);
  l.load15 = truncTo32(text::doubleOr0(f[2]) * 100);
  // From "2/345" the 345 is kept; without a slash procs keeps its default.
  if (size_t slash = f[3].find('/'); slash != std::string_view::npos) {
    l.procs = clamp32(text::intOr0(f[3].substr(slash + 1)));
  }
  return l;
}

std::optional<int64_t> parseUptime(std::string_view text) {
  std::string_view rest = text;
  auto v = text::parseDouble(text::nextField(rest));
  if (!v) return std::nullopt;
  return truncTo64(*v);
}

CpuTimes readCPU(const HostFs& host) { return parseCPU(host.readFile(kStatPath)); }

std::map<std::string, int64_t, std::less<>> readMeminfo(const HostFs& host) {
  std::map<std::string, int64_t, std::less<>> out;
  scanMeminfo(host.readFile(kMeminfoPath), [&](std::string_view name, int64_t bytes) {
    // A repeated name keeps its last value.
    out.insert_or_assign(std::string(name), bytes);
  });
  return out;
}

// nvme and mmcblk names end in a digit even for a whole disk, so there a p marks the partition
// (nvme0n1p1); for sd, vd, xvd and hd a final digit does (sda1). back() is reached only after a
// prefix matched, so never with an empty name.
bool wholeDisk(std::string_view name) {
  if (name.starts_with("nvme")) return name.find('p') == std::string_view::npos;
  for (std::string_view prefix : {"sd", "vd", "xvd", "hd"}) {
    if (name.starts_with(prefix)) {
      const char last = name.back();
      return !(last >= '0' && last <= '9');
    }
  }
  if (name.starts_with("mmcblk")) return name.find('p') == std::string_view::npos;
  return false;
}

bool virtualIface(std::string_view name) {
  // Matched as prefixes, which decides what stays counted: br0 and br- are virtual, br1 is not;
  // bond- is, bond0 is not.
  static constexpr std::string_view kPrefixes[] = {
      "veth",    "docker", "br-",    "br0",   "virbr", "lxc",  "lxd",       "cni",
      "flannel", "cali",   "podman", "wg",    "tun",   "tap",  "tailscale", "zt",
      "gre",     "sit",    "ip6tnl", "vxlan", "bond-", "dummy"};
  for (std::string_view p : kPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

int64_t uptimeSeconds(const HostFs& host) {
  return parseUptime(host.readFile(kUptimePath)).value_or(0);
}

}  // namespace qv::metrics
