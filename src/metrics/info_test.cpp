/*
 * Checks the host description at two levels: info() on whole host trees, and the single readers
 * and address predicates on tables of small inputs. The trees come either from the test data
 * directory or from a TempHost that a case fills with just the files it needs, so a file not
 * written stands for an unreadable source. Hostname and addresses come from the running machine
 * whichever tree is used, so the tests work them out at run time or leave them alone. The last
 * test describes the machine itself and needs a readable /proc.
 */
#include "metrics/info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "metrics/describe_internal.h"
#include "testing/temp_dir.h"

namespace qv::metrics {
namespace {

using test::TempHost;

namespace fs = std::filesystem;

// The build supplies QV_TESTDATA. The trailing slash lets a tree's name be appended directly.
const std::string kHosts = std::string(QV_TESTDATA) + "/hosts/";

// Encodes expectations whose text is known only at run time, such as the hostname. The fixed ones
// are written out as JSON by hand and so do not lean on the encoder.
std::string encoded(std::string_view s) {
  std::string out;
  json::appendString(out, s);
  return out;
}

// A host tree in a temporary directory, filled per test case.
TEST(Info, DescribesAnX86Server) {
  // With nothing declared, the uplink_mbit of 10000 can only come from the link's speed file in
  // the tree.
  const Description d = info(HostFs(kHosts + "describe-x86"), 0);
  // Strings carry their JSON quotes while numbers and true have none, because a Description holds
  // encoded values. Two cores beside four threads means that cpuinfo names two distinct pairs of
  // physical and core id.
  const Description::value_type want[] = {
      {"kernel", "\"6.1.0-9-amd64\""},
      {"os", "\"Debian GNU/Linux 12 (bookworm)\""},
      {"cpu", "\"Intel(R) Xeon(R) Silver 4110 CPU @ 2.10GHz\""},
      {"cores", "2"},
      {"threads", "4"},
      {"memory", "16777216000"},
      {"virt", "\"bare-metal (Dell Inc.)\""},
      {"reboot_required", "true"},
      {"kernel_latest", "\"6.1.0-10-amd64\""},
      {"uplink", "\"eno1\""},
      {"uplink_mbit", "10000"},
      {"uplink_from", "\"link\""},
  };
  for (const auto& [key, value] : want) {
    SCOPED_TRACE(key);
    auto it = d.find(key);
    // Must be an ASSERT: the next line dereferences the iterator.
    ASSERT_NE(it, d.end());
    EXPECT_EQ(it->second, value);
  }
  // Everything else comes from this machine rather than the tree.
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(d.at("hostname"), encoded(name));
  // The key is left out, not written as an empty array, when this machine has no public address.
  EXPECT_EQ(d.count("addresses"), addresses().empty() ? 0u : 1u);
  // Closes the list: the 12 keys above, the hostname and perhaps addresses. A key that info() adds
  // by mistake, or a new one not listed above, fails here.
  EXPECT_EQ(d.size(), std::size(want) + 1 + d.count("addresses"));
}

TEST(Info, DescribesAnArmBoardWithoutTopology) {
  // Without a default route the declared capacity is never used.
  const Description d = info(HostFs(kHosts + "describe-arm"), 1000);
  EXPECT_EQ(d.at("kernel"), "\"6.6.20+rpt-rpi-v8\"");
  // prettyName strips double quotes only, so the single quotes of this os-release stay part of the
  // name.
  EXPECT_EQ(d.at("os"), "\"'Raspbian GNU/Linux 12 (bookworm)'\"");
  // Without usable id pairs the core count falls back to the thread count, which is why both are
  // 4.
  EXPECT_EQ(d.at("cores"), "4");
  EXPECT_EQ(d.at("threads"), "4");
  EXPECT_EQ(d.at("virt"), "\"bare-metal\"");
  for (const char* absent : {"cpu", "memory", "reboot_required", "kernel_latest", "uplink",
                             "uplink_mbit", "uplink_from"}) {
    EXPECT_EQ(d.count(absent), 0u) << absent;
  }
}

// cores and threads are written as 0 rather than left out, and virt reaches the last fallback,
// which names no vendor.
TEST(Info, EmptyHostKeepsTheAlwaysPresentKeys) {
  TempHost t;
  t.write("/etc/os-release", "NAME=nothing pretty\n");
  const Description d = info(t.host());
  EXPECT_EQ(d.at("cores"), "0");
  EXPECT_EQ(d.at("threads"), "0");
  EXPECT_EQ(d.at("virt"), "\"bare-metal\"");
  EXPECT_EQ(d.count("kernel"), 0u);  // unreadable: left out
  EXPECT_EQ(d.count("os"), 0u);      // readable, but no PRETTY_NAME line
}

// A file that holds only a blank is readable, so its key is present with the empty JSON string.
// The same goes for a PRETTY_NAME line with nothing after the equals sign.
TEST(Info, KernelFileThatIsEmptyStillCounts) {
  TempHost t;
  t.write("/proc/sys/kernel/osrelease", " \n").write("/etc/os-release", "PRETTY_NAME=\n");
  const Description d = info(t.host());
  EXPECT_EQ(d.at("kernel"), "\"\"");
  EXPECT_EQ(d.at("os"), "\"\"");
}

// Only the presence of the marker counts, so the files are written empty. The last row makes sure
// that a longer name with the same start is not taken for the marker.
TEST(Info, RebootMarkerInEitherPlace) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    bool want;
  };
  const std::vector<Case> cases = {
      {"none", {}, false},
      {"/run", {"/run/reboot-required"}, true},
      {"/var/run", {"/var/run/reboot-required"}, true},
      {"only the package list", {"/run/reboot-required.pkgs"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHost t;
    for (const std::string& f : c.files) t.write(f, "");
    EXPECT_EQ(info(t.host()).count("reboot_required"), c.want ? 1u : 0u);
  }
}

TEST(Info, Uplink) {
  // A route table in the kernel's layout: a header line, then a default route through eth0, whose
  // destination is 00000000. The speed file below is written for the same interface name.
  const std::string kRoute =
      "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  struct Case {
    std::string name;
    std::string route;                 // "" leaves the route file out
    std::optional<std::string> speed;  // the link's speed file
    int64_t declared;
    std::string uplink, mbit, from;  // "" for an absent key
  };
  // The upper limit is tried on both sides: 8000000 is a speed, 8000001 is not and lets the
  // declared 500 take over. The huge number does not fit 64 bits, so it fails to parse and ends
  // like -1 does. Without a default route neither the speed file nor the declared value has any
  // effect.
  const std::vector<Case> cases = {
      {"no route file", "", "10000", 1000, "", "", ""},
      {"no default route",
       "Iface\tDestination\n"
       "eth0\t0000A8C0\t0\n",
       "10000", 1000, "", "", ""},
      {"link speed", kRoute, "10000\n", 0, "\"eth0\"", "10000", "\"link\""},
      {"link speed wins over declared", kRoute, "10000\n", 1000, "\"eth0\"", "10000", "\"link\""},
      {"speed -1, declared", kRoute, "-1\n", 1000, "\"eth0\"", "1000", "\"declared\""},
      {"no speed file, declared", kRoute, std::nullopt, 1000, "\"eth0\"", "1000", "\"declared\""},
      {"speed -1, nothing declared", kRoute, "-1\n", 0, "\"eth0\"", "", ""},
      {"8000001 is no speed", kRoute, "8000001\n", 0, "\"eth0\"", "", ""},
      {"8000001, declared", kRoute, "8000001\n", 500, "\"eth0\"", "500", "\"declared\""},
      {"8000000 is a speed", kRoute, "8000000", 0, "\"eth0\"", "8000000", "\"link\""},
      {"speed trimmed", kRoute, "  1000 \n", 0, "\"eth0\"", "1000", "\"link\""},
      {"speed garbage", kRoute, "\xff\xfe\n", 0, "\"eth0\"", "", ""},
      {"speed huge", kRoute, "99999999999999999999999\n", 25, "\"eth0\"", "25", "\"declared\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHost t;
    if (!c.route.empty()) t.write("/proc/net/route", c.route);
    if (c.speed) t.write("/sys/class/net/eth0/speed", *c.speed);
    const Description d = info(t.host(), c.declared);
    // Turns an absent key into "", as the table writes it. A key holding an empty string would
    // read as two quote characters, so the two cannot be mixed up.
    const auto value = [&](const char* key) { return d.count(key) ? d.at(key) : ""; };
    EXPECT_EQ(value("uplink"), c.uplink);
    EXPECT_EQ(value("uplink_mbit"), c.mbit);
    EXPECT_EQ(value("uplink_from"), c.from);
  }
}

TEST(RouteIface, Table) {
  const std::string kHeader = "Iface\tDestination\tGateway\tFlags\n";
  struct Case {
    std::string name, text, want;
  };
  // The first line is skipped unread, so rows that should find a route put the header in front. In
  // "first default wins" the later wg0 line is a default route too, and only its position loses. A
  // line needs three fields although only the first two are used, which is why "eth0 00000000" is
  // passed over.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"header only", kHeader, ""},
      {"default route", kHeader + "eth0\t00000000\t0102A8C0\t0003\n", "eth0"},
      {"first default wins",
       kHeader + "lan\t0000A8C0\t0\n"
                 "eno1\t00000000\t1\n"
                 "wg0\t00000000\t0\n",
       "eno1"},
      {"the first line is the header, whatever it holds", "eth9 00000000 0\n", ""},
      {"too few fields",
       kHeader + "eth0 00000000\n"
                 "eth1 00000000 0\n",
       "eth1"},
      {"destination must match exactly",
       kHeader + "eth0 0000000 0\n"
                 "eth1 000000000 0\n",
       ""},
      {"no newline at the end", kHeader + "eth0 00000000 0", "eth0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(routeIface(c.text), c.want);
  }
}

TEST(LinkSpeed, NameFromADamagedRouteFileReadsNothingElsewhere) {
  TempHost t;
  // /etc/speed is a decoy: the path /sys/class/net/../../../etc/speed leads to it, so a speed of
  // 1000 in the result would show that the name had been followed. The name itself is still
  // returned, with speed 0.
  t.write("/proc/net/route", "Iface Destination Gateway\n../../../etc 00000000 0\n")
      .write("/etc/speed", "1000\n");
  EXPECT_EQ(linkSpeed(t.host()), (std::pair<std::string, int64_t>{"../../../etc", 0}));
}

TEST(PrettyName, Table) {
  struct Case {
    std::string name, text;
    std::optional<std::string> want;
  };
  // nullopt means that no line matched, "" that a line matched with nothing after the equals sign.
  // The binary row passes its length because the literal contains NUL bytes: 3 bytes up to the
  // newline, 12 for the key and 3 for the value make 18. Without the length the string would end
  // at its first byte.
  const std::vector<Case> cases = {
      {"none", "NAME=\"Debian\"\n", std::nullopt},
      {"quoted", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"last line wins", "PRETTY_NAME=\"First\"\nID=x\nPRETTY_NAME=\"Second\"\n", "Second"},
      {"single quotes stay", "PRETTY_NAME='Raspbian'\n", "'Raspbian'"},
      {"every edge double quote goes", "PRETTY_NAME=\"\"Arch\"\"\n", "Arch"},
      {"inner quotes stay", "PRETTY_NAME=\"A \"B\" C\"", "A \"B\" C"},
      {"nothing else is trimmed", "PRETTY_NAME=\"Debian\" \n", "Debian\" "},
      {"carriage return kept", "PRETTY_NAME=\"Debian\"\r\n", "Debian\"\r"},
      {"empty value", "PRETTY_NAME=", ""},
      {"indented line does not count", "  PRETTY_NAME=\"Indented\"\n", std::nullopt},
      {"no equals sign", "PRETTY_NAME\n", std::nullopt},
      {"binary garbage", std::string("\0\xff\nPRETTY_NAME=\xff\x00x", 18),
       "\xff" + std::string(1, '\0') + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prettyName(c.text), c.want);
  }
}

TEST(CpuInfo, ModelAndTopology) {
  // Four numbered cpu lines, hence 4 threads; the aggregate line and "intr" do not count.
  const std::string kStat4 = "cpu  1 2 3 4\ncpu0 1\ncpu1 1\ncpu2 1\ncpu3 1\nintr 5\n";
  // One processor block of cpuinfo. The blank line at its end matters, because physicalCores
  // forgets a half-read pair there.
  const auto proc = [](int physical, int core) {
    return "processor : x\nphysical id : " + std::to_string(physical) +
           "\ncore id : " + std::to_string(core) + "\n\n";
  };
  struct Case {
    std::string name, cpuinfo, stat, model;
    int64_t cores, threads;
  };
  // In the first row the pairs 0/0 and 0/1 each come twice and count once, giving 2 cores for 4
  // threads. Three pairs against two cpu lines are cut to 2. In the half-pair row the two ids
  // stand in different blocks, so no pair is completed and the cores fall back to the 4 threads.
  // With the core id first the pair still forms and gives 1 core.
  const std::vector<Case> cases = {
      {"hyper-threading", proc(0, 0) + proc(0, 1) + proc(0, 0) + proc(0, 1), kStat4, "", 2, 4},
      {"two sockets, same core ids", proc(0, 0) + proc(1, 0) + proc(0, 1) + proc(1, 1), kStat4, "",
       4, 4},
      {"more cores than CPUs", proc(0, 0) + proc(0, 1) + proc(0, 2), "cpu  1\ncpu0 1\ncpu1 1\n", "",
       2, 2},
      {"no topology lines", "processor : 0\nBogoMIPS : 1\n\nprocessor : 1\n", kStat4, "", 4, 4},
      {"a blank line drops a half pair", "physical id : 0\n\ncore id : 1\n", kStat4, "", 4, 4},
      {"core id before physical id", "core id : 3\nphysical id : 1\n", kStat4, "", 1, 4},
      {"only the aggregate line", "", "cpu  1 2 3\n", "", 0, 0},
      {"cpu lines need a fourth byte that is not a blank", "",
       "cpu 1\ncpu\ncpux 1\ncpu0 2\ncpu10\n", "", 3, 3},
      {"model name, first wins, trimmed",
       "vendor : x\n  model name\t:  Xeon E5  \nmodel name : Other\n", "", "Xeon E5", 0, 0},
      {"similar keys are not the model", "model names : A\nModel : Pi 4\nmodel : 85\n", "", "", 0,
       0},
      {"truncated line", "model name", "cpu0", "", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHost t;
    t.write("/proc/cpuinfo", c.cpuinfo).write("/proc/stat", c.stat);
    EXPECT_EQ(readCPUInfo(t.host()), c.model);
    EXPECT_EQ(cpuTopology(t.host()), (std::pair<int64_t, int64_t>{c.cores, c.threads}));
  }
}

TEST(CoreLines, ArePerCpuLines) {
  TempHost t;
  t.write("/proc/stat", "cpu  9 9\ncpu0 1 2\ncpu1 3 4\nctxt 5\n");
  // The kept lines are whole and in file order; the aggregate line and "ctxt" are gone.
  EXPECT_EQ(coreLines(t.host()), (std::vector<std::string>{"cpu0 1 2", "cpu1 3 4"}));
}

TEST(VirtOf, Table) {
  // The word stands between other flags with a blank before it, and that blank is part of what
  // virtOf looks for.
  const std::string kFlagLine = "flags\t\t: fpu vme hypervisor lahf_lm\n";
  struct Case {
    std::string name;
    // nullopt leaves the file out. A file with only a blank or newline exists but is empty once
    // trimmed, and must lead to the same result as a missing one.
    std::optional<std::string> hypervisor, vendor, product, cpuinfo;
    std::string want;
  };
  // The first row fills all four sources, so it passes only if the hypervisor type is looked at
  // before the others. Rows that carry the flag and still expect a named hypervisor show that the
  // names are tested before the general flag rule.
  const std::vector<Case> cases = {
      {"xen", "xen\n", "QEMU", "KVM", kFlagLine, "xen"},
      {"blank hypervisor type is ignored", " \n", "Dell Inc.\n", std::nullopt, std::nullopt,
       "bare-metal (Dell Inc.)"},
      {"qemu vendor without KVM product", std::nullopt, "QEMU\n",
       "Standard PC (Q35 + ICH9, 2009)\n", kFlagLine, "vm: kvm (QEMU)"},
      {"KVM product, other vendor", std::nullopt, "Red Hat\n", "KVM\n", std::nullopt,
       "vm: kvm (Red Hat)"},
      {"KVM product, empty vendor", std::nullopt, "\n", "KVM Virtual Machine", std::nullopt,
       "vm: kvm (qemu)"},
      {"vmware", std::nullopt, "VMware, Inc.\n", "VMware Virtual Platform\n", kFlagLine,
       "vm: vmware"},
      {"microsoft without the flag", std::nullopt, "Microsoft Corporation\n", "Surface",
       "flags : fpu vme\n", "bare-metal (Microsoft Corporation)"},
      {"microsoft with the flag", std::nullopt, "Microsoft Corporation\n", "Virtual Machine",
       kFlagLine, "vm: hyper-v"},
      {"other vendor with the flag", std::nullopt, "Amazon EC2\n", "m5.large\n", kFlagLine,
       "vm (Amazon EC2)"},
      {"empty vendor with the flag", std::nullopt, "", std::nullopt, kFlagLine,
       "vm (unknown hypervisor)"},
      {"flag word must follow a blank", std::nullopt, "Acme\n", std::nullopt,
       "flags\t\t:hypervisor\n", "bare-metal (Acme)"},
      {"flag only on a flags line", std::nullopt, "Acme\n", std::nullopt,
       "model name : hypervisor edition\n", "bare-metal (Acme)"},
      {"tests are case-sensitive", std::nullopt, "qemu\n", "kvm\n", std::nullopt,
       "bare-metal (qemu)"},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "bare-metal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHost t;
    if (c.hypervisor) t.write("/sys/hypervisor/type", *c.hypervisor);
    if (c.vendor) t.write("/sys/class/dmi/id/sys_vendor", *c.vendor);
    if (c.product) t.write("/sys/class/dmi/id/product_name", *c.product);
    if (c.cpuinfo) t.write("/proc/cpuinfo", *c.cpuinfo);
    EXPECT_EQ(virtOf(t.host()), c.want);
  }
}

TEST(KernelNewer, Table) {
  struct Case {
    std::string a, b;
    // Both directions are checked. Two false values mean a tie, and the order must never call each
    // of two versions newer than the other.
    bool aNewer, bNewer;
  };
  // "4.19+1~bpo" splits into 4, 19, 1 and bpo, one field more than "4.19+1", so it is newer. "rc1"
  // beats "10" because 'r' sorts after '1'. The empty version has no fields and loses to any
  // version that has one.
  const std::vector<Case> cases = {
      {"6.1.0-10-amd64", "6.1.0-9-amd64", true, false},  // numbers, not bytes
      {"5.15.0-91-lowlatency", "5.15.0-91-generic", true, false},
      {"6.1.0-9", "6.1.0", true, false},  // more fields after a common start
      {"6.1.0", "6.1.0", false, false},
      {"6.1..0-", "6.1.0", false, false},  // empty fields do not count
      {"6.10", "6.9", true, false},
      {"6.1.0-rc1", "6.1.0-10", true, false},          // not both numbers: byte order
      {"6.99999999999999999999", "6.1", true, false},  // beyond 64 bits still by value
      {"6.01", "6.1", false, false},                   // equal values, neither newer
      {"4.19+1~bpo", "4.19+1", true, false},
      {"", "1", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(kernelNewer(c.a, c.b), c.aNewer);
    EXPECT_EQ(kernelNewer(c.b, c.a), c.bNewer);
  }
}

TEST(LatestKernel, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string want;
  };
  // In the numbers row, byte order would pick 9 over 10. The tie row depends on the order of the
  // paths: '.' sorts before '0', so "6.1..0" comes first, and the equal "6.1.0" after it does not
  // replace it.
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"numbers compare by value",
       {"vmlinuz-6.1.0-9-amd64", "vmlinuz-6.1.0-10-amd64", "vmlinuz-0-rescue-abc"},
       "6.1.0-10-amd64"},
      {"only rescue images", {"vmlinuz-0-rescue-abc", "vmlinuz-"}, ""},
      {"equal versions keep the first", {"vmlinuz-6.1.0", "vmlinuz-6.1..0"}, "6.1..0"},
      {"other files ignored", {"initrd.img-9.9", "config-9.9", "vmlinuz-5.10.0"}, "5.10.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHost t;
    // Gives every row a /boot directory, even the one without kernels, and a file in it that must
    // not be picked up.
    t.write("/boot/README", "");
    for (const std::string& f : c.files) t.write("/boot/" + f, "");
    EXPECT_EQ(latestKernel(t.host()), c.want);
  }
}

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
    // Stops on a mistyped address before the empty optional is dereferenced.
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
  // The spelling matters because publicAddresses sorts and returns text: one address must have one
  // form, however it was written. Letters come out in lower case, leading zeros go, and a mapped
  // address prints as IPv4.
  const std::vector<Case> cases = {
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2A01:4F8:0:0:1:0:0:1", "2a01:4f8::1:0:0:1"},     // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"8.8.4.4", "8.8.4.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ipText(*parseIp(c.in)), c.want);
  }
  EXPECT_FALSE(parseIp("not an address").has_value());
  // The short IPv4 forms that some parsers accept are refused; all four parts must be there.
  EXPECT_FALSE(parseIp("1.2.3").has_value());
}

TEST(Addresses, InterfacesAndOrder) {
  // The defaults describe an ordinary interface that is up, so a row spells out the flags only
  // where they matter. The address must be valid, since the result of parseIp is used unchecked.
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

TEST(Info, ThisMachine) {
  // No tree is given, so this reads the running system. The keys checked next are the ones
  // expected on any Linux host that runs the tests; memory, cpu and uplink may be missing there.
  const Description d = info(HostFs());
  for (const char* key : {"kernel", "os", "cores", "threads", "virt"}) {
    EXPECT_EQ(d.count(key), 1u) << key;
  }
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  // uname and /proc/sys/kernel/osrelease both report the running kernel's release, so the encoded
  // texts must agree.
  EXPECT_EQ(d.at("kernel"), encoded(u.release));
  const std::optional<int64_t> threads = text::parseInt(d.at("threads"));
  ASSERT_TRUE(threads.has_value());
  // The threads are counted from the cpu lines of /proc/stat, which lists online processors, so
  // the comparison is with the online count and not the configured one.
  EXPECT_EQ(*threads, ::sysconf(_SC_NPROCESSORS_ONLN));
  const std::optional<int64_t> cores = text::parseInt(d.at("cores"));
  ASSERT_TRUE(cores.has_value());
  EXPECT_GE(*cores, 1);
  // Holds on any machine because cpuTopology replaces a larger core count with the thread count.
  EXPECT_LE(*cores, *threads);
  EXPECT_GT(d.at("virt").size(), 2u);  // a non-empty JSON string
}

}  // namespace
}  // namespace qv::metrics
