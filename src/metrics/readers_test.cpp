/*
 * Checks the /proc parsers in two layers. Table tests feed short texts straight to a parser and
 * pin its rules for short lines, bad numbers and overflow. The SharedReaders tests then read
 * fixture trees through HostFs, one with plausible values, one that does not exist and one full of
 * broken input, so that file paths and parsers are tried together. A last test covers the
 * conversion helpers at their limits. Rows and tests share no state, so they can be reordered or
 * extended freely.
 */
#include "metrics/readers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/hostfs.h"
#include "metrics/parsers.h"
#include "testing/temp_dir.h"

namespace qv::metrics {
namespace {

using test::fixture;

// The values at which sums and conversions saturate.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The total takes in every number of the aggregate line, idle and iowait included: 1 + 2 + ... +
// 10 = 55, with idle 4 and iowait 5 picked out by position. The cpu0 line adds nothing to it and
// only raises cpus.
TEST(ParseCPU, Cases) {
  struct C {
    const char* name;
    const char* text;
    int64_t total, idle, iowait, cpus;
  };
  // A bad number counts as 0 but keeps its place: "5 x 5 100 y 5" sums to 115 and idle is still
  // the fourth number, 100. A single number beyond 64 bits also becomes 0, whereas a sum that
  // grows too large stays at kMax. In the row with intr, reading ends at that line, so cpu2 after
  // it is not counted and cpus is 2.
  const std::vector<C> cases = {
      {"all ten numbers", "cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 1 1 1 1 1 1 1 1 1\n", 55, 4, 5, 1},
      {"aggregate line after other lines", "intr 5 6\ncpu  10 0 0 20 30\n", 60, 20, 30, 0},
      {"only the first matching line", "cpu  1 1 1 1 1\ncpu  9 9 9 9 9\n", 5, 1, 1, 0},
      {"per-CPU lines never match, they count the CPUs", "cpu0 1 2 3 4 5\ncpu1 1 2 3 4 5\n", 0, 0,
       0, 2},
      {"CPUs counted up to the first other line",
       "cpu  4 0 0 4 0\ncpu0 2 0 0 2 0\ncpu1 2 0 0 2 0\nintr 1 2\ncpu2 0 0 0 0 0\n", 8, 4, 0, 2},
      {"a label without the blank", "cpu\t1 2 3 4 5\n", 0, 0, 0, 0},
      {"fewer numbers than idle", "cpu  7 8 9\n", 24, 0, 0, 0},
      {"a number that does not parse adds 0", "cpu  5 x 5 100 y 5\n", 115, 100, 0, 0},
      {"numbers beyond 64 bits add 0", "cpu  99999999999999999999 1 1 2 3\n", 7, 2, 3, 0},
      {"a sum that overflows saturates", "cpu  9223372036854775807 1 0 0 0\n", kMax, 0, 0, 0},
      {"negative values", "cpu  -5 0 0 -10 0\n", -15, -10, 0, 0},
      {"no line at all", "", 0, 0, 0, 0},
      {"truncated after the label", "cpu ", 0, 0, 0, 0},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    CpuTimes t = parseCPU(c.text);
    EXPECT_EQ(t.total, c.total);
    EXPECT_EQ(t.idle, c.idle);
    EXPECT_EQ(t.iowait, c.iowait);
    EXPECT_EQ(t.cpus, c.cpus);
  }
}

// sdaa is whole because its last character is a letter, while xvdb12 ends in a digit. Names such
// as sr0, zram0 and md127 match no known prefix and are refused whatever they end in.
TEST(WholeDisk, Names) {
  struct C {
    const char* name;
    bool whole;
  };
  const std::vector<C> cases = {
      {"sda", true},        {"vdb", true},         {"xvda", true},    {"hdc", true},
      {"nvme0n1", true},    {"mmcblk0", true},     {"sda1", false},   {"nvme0n1p1", false},
      {"mmcblk0p2", false}, {"dm-0", false},       {"md127", false},  {"loop3", false},
      {"sr0", false},       {"zram0", false},      {"xvdb12", false}, {"sdaa", true},
      {"", false},          {"nvme1n1p10", false},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wholeDisk(c.name), c.whole);
  }
}

// The near misses matter most: br0 is virtual but br1 is not, and bond-x is but bond0 is not.
// Widening a prefix would drop real traffic from the totals that parseNetDev builds.
TEST(VirtualIface, Names) {
  struct C {
    const char* name;
    bool isVirtual;
  };
  const std::vector<C> cases = {
      {"docker0", true},    {"br-1a2b", true},   {"br0", true},
      {"veth9", true},      {"wg0", true},       {"bond-x", true},
      {"virbr0", true},     {"lxcbr0", true},    {"lxdbr0", true},
      {"cni0", true},       {"flannel.1", true}, {"cali12ab", true},
      {"podman1", true},    {"tun0", true},      {"tap3", true},
      {"tailscale0", true}, {"zt7nnig26", true}, {"gre0", true},
      {"sit0", true},       {"ip6tnl0", true},   {"vxlan.calico", true},
      {"dummy0", true},     {"eth0", false},     {"enp3s0", false},
      {"bond0", false},     {"br1", false},      {"lo", false},
      {"wlan0", false},     {"", false},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(virtualIface(c.name), c.isVirtual);
  }
}

// Each number is multiplied by 1024 whether or not a unit follows it, so HugePages_Total with 3
// becomes 3072 although its line has no kB.
TEST(ScanMeminfo, Lines) {
  struct C {
    const char* name;
    const char* text;
    std::map<std::string, int64_t> want;
  };
  // A product that does not fit becomes 0 and not kMax, unlike the sums of the other parsers. A
  // name without a field is left out entirely, while a field that does not parse still stores 0.
  const std::vector<C> cases = {
      {"kB to bytes",
       "MemTotal:  16 kB\nHugePages_Total:   3\n",
       {{"MemTotal", 16384}, {"HugePages_Total", 3072}}},
      {"the name is not trimmed", " Odd :5 kB\n", {{" Odd ", 5120}}},
      {"lines without a colon or a field are skipped", "MemFree 5 kB\nCached:\nBuffers:  \n", {}},
      {"a field that does not parse stores 0", "Shmem: lots kB\n", {{"Shmem", 0}}},
      {"a product beyond 64 bits stores 0",
       "MemTotal: 9223372036854775807 kB\n",
       {{"MemTotal", 0}}},
      {"a later line wins", "Cached: 1 kB\nCached: 2 kB\n", {{"Cached", 2048}}},
      {"negative values", "Committed_AS: -4 kB\n", {{"Committed_AS", -4096}}},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, int64_t> got;
    // The scan reports each line it accepts; it is this assignment that makes a later line win, as
    // insert_or_assign does in readMeminfo.
    scanMeminfo(c.text, [&](std::string_view n, int64_t v) { got[std::string(n)] = v; });
    EXPECT_EQ(got, c.want);
  }
}

// The expected values stand in the order rx bytes, tx bytes, errors in, drops in, errors out,
// drops out. The first row has a different number for each, 100, 200, 2, 3, 5 and 6, so a swapped
// column shows up.
TEST(ParseNetDev, Lines) {
  struct C {
    const char* name;
    const char* text;
    NetDev want;
  };
  // Goes in front of every row's text. These lines have no colon, and the parser has to pass over
  // them for that reason alone.
  const char* header =
      "Inter-|   Receive      |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n";
  const std::vector<C> cases = {
      {"one interface, every counter",
       "  eth0: 100 1 2 3 0 0 0 0 200 4 5 6 0 0 0 0\n",
       {100, 200, 2, 3, 5, 6}},
      {"lo and virtual interfaces are not counted",
       "    lo: 7 0 7 7 0 0 0 0 7 0 7 7 0 0 0 0\n"
       "docker0: 7 0 7 7 0 0 0 0 7 0 7 7 0 0 0 0\n"
       "  eth0: 1 0 0 0 0 0 0 0 2 0 0 0 0 0 0 0\n",
       {1, 2, 0, 0, 0, 0}},
      {"a name that only begins with lo is counted",
       "  lo1: 4 0 0 0 0 0 0 0 8 0 0 0\n",
       {4, 8, 0, 0, 0, 0}},
      {"nine fields give bytes but no errors", "eth0: 5 0 1 1 0 0 0 0 6\n", {5, 6, 0, 0, 0, 0}},
      {"eight fields give nothing", "eth0: 5 0 1 1 0 0 0 0\n", {}},
      {"no blank after the colon", "eth0:9 0 1 1 0 0 0 0 6 0 1 1\n", {9, 6, 1, 1, 1, 1}},
      {"a counter that does not parse adds 0",
       "eth0: x 0 0 0 0 0 0 0 3 0 0 0\n",
       {0, 3, 0, 0, 0, 0}},
      {"sums saturate",
       "eth0: 9223372036854775807 0 0 0 0 0 0 0 1 0 0 0\n"
       "eth1: 9 0 0 0 0 0 0 0 1 0 0 0\n",
       {kMax, 2, 0, 0, 0, 0}},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    NetDev d = parseNetDev(std::string(header) + c.text);
    EXPECT_EQ(d.rxBytes, c.want.rxBytes);
    EXPECT_EQ(d.txBytes, c.want.txBytes);
    EXPECT_EQ(d.errIn, c.want.errIn);
    EXPECT_EQ(d.dropIn, c.want.dropIn);
    EXPECT_EQ(d.errOut, c.want.errOut);
    EXPECT_EQ(d.dropOut, c.want.dropOut);
  }
}

// Sectors are summed over the disks and then seen as bytes, 10 + 1 = 11 read and 20 + 2 = 22
// written, each times 512, while busy takes the larger of 300 and 700. A disk whose read sectors
// overflow as bytes gives 0 for reads only; its 4 written sectors still count as 2048.
TEST(ParseDisk, Lines) {
  struct C {
    const char* name;
    const char* text;
    std::array<int64_t, 3> want;
  };
  const std::vector<C> cases = {
      {"sectors to bytes, busy is the largest",
       "8 0 sda 1 0 10 0 1 0 20 0 0 300 0\n259 0 nvme0n1 1 0 1 0 1 0 2 0 0 700 0 0 0 0 0\n",
       {11 * 512, 22 * 512, 700}},
      {"partitions and virtual devices are skipped",
       "8 1 sda1 1 0 10 0 1 0 20 0 0 300 0\n253 0 dm-0 1 0 10 0 1 0 20 0 0 300 0\n",
       {0, 0, 0}},
      {"fewer than 13 fields", "8 0 sda 1 0 10 0 1 0 20 0 0\n", {0, 0, 0}},
      {"busy that does not parse leaves the maximum",
       "8 0 sda 0 0 0 0 0 0 0 0 0 50 0\n8 16 sdb 0 0 0 0 0 0 0 0 0 x 0\n",
       {0, 0, 50}},
      {"negative busy never wins", "8 0 sda 0 0 -4 0 0 0 0 0 0 -9 0\n", {-2048, 0, 0}},
      {"sectors whose bytes overflow count 0",
       "8 0 sda 0 0 9223372036854775807 0 0 0 4 0 0 1 0\n",
       {0, 2048, 1}},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseDisk(c.text), c.want);
  }
}

// Loads are hundredths cut towards zero, so 1.15 gives 114, as its product with 100 lies just
// below 115 in binary. 1e300 is a valid double and is clamped to the 32-bit limit, but 1e400 is
// beyond a double, does not parse and gives 0.
TEST(ParseLoad, Lines) {
  struct C {
    const char* name;
    const char* text;
    std::optional<LoadAvg> want;
  };
  const std::vector<C> cases = {
      {"the usual line", "0.52 1.10 0.98 2/345 1234\n", LoadAvg{52, 110, 98, 345}},
      {"truncated, not rounded", "0.29 0.57 1.15 1/10 1\n", LoadAvg{28, 56, 114, 10}},
      {"three fields give nothing", "0.52 1.10 0.98\n", std::nullopt},
      {"exactly four fields", "1 2 3 4/5", LoadAvg{100, 200, 300, 5}},
      {"a load that does not parse is 0", "x 1.5 nan 1/2 3\n", LoadAvg{0, 150, 0, 2}},
      {"no slash, no procs", "1 1 1 345 3\n", LoadAvg{100, 100, 100, 0}},
      {"procs that do not parse", "1 1 1 2/many 3\n", LoadAvg{100, 100, 100, 0}},
      {"loads beyond 32 bits are clamped", "1e300 -1e300 1e400 1/99999999999 1\n",
       LoadAvg{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(), 0,
               std::numeric_limits<int32_t>::max()}},
      {"empty", "", std::nullopt},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<LoadAvg> got = parseLoad(c.text);
    // Both sides must agree on having a value before got is dereferenced. When neither has one,
    // the row is finished.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->load1, c.want->load1);
    EXPECT_EQ(got->load5, c.want->load5);
    EXPECT_EQ(got->load15, c.want->load15);
    EXPECT_EQ(got->procs, c.want->procs);
  }
}

// No value means that the first field is not a number; nan does parse and converts to 0.
// Truncation goes towards zero, so -3.5 gives -3 and not -4.
TEST(ParseUptime, Lines) {
  struct C {
    const char* text;
    std::optional<int64_t> want;
  };
  const std::vector<C> cases = {
      {"12345.67 23456.78\n", 12345},
      {"0.99 1\n", 0},
      {"  42\n", 42},
      {"up 5\n", std::nullopt},
      {"", std::nullopt},
      {"1e30 1", kMax},
      {"-3.5 1", -3},
      {"nan 1", 0},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseUptime(c.text), c.want);
  }
}

// Received and sent bytes of the host's /proc/net/dev over the counted interfaces.
std::array<int64_t, 2> netBytes(const HostFs& host) {
  // Read afresh on each call, so a test needs only a host to get both sums.
  const NetDev d = parseNetDev(host.readFile(kNetDevPath));
  return {d.rxBytes, d.txBytes};
}

// The receive counters of the four counted interfaces each fill one decimal digit, 1 + 10 + 100 +
// 1000 = 1111, so a wrong sum tells which one is missing: 1011 would mean the one with 100.
TEST(SharedReaders, BusyHost) {
  const HostFs host = fixture("collector-busy");
  CpuTimes cpu = readCPU(host);
  EXPECT_EQ(cpu.total, 6755);
  EXPECT_EQ(cpu.idle, 5000);
  EXPECT_EQ(cpu.iowait, 400);

  auto mem = readMeminfo(host);
  // at() throws for an absent name, so a line that was not read fails the test here instead of
  // passing as 0.
  EXPECT_EQ(mem.at("MemTotal"), 8000000LL * 1024);
  EXPECT_EQ(mem.at("MemAvailable"), 5000000LL * 1024);
  EXPECT_EQ(mem.at("HugePages_Total"), 0);
  EXPECT_EQ(mem.size(), 13u);

  // eth0, enp3s0, bond0 and br1 carry 1, 10, 100 and 1000; every other interface more.
  EXPECT_EQ(netBytes(host), (std::array<int64_t, 2>{1111, 2222}));
  // sda and nvme0n1 only; the partitions, dm, md, loop, optical and a short line are not.
  EXPECT_EQ(parseDisk(host.readFile(kDiskstatsPath)),
            (std::array<int64_t, 3>{1010 * 512, 2020 * 512, 800}));
  EXPECT_EQ(uptimeSeconds(host), 12345);
  EXPECT_EQ(text::trim(host.readFile(kBootIdPath)), "3f1c2a9e-5b7d-4e2a-9c1f-0a1b2c3d4e5f");
}

// No reader may throw or report an error for a root that does not exist.
TEST(SharedReaders, MissingFilesGiveEmptyResults) {
  const HostFs host = fixture("does-not-exist");
  CpuTimes cpu = readCPU(host);
  EXPECT_EQ(cpu.total, 0);
  // The map has no entries at all, rather than known names set to 0.
  EXPECT_TRUE(readMeminfo(host).empty());
  EXPECT_EQ(netBytes(host), (std::array<int64_t, 2>{0, 0}));
  EXPECT_EQ(parseDisk(host.readFile(kDiskstatsPath)), (std::array<int64_t, 3>{0, 0, 0}));
  EXPECT_EQ(uptimeSeconds(host), 0);
  EXPECT_EQ(text::trim(host.readFile(kBootIdPath)), "");
}

// Broken input must give bounded values, not an early end: the CPU total stays at kMax, and good
// lines next to bad ones are still read.
TEST(SharedReaders, GarbageFiles) {
  const HostFs host = fixture("collector-garbage");
  CpuTimes cpu = readCPU(host);
  EXPECT_EQ(cpu.total, kMax);
  EXPECT_EQ(cpu.idle, kMax);
  // MemTotal's bytes overflow, MemAvailable is negative, "Cached:" has no field, the line
  // without a colon is skipped, the binary line is kept under its odd name.
  auto mem = readMeminfo(host);
  EXPECT_EQ(mem.at("MemTotal"), 0);
  EXPECT_EQ(mem.at("MemAvailable"), -8192);
  // Asks with count because these names must be absent, where at() would throw.
  EXPECT_EQ(mem.count("Cached"), 0u);
  EXPECT_EQ(mem.count("SwapTotal 5 kB"), 0u);
  EXPECT_EQ(mem.at("Shmem"), 0);
  // eth0 is cut short; eth1 and eth2 cancel out on receive.
  EXPECT_EQ(netBytes(host), (std::array<int64_t, 2>{0, kMax - 1}));
  EXPECT_EQ(parseDisk(host.readFile(kDiskstatsPath)), (std::array<int64_t, 3>{0, 7 * 512, 10}));
  EXPECT_EQ(uptimeSeconds(host), 0);
  EXPECT_EQ(text::trim(host.readFile(kBootIdPath)), "");
}

// The first value is the smallest count whose bytes overflow: kMax / 512 + 1 is 2 to the power 54,
// and times 512 that is 2 to the power 63, one more than kMax. Scaling answers this with 0, while
// the conversions from double go to the nearest limit, as 3e9 does for 32 bits.
TEST(UnitConversions, Ends) {
  EXPECT_EQ(scaleOr0(kMax / 512 + 1, 512), 0);
  EXPECT_EQ(scaleOr0(3, 512), 1536);
  EXPECT_EQ(truncTo64(1e300), kMax);
  EXPECT_EQ(truncTo64(-1e300), kMin);
  EXPECT_EQ(truncTo64(-2.9), -2);
  EXPECT_EQ(truncTo32(3e9), std::numeric_limits<int32_t>::max());
}

}  // namespace
}  // namespace qv::metrics
