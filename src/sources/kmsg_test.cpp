/*
 * Checks which kernel messages the log watcher keeps, how it dates, cuts and counts them, and how
 * its thread follows the device. The classification and counting tests pass records straight to
 * take() and read the outcome with drain(), with no thread involved. The following tests start the
 * watcher on a plain file in a temporary host tree, append to that file and poll drain(); since a
 * drain empties the watcher, what one poll returns no later poll sees again. Dates there rest on a
 * fixed clock and a fixed /proc/uptime. The last test alone uses the real kernel log and clock,
 * and skips itself where that log cannot be opened.
 */
#include "sources/kmsg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace qv::sources {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The time the watcher is told it is. Together with the uptime it fixes the boot time the expected
// dates build on: 1,700,000,000 - 1000 = 1,699,999,000.
const timefmt::SysTime kWall = timefmt::SysTime(seconds(1'700'000'000));
// Must agree with the text SetUp() writes. The file says 1000.93, but the expected dates subtract
// 1000: the fraction of the uptime does not enter them.
constexpr int64_t kUptime = 1000;  // whole seconds of the fixture's /proc/uptime

// A host tree with /proc/uptime and, where a test writes it, /dev/kmsg.
class KmsgTest : public ::testing::Test {
 protected:
  // Puts the uptime in place before a test body can build a watcher. Without a fixed value here
  // the dates expected in Records and FollowsTheDeviceFromItsEnd could not be written down as
  // numbers.
  void SetUp() override { tree_.write("/proc/uptime", "1000.93 1900.10\n"); }
  void write(const std::string& path, const std::string& content) const {
    tree_.write(path, content);
  }
  // Adds to the end of the existing file instead of replacing it, so a watcher that already has it
  // open finds the new bytes behind its read position. The stream is a temporary: it is flushed
  // and closed at the end of the statement, so the content is in the file when append() returns.
  void append(const std::string& path, const std::string& content) const {
    std::ofstream(tree_.real(path), std::ios::binary | std::ios::app) << content;
  }
  fs::path real(const std::string& path) const { return tree_.real(path); }
  // KernelLog can be neither copied nor moved. Returning it by value works because the object is
  // built directly in the caller's variable; naming it here first and then returning that name
  // would not compile.
  KernelLog log() const {
    return KernelLog(tree_.host(), [] { return kWall; });
  }

  // A member of the fixture, so it outlives the watchers, which are locals of the test bodies: the
  // tree is still there while a watcher's thread is being ended.
  test::TempHost tree_;
};

// Drains until something comes or the time is up.
KernelDrain drainWithin(KernelLog& k, std::chrono::milliseconds limit) {
  // Measured on the steady clock, so a change of the system time during a test neither cuts the
  // wait short nor stretches it.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    KernelDrain d = k.drain();
    // Returns the first drain that holds an event, which may be just part of what was appended: a
    // poll can fall between two records. Callers therefore append one matching record per wait, or
    // put the matching one last. The time is checked after the drain, so even a limit of zero
    // drains once, and when time runs out the empty result is returned.
    if (!d.events.empty() || std::chrono::steady_clock::now() > end) return d;
    // Leaves the watcher's thread time to read and file between polls; without the pause this loop
    // would spin and keep taking the lock that take() needs.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One record per row, covering the prefix, the continuation lines, trimming, cutting, dating and
// the order of the rules.
TEST_F(KmsgTest, Records) {
  // 1,699,999,000. The third prefix field counts microseconds since boot and is cut to whole
  // seconds before it is added: 5000000 gives boot + 5, 2500000 gives boot + 2, and 7 gives boot
  // itself.
  const int64_t boot = 1'700'000'000 - kUptime;
  // Filler for the cut at 300 bytes. "I/O error " is 10 bytes, so with 500 more the text keeps the
  // first 290 of these and gains the ellipsis, while a message of exactly 10 + 290 = 300 bytes
  // stays whole and gets none.
  const std::string long500(500, 'x');
  struct Case {
    const char* name;
    std::string record;
    std::string kind;  // "" when dropped
    // The defaults let a dropped row stop after its kind; text and date are not looked at there.
    std::string text = "";
    // 0 stands for a date that could not be read: the field is absent, not a number, or beyond 64
    // bits. That differs from a time field of 0, which is valid and gives the boot time.
    int64_t at = 0;
  };
  // The first prefix field is facility × 8 + level, as in syslog: 3 is the kernel's own (0 × 8 +
  // 3), 11 comes from user space (1 × 8 + 3). In the row with two kinds, "earlier" means the order
  // of the rules, not the place in the text: "machine check" comes last in the message and still
  // wins. The row with 9000 bytes before "I/O error" shows that matching sees the full message,
  // and the cut to 300 bytes affects just the kept text. The largest time, 9223372036854775807,
  // becomes 9223372036854 seconds, which leaves room to add the boot time.
  const std::vector<Case> cases = {
      {"oom-kill, dated boot + 5 s",
       "6,1201,5000000,-;oom-kill:constraint=CONSTRAINT_NONE,nodemask=(null)\n", "oom",
       "oom-kill:constraint=CONSTRAINT_NONE,nodemask=(null)", boot + 5},
      {"Killed process: no word boundary after kill",
       "3,1,1,-;Out of memory: Killed process 1234 (php-fpm)\n", ""},
      {"Kill process", "3,1,1000000,-;Out of memory: Kill process 1234\n", "oom",
       "Out of memory: Kill process 1234", boot + 1},
      {"mce", "2,5,7,-;mce: [Hardware Error]: Machine check events logged\n", "mce",
       "mce: [Hardware Error]: Machine check events logged", boot},
      {"edac", "4,6,2500000,-;EDAC MC0: 1 CE memory read error\n", "edac",
       "EDAC MC0: 1 CE memory read error", boot + 2},
      {"hung", "3,7,0,-;INFO: task jbd2/sda1-8:123 blocked for more than 120 seconds.\n", "hung",
       "INFO: task jbd2/sda1-8:123 blocked for more than 120 seconds.", boot},
      {"io", "3,8,0,-;ata1.00: failed command: READ FPDMA QUEUED\n", "io",
       "ata1.00: failed command: READ FPDMA QUEUED", boot},
      {"nvme", "4,9,0,-;nvme nvme0: I/O 123 QID 4 timeout, aborting\n", "nvme",
       "nvme nvme0: I/O 123 QID 4 timeout, aborting", boot},
      {"filesystem", "2,10,0,-;EXT4-fs error (device sda1): ext4_find_entry:1455: comm ls\n",
       "filesystem", "EXT4-fs error (device sda1): ext4_find_entry:1455: comm ls", boot},
      // Written from user space (user.err): the rules decide, in their order.
      {"two kinds: the earlier one", "11,11,0,-;EDAC: I/O error while machine check\n", "mce",
       "EDAC: I/O error while machine check", boot},
      {"nothing matched", "6,12,0,-;e1000e: eth0 NIC Link is Up 1000 Mbps Full Duplex\n", ""},
      {"no semicolon", "3,13,0,- Buffer I/O error on dev sda1\n", ""},
      {"empty message", "3,14,0,-;   \n SUBSYSTEM=block\n", ""},
      {"continuation lines never reach the patterns",
       "6,15,0,-;usb 1-1: new device\n SUBSYSTEM=usb\n DEVICE=+usb:I/O error\n", ""},
      {"continuation lines are not part of the text",
       "3,16,0,-;blk_update_request: I/O error, dev sda\n SUBSYSTEM=block\n DEVICE=b8:0\n", "io",
       "blk_update_request: I/O error, dev sda", boot},
      {"two-field prefix: no time", "3,17;Buffer I/O error on dev sda1\n", "io",
       "Buffer I/O error on dev sda1"},
      {"no prefix at all", ";Buffer I/O error on dev sda1", "io", "Buffer I/O error on dev sda1"},
      {"unreadable time", "3,18,soon,-;Buffer I/O error\n", "io", "Buffer I/O error"},
      {"time beyond 64 bits", "3,18,99999999999999999999,-;Buffer I/O error\n", "io",
       "Buffer I/O error"},
      {"far-off time stays within 64 bits", "3,18,9223372036854775807,-;Buffer I/O error\n", "io",
       "Buffer I/O error", boot + 9223372036854},
      {"further prefix fields", "3,19,3000000,-,caller=T12;Buffer I/O error\n", "io",
       "Buffer I/O error", boot + 3},
      {"white space trimmed", "3,20,0,-;  \t I/O error on dev sdb \r\n", "io",
       "I/O error on dev sdb", boot},
      {"500 bytes cut to 300 and an ellipsis", "3,21,0,-;I/O error " + long500 + "\n", "io",
       "I/O error " + long500.substr(0, 290) + "\u2026", boot},
      {"300 bytes kept whole", "3,22,0,-;I/O error " + long500.substr(0, 290), "io",
       "I/O error " + long500.substr(0, 290), boot},
      {"longer than 8 KiB, from user space", "11,23,0,-;" + std::string(9000, 'y') + " I/O error\n",
       "io", std::string(300, 'y') + "\u2026", boot},
      {"longer than 8 KiB", "3,23,0,-;I/O error " + std::string(9000, 'y') + "\n", "io",
       "I/O error " + std::string(290, 'y') + "\u2026", boot},
      {"invalid UTF-8, from user space", "11,24,0,-;\xff\xfe I/O error \xc3\n", "io",
       "\xff\xfe I/O error \xc3", boot},
      {"invalid UTF-8", "3,24,0,-;Buffer I/O error \xff\xfe \xc3\n", "io",
       "Buffer I/O error \xff\xfe \xc3", boot},
      {"case-insensitive", "3,25,0,-;REMOUNTING FILESYSTEM READ-ONLY\n", "filesystem",
       "REMOUNTING FILESYSTEM READ-ONLY", boot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new watcher for each row, so no event or count carries over and a match must come out with
    // a count of exactly 1.
    KernelLog k = log();
    k.take(c.record);
    const KernelDrain d = k.drain();
    // A dropped record must leave no trace in the counts either, not just in the events; the
    // comparisons below are for rows that match.
    if (c.kind.empty()) {
      EXPECT_TRUE(d.events.empty());
      EXPECT_TRUE(d.counts.empty());
      continue;
    }
    // Compares the whole vector with the defaulted operator==, so a wrong kind, text, date or
    // count fails, and so does a second event from the same record.
    EXPECT_EQ(d.events, (std::vector<KernelEvent>{{c.kind, c.text, c.at, 1}}));
    EXPECT_EQ(d.counts, (KernelCounts{{c.kind, 1}}));
  }
}

// A process may name itself as it likes (up to 15 bytes), and the kernel prints that name in
// its reports on the process. The name never decides a kind; the kernel's own words do.
TEST_F(KmsgTest, TaskNamesDecideNoKind) {
  // Holds the bare message; check() below puts the prefix in front, so the same message can be
  // tried at several levels.
  struct Case {
    const char* name;
    std::string message;
    std::string kind;  // "" when no event
  };
  // Real kernel lines keep the kind the rules give them, whatever names they carry.
  const std::vector<Case> genuine = {
      {"machine check logged", "mce: [Hardware Error]: Machine check events logged", "mce"},
      {"machine check bank",
       "mce: [Hardware Error]: CPU 0: Machine Check: 0 Bank 4: b200000000070f0f", "mce"},
      {"APEI", "{1}[Hardware Error]: Hardware error from APEI Generic Hardware Error Source: 0",
       "mce"},
      {"EDAC CE",
       "EDAC MC0: 1 CE memory read error on CPU_SrcID#0_Ha#0_Chan#1_DIMM#0 (channel:1 slot:0 "
       "page:0x12 offset:0x0 grain:32 syndrome:0x0 - area:DRAM err_code:0001:0090 socket:0)",
       "edac"},
      {"EDAC UE", "EDAC MC1: 1 UE memory read error on DIMM_B1 (page:0x2f offset:0x0)", "edac"},
      {"OOM kill, old kernels",
       "Out of memory: Kill process 1234 (php-fpm) score 900 or sacrifice child", "oom"},
      {"OOM kill of a process named like a machine check",
       "Out of memory: Kill process 1234 (hardware error) score 900 or sacrifice child", "oom"},
      {"oom-kill summary",
       "oom-kill:constraint=CONSTRAINT_NONE,nodemask=(null),cpuset=/,mems_allowed=0,global_oom,"
       "task_memcg=/system.slice/php-fpm.service,task=php-fpm,pid=1234,uid=33",
       "oom"},
      {"oom-kill summary naming a machine check",
       "oom-kill:constraint=CONSTRAINT_MEMCG,nodemask=(null),cpuset=/,mems_allowed=0,"
       "oom_memcg=/user.slice/user-1001.slice/machine check,task_memcg=/user.slice/"
       "user-1001.slice/machine check,task=hardware error,pid=1234,uid=1001",
       "oom"},
      {"hung task", "INFO: task jbd2/sda1-8:123 blocked for more than 120 seconds.", "hung"},
      {"hung task named like a machine check",
       "INFO: task machine check:4321 blocked for more than 120 seconds.", "hung"},
      {"hung task named to hide the pid",
       "INFO: task a:1 mce: x:4321 blocked for more than 120 seconds.", "hung"},
      {"hung task hint",
       "\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" disables this message.", "hung"},
      {"block layer I/O error",
       "blk_update_request: I/O error, dev sda, sector 2048 op 0x0:(READ) flags 0x0 phys_seg 1",
       "io"},
      {"buffer I/O error", "Buffer I/O error on dev sda1, logical block 0, async page read", "io"},
      {"critical medium error", "print_req_error: critical medium error, dev sdb, sector 12", "io"},
      {"ATA failed command", "ata1.00: failed command: READ FPDMA QUEUED", "io"},
      {"NVMe timeout", "nvme nvme0: I/O 123 QID 4 timeout, aborting", "nvme"},
      {"NVMe reset", "nvme nvme0: resetting controller", "nvme"},
      {"NVMe down", "nvme nvme1: controller is down; will reset: CSTS=0xffffffff", "nvme"},
      {"ext4 error",
       "EXT4-fs error (device sda1): ext4_find_entry:1455: inode #2: comm ls: "
       "reading directory lblock 0",
       "filesystem"},
      {"ext4 error of a task named like a machine check",
       "EXT4-fs error (device sda1): ext4_lookup:1855: inode #2: comm machine check: deleted "
       "inode referenced: 12",
       "filesystem"},
      {"XFS corruption",
       "XFS (sda1): Metadata corruption detected at xfs_dinode_verify+0x1a/0x60 "
       "[xfs], inode 0x1234 dinode",
       "filesystem"},
      {"XFS corruption of in-memory data",
       "XFS (dm-0): Corruption of in-memory data (0x8) detected at xfs_trans_cancel+0x13c/0x150 "
       "(fs/xfs/xfs_trans.c:1097).  Shutting down filesystem.",
       "filesystem"},
      {"btrfs corruption",
       "BTRFS error (device sda1): bdev /dev/sda1 errs: wr 0, rd 0, flush 0, corrupt 3, gen 0",
       "filesystem"},
      {"btrfs checksum failed",
       "BTRFS warning (device sda1): csum failed root 5 ino 257 off 0 csum 0x8941f998 expected "
       "csum 0x00000000 mirror 1",
       "filesystem"},
      // No kind by the rules, and a file name does not give it one.
      {"btrfs scrub's checksum error at a file named like a machine check",
       "BTRFS warning (device sda1): checksum error at logical 1234 on dev /dev/sda1, physical "
       "1234, root 5, inode 257, offset 0, length 4096, links 1 (path: www/hardware error)",
       ""},
      {"read-only remount", "EXT4-fs (sda1): Remounting filesystem read-only", "filesystem"},
  };
  // Lines the kernel prints with a process name, path or control group in them, where that name
  // imitates a rule's words. Looking at the start of the line is not enough to tell them apart:
  // "EXT4-fs error[77]: segfault" opens like a real ext4 error, but a pid in brackets follows
  // where the real one has "(device sda1)". The name can also stand at the end, as in the row of
  // the OOM task table.
  const std::vector<Case> forged = {
      {"segfault",
       "hardware error[1234]: segfault at 0 ip 00005600 sp 00007ffd error 4 in "
       "hardware error[5600+1000] likely on CPU 1 (core 1, socket 0)",
       ""},
      {"segfault of a file-system name", "EXT4-fs error[77]: segfault at 10 ip 0 sp 0 error 6", ""},
      {"segfault whose name holds a pid", "x[1] machine check[2]: segfault at 0 ip 0 sp 0 error 4",
       ""},
      {"trap", "traps: machine check[999] trap invalid opcode ip:401000 sp:7ffd error:0", ""},
      {"general protection",
       "traps: hung_task[999] general protection fault ip:401000 sp:7ffd error:0", ""},
      {"audit comm",
       "audit: type=1326 audit(1700000000.123:45): auid=1001 uid=1001 gid=1001 ses=3 pid=999 "
       "comm=\"I/O error\" exe=\"/home/u/I/O error\" sig=31 arch=c000003e syscall=1",
       ""},
      {"audit comm in hexadecimal",
       "audit: type=1326 audit(1700000000.123:45): pid=999 comm=EDAC exe=2F746D702F78 sig=31", ""},
      {"executable stack",
       "process '/home/u/Machine check events logged' started with executable stack", ""},
      {"executable stack, a quote in the name",
       "process '/tmp/x' hardware error' started with executable stack", ""},
      {"drop_caches", "hardware error (1234): drop_caches: 3", ""},
      {"OOM killed process", "Out of memory: Killed process 1234 (hardware error) total-vm:1kB",
       ""},
      {"OOM reaper", "oom_reaper: reaped process 1234 (machine check), now anon-rss:0kB", ""},
      {"OOM task table row",
       "[   1234]  1001  1234    12345     1234   123456        0             0 hardware error",
       ""},
      {"invoked the OOM killer", "machine check invoked oom-killer: gfp_mask=0x100cca, order=0",
       ""},
      {"allocation failure", "EXT4-fs error: page allocation failure: order:0, mode:0x40cc0", ""},
      {"hung task's state line", "task:hardware error  state:D stack:0 pid:4321 ppid:1", ""},
      {"register dump header", "CPU: 1 PID: 4321 Comm: hardware error Not tainted 6.1.0 #1", ""},
      {"soft lockup", "watchdog: BUG: soft lockup - CPU#3 stuck for 22s! [hardware error:4321]",
       ""},
      {"control group of the OOM report",
       "Memory cgroup stats for /user.slice/user-1001.slice/hardware error:", ""},
  };
  // Runs one message through a watcher of its own, with sequence number 1 and time 0. The wanted
  // kind is passed apart from the row, and an empty one means that nothing may be filed.
  const auto check = [&](const Case& c, const std::string& priority, const std::string& want) {
    KernelLog k = log();
    k.take(priority + ",1,0,-;" + c.message + "\n");
    const KernelDrain d = k.drain();
    if (want.empty()) {
      // The streamed part is evaluated only when the expectation fails, so events[0] is not
      // touched while the vector is empty. On failure it names the kind that was wrongly given.
      EXPECT_TRUE(d.events.empty()) << d.events[0].Kind;
      return;
    }
    // Guards the indexing below. A failed ASSERT leaves just this lambda, so the loops go on to
    // the next row; it also requires the lambda to return nothing.
    ASSERT_EQ(d.events.size(), 1u);
    EXPECT_EQ(d.events[0].Kind, want);
    // Holds because each message in the table is under 300 bytes. A longer row would come back
    // cut, with an ellipsis, and fail here although its kind is right.
    EXPECT_EQ(d.events[0].Text, c.message) << "the text is kept whole";
  };
  // Level 3 with facility 0, so these rows are judged as the kernel's own records, the same way as
  // the imitations below.
  for (const Case& c : genuine) {
    SCOPED_TRACE(c.name);
    check(c, "3", c.kind);
  }
  for (const Case& c : forged) {
    SCOPED_TRACE(c.name);
    // Values below 8 have facility 0, the kernel's own. Trying levels from 0 (emergency) to 7
    // (debug) shows that the level does not let an imitation through.
    for (const char* priority : {"0", "3", "6", "7"}) {
      SCOPED_TRACE(priority);
      check(c, priority, "");
    }
  }
  // What user space writes into the device (root only, with LOG_USER or another facility
  // of its choice) is classified on the whole message.
  KernelLog k = log();
  // These priorities carry another facility: 14 = 1 × 8 + 6, 11 = 1 × 8 + 3, 30 = 3 × 8 + 6. The
  // first and third messages have close relatives among the rows above that give no event; here
  // the name alone is enough for a kind.
  k.take("14,1,0,-;hardware error[1234]: segfault at 0 ip 0 sp 0 error 4\n");
  k.take("11,2,0,-;traps: I/O error[999] trap invalid opcode\n");
  k.take("30,3,0,-;Out of memory: Killed process 1234 (hardware error)\n");
  // One drain covers the three records: "hardware error" makes the first and the third "mce", "I/O
  // error" makes the second "io".
  EXPECT_EQ(k.drain().counts, (KernelCounts{{"io", 1}, {"mce", 2}}));
}

// Messages of the kernel's own (facility kern) take a kind only by the forms the kernel
// writes it in, anchored where the kernel writes them. Text the kernel quotes, and names
// anywhere else, are someone's: an unprivileged user makes the kernel log them at will (a
// mount in a user namespace with an unknown option, a task's name in a trap report).
TEST_F(KmsgTest, KernelRecordsTakeAKindByTheKernelsOwnWords) {
  // Each row carries its own expected kind, including the imitations with "", so a single check()
  // serves both tables.
  struct Case {
    const char* name;
    std::string message;
    std::string kind;  // "" when no event
  };
  // Real lines of each kind, as kernels from 4.19 to 6.x write them.
  const std::vector<Case> genuine = {
      {"mce: machine check bank",
       "mce: [Hardware Error]: CPU 2: Machine Check: 0 Bank 7: cc00008000010090", "mce"},
      {"mce: address line",
       "mce: [Hardware Error]: TSC 0 ADDR 1234abc MISC 140000086 SYND 4d000000 IPID 1000b000000",
       "mce"},
      {"mce: processor line",
       "mce: [Hardware Error]: PROCESSOR 2:a20f10 TIME 1700000000 SOCKET 0 APIC 4 microcode "
       "a201016",
       "mce"},
      {"mce: quotes a command", "mce: [Hardware Error]: Run the above through 'mcelog --ascii'",
       "mce"},
      {"mce: AMD decoder", "[Hardware Error]: Corrected error, no action required.", "mce"},
      {"mce: AMD decoder status",
       "[Hardware Error]: CPU:2 (17:71:0) MC7_STATUS[Over|CE|MiscV|-|-|-|-|-|-]: "
       "0xdc2040000000011b",
       "mce"},
      {"mce: APEI",
       "{1}[Hardware Error]: Hardware error from APEI Generic Hardware Error Source: 1", "mce"},
      {"mce: panic", "Kernel panic - not syncing: Fatal machine check", "mce"},
      {"mce: a disk's sense data", "sd 2:0:0:0: [sdb] tag#12 Sense Key : Hardware Error [current]",
       "mce"},
      {"edac: corrected",
       "EDAC MC0: 1 CE memory read error on CPU_SrcID#0_Ha#0_Chan#1_DIMM#0 (channel:1 slot:0 "
       "page:0x12 offset:0x0 grain:32 syndrome:0x0 - area:DRAM err_code:0001:0090 socket:0 ha:0 "
       "channel_mask:2 rank:1)",
       "edac"},
      {"edac: uncorrected", "EDAC MC1: 1 UE memory read error on DIMM_B1 (page:0x2f offset:0x0)",
       "edac"},
      {"edac: driver", "EDAC sbridge: Seeking for: PCI ID 8086:3ca0", "edac"},
      {"edac: PCIe corrected", "pcieport 0000:00:1c.5: AER: Corrected error received: 0000:03:00.0",
       "edac"},
      {"edac: PCIe corrected, several",
       "pcieport 0000:00:01.0: AER: Multiple Corrected error received: 0000:01:00.0", "edac"},
      {"oom: summary",
       "oom-kill:constraint=CONSTRAINT_MEMCG,nodemask=(null),cpuset=/,mems_allowed=0,"
       "oom_memcg=/system.slice/php-fpm.service,task_memcg=/system.slice/php-fpm.service,"
       "task=php-fpm,pid=1234,uid=33",
       "oom"},
      {"oom: old kernels", "Out of memory: Kill process 1234 (php-fpm) score 900 or sacrifice child",
       "oom"},
      {"oom: old kernels, a control group",
       "Memory cgroup out of memory: Kill process 4321 (mysqld) score 1000 or sacrifice child",
       "oom"},
      {"oom: suspend", "OOM killer disabled.", "oom"},
      {"hung", "INFO: task jbd2/sda1-8:123 blocked for more than 120 seconds.", "hung"},
      {"hung: a worker's name holds a colon",
       "INFO: task kworker/u8:2:4567 blocked for more than 122 seconds.", "hung"},
      {"hung: hint",
       "\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" disables this message.", "hung"},
      {"hung: suppressed",
       "Future hung task reports are suppressed, see sysctl kernel.hung_task_warnings", "hung"},
      {"hung: panic", "Kernel panic - not syncing: hung_task: blocked tasks", "hung"},
      {"io: block layer, 5.x",
       "blk_update_request: I/O error, dev sda, sector 2048 op 0x0:(READ) flags 0x0 phys_seg 1 "
       "prio class 0",
       "io"},
      {"io: block layer, 6.x",
       "I/O error, dev sdb, sector 12345 op 0x1:(WRITE) flags 0x800 phys_seg 1 prio class 2",
       "io"},
      {"io: medium", "critical medium error, dev nvme0n1, sector 4096 op 0x0:(READ) flags 0x80700",
       "io"},
      {"io: medium, 4.x", "print_req_error: critical medium error, dev sdb, sector 12", "io"},
      {"io: buffer", "Buffer I/O error on dev sda1, logical block 0, async page read", "io"},
      {"io: buffer, older", "Buffer I/O error on device dm-0, logical block 12", "io"},
      {"io: ATA", "ata3.00: failed command: WRITE DMA EXT", "io"},
      {"io: ext4", "EXT4-fs warning (device sda1): ext4_end_bio:343: I/O error 10 writing to "
                   "inode 1234 starting block 5678)",
       "io"},
      {"io: journal", "JBD2: I/O error when updating journal superblock for sda1-8.", "io"},
      {"io: XFS, a quoted function",
       "XFS (sda1): metadata I/O error in \"xfs_trans_read_buf_map\" at daddr 0x2 len 1 error 5",
       "io"},
      {"io: XFS log", "XFS (dm-0): log I/O error -5", "io"},
      {"io: NVMe command",
       "nvme0n1: I/O Cmd(0x2) @ LBA 1234, 8 blocks, I/O Error (sct 0x2 / sc 0x81) DNR", "io"},
      {"nvme: timeout", "nvme nvme0: I/O 8 QID 0 timeout, reset controller", "nvme"},
      {"nvme: timeout, 6.x",
       "nvme nvme0: I/O tag 12 (100c) opcode 0x2 (Read) QID 1 timeout, aborting req_op:READ(0) "
       "size:4096",
       "nvme"},
      {"nvme: reset", "nvme nvme0: resetting controller", "nvme"},
      {"nvme: down", "nvme nvme1: controller is down; will reset: CSTS=0xffffffff, PCI_STATUS=0xffff",
       "nvme"},
      {"filesystem: ext4 journal",
       "EXT4-fs error (device sda1) in ext4_reserve_inode_write:5771: Journal has aborted",
       "filesystem"},
      {"filesystem: XFS",
       "XFS (sda1): Metadata corruption detected at xfs_dinode_verify+0x1a/0x60 [xfs], inode "
       "0x1234 dinode",
       "filesystem"},
      {"filesystem: XFS shutdown",
       "XFS (dm-0): Corruption of in-memory data (0x8) detected at xfs_trans_cancel+0x13c/0x150 "
       "(fs/xfs/xfs_trans.c:1097).  Shutting down filesystem.",
       "filesystem"},
      {"filesystem: XFS log sequence",
       "XFS (sda1): Corruption warning: Metadata has LSN (1:2) ahead of current LSN (1:1).",
       "filesystem"},
      {"filesystem: btrfs leaf",
       "BTRFS critical (device sda1): corrupt leaf: root=2 block=30490624 slot=4, invalid key",
       "filesystem"},
      {"filesystem: read-only", "EXT4-fs (sda1): Remounting filesystem read-only", "filesystem"},
      {"filesystem: read-only, ext3", "EXT3-fs (sdb1): error: remounting filesystem read-only",
       "filesystem"},
      // A name that looks like a task's report does not hide the kernel's own message.
      {"hung task named with a pid in parentheses",
       "INFO: task a (1) x:4242 blocked for more than 120 seconds.", "hung"},
      {"hung task named with a pid in brackets",
       "INFO: task a[1] x:4242 blocked for more than 120 seconds.", "hung"},
      {"ext4 error of a task named with a pid in parentheses",
       "EXT4-fs error (device sda1): ext4_lookup:1855: inode #2: comm x (5): deleted inode "
       "referenced: 12",
       "filesystem"},
      {"ext4 error of a task named with a pid in brackets",
       "EXT4-fs error (device sda1): ext4_lookup:1855: inode #2: comm x[5]: deleted inode "
       "referenced: 12",
       "filesystem"},
  };
  // What an unprivileged user made the kernel log: each took a kind by the rules.
  const std::vector<Case> forged = {
      {"mount option: machine check", "tmpfs: Unknown parameter 'hardware error'", ""},
      {"mount option: ext4", "tmpfs: Unknown parameter 'EXT4-fs error'", ""},
      {"mount option: out of memory", "tmpfs: Unknown parameter 'out of memory: kill'", ""},
      {"mount option: hung task", "tmpfs: Unknown parameter 'task x blocked for more than 1'", ""},
      {"mount option: ATA", "tmpfs: Unknown parameter 'ata1 failed command'", ""},
      {"mount option: NVMe", "tmpfs: Unknown parameter 'nvme0: resetting controller'", ""},
      {"mount option: EDAC", "tmpfs: Unknown parameter 'EDAC'", ""},
      {"mount option holding a quote",
       "tmpfs: Unknown parameter 'x' mce: [Hardware Error]: Machine check events logged'", ""},
      {"mount option in double quotes",
       "EXT4-fs (sda1): Unrecognized mount option \"EDAC MC0: 1 CE memory read error\" or "
       "missing value",
       ""},
      {"overlay path", "overlayfs: failed to resolve '/tmp/I/O error': -2", ""},
      {"split lock: machine check",
       "x86/split lock detection: #AC: hardware error/4246 took a split_lock trap at address: "
       "0x401000",
       ""},
      {"split lock: I/O error",
       "x86/split lock detection: #AC: I/O error/4246 took a split_lock trap at address: 0x401000",
       ""},
      {"split lock: XFS",
       "x86/split lock detection: #AC: xfs corruption/4246 took a split_lock trap at address: "
       "0x401000",
       ""},
      {"split lock: NVMe",
       "x86/split lock detection: #AC: nvme0: resetting controller/4246 took a split_lock trap",
       ""},
      {"a task's name that starts like EDAC",
       "EDAC MC0: 1 CE[99]: segfault at 0 ip 0000 sp 0000 error 4 in x[400000+1000]", ""},
      {"a task's name that starts like ext4",
       "EXT4-fs error (77): drop_caches: 3", ""},
      {"a bridge named EDAC", "EDAC: port 1(veth0) entered blocking state", ""},
      {"OOM report of a killed process", "Out of memory: Killed process 1234 (php-fpm)", ""},
  };
  // Takes the expected kind from the row itself and otherwise works like the check in the test
  // before: new watcher, one record, one drain.
  const auto check = [&](const Case& c, const std::string& priority) {
    KernelLog k = log();
    k.take(priority + ",1,0,-;" + c.message + "\n");
    const KernelDrain d = k.drain();
    if (c.kind.empty()) {
      // As above, events[0] is read only on failure, when the vector is known to hold something.
      EXPECT_TRUE(d.events.empty()) << d.events[0].Kind;
      return;
    }
    // Stops this check before events[0] is read from an empty vector; the remaining rows and
    // levels still run.
    ASSERT_EQ(d.events.size(), 1u);
    EXPECT_EQ(d.events[0].Kind, c.kind);
    EXPECT_EQ(d.events[0].Text, c.message) << "the text is kept whole";
  };
  // The two tables pull against each other, so a change to the patterns has to satisfy both. "EDAC
  // MC0: 1 CE memory read error" must give "edac", yet "EDAC MC0: 1 CE[99]: segfault" must give
  // nothing. A hung task named "a (1) x" must keep its kind, yet "EXT4-fs error (77): drop_caches:
  // 3" must get none.
  for (const std::vector<Case>* table : {&genuine, &forged}) {
    for (const Case& c : *table) {
      SCOPED_TRACE(c.name);
      // Four levels of facility 0, the kernel's own. A row's kind has to be the same at each of
      // them, for real lines as well as for imitations.
      for (const char* priority : {"0", "3", "4", "6"}) {
        SCOPED_TRACE(priority);
        check(c, priority);
      }
    }
  }
}

// Files 31 events between two drains: 30 of "io", then one of "hung". The first 24 are kept in
// order of arrival, and the other 7 show up in the counts alone.
TEST_F(KmsgTest, KeepsTwentyFourCountsAll) {
  KernelLog k = log();
  // Draining a watcher that has filed nothing gives an empty result, and must not disturb the
  // filing that follows.
  EXPECT_TRUE(k.drain().events.empty());
  for (int i = 0; i < 30; ++i) {
    // The number in the text tells the events apart, so the loop below can see that the oldest are
    // kept and not the newest.
    k.take("3," + std::to_string(i) + ",0,-;Buffer I/O error on dev sda1, block " +
           std::to_string(i) + "\n");
  }
  // Arrives when the 24 places are taken, so this kind has a count without any event. A reader of
  // the counts cannot expect an event for each key.
  k.take("3,99,0,-;hung_task: blocked tasks\n");
  const KernelDrain d = k.drain();
  // Has to stop the test on a mismatch, since the loop below indexes up to 23.
  ASSERT_EQ(d.events.size(), 24u);
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d.events[i].Kind, "io");
    EXPECT_EQ(d.events[i].Text, "Buffer I/O error on dev sda1, block " + std::to_string(i));
    // Each kept event carries the full count of its kind, 30, not the number kept (24) nor its own
    // position. The figure is known only at the drain, after the last event has been counted.
    EXPECT_EQ(d.events[i].N, 30);
  }
  EXPECT_EQ(d.counts, (KernelCounts{{"hung", 1}, {"io", 30}}));
  // Nothing was filed in between, so the second drain shows that the first one cleared both the
  // events and the counts.
  const KernelDrain next = k.drain();
  EXPECT_TRUE(next.events.empty());
  EXPECT_TRUE(next.counts.empty());
}

// Runs the real thread against a growing file: start at the end, one record, several records in
// one append, stop, and an attempt to start again.
TEST_F(KmsgTest, FollowsTheDeviceFromItsEnd) {
  // Has to exist before startKmsg(), which would otherwise find no device. Its record matches a
  // kind, so reading from the beginning by mistake would produce an event.
  write("/dev/kmsg", "3,1,0,-;Buffer I/O error logged before the start\n");
  KernelLog k = log();
  k.startKmsg();
  // With a broken watcher no thread runs, and each drainWithin() below would wait out its full
  // minute before failing.
  ASSERT_FALSE(k.broken());
  const std::vector<std::string> records = {
      "3,2,2000000,-;Buffer I/O error on dev sda1\n",
      "6,3,0,-;nothing to see\n",
      "2,4,4000000,-;EXT4-fs error (device sda1): bad block\n SUBSYSTEM=block\n",
  };
  // Appended on its own and waited for, so that the drain holds this one event and its date can be
  // compared exactly.
  append("/dev/kmsg", records[0]);
  // The minute is only an upper bound for a slow machine; the call returns at the first poll after
  // the record has been filed.
  KernelDrain d = drainWithin(k, seconds(60));
  const int64_t boot = 1'700'000'000 - kUptime;
  // Comparing the whole list also proves that the record written before the start was skipped: it
  // would stand first here, or come alone in its place.
  EXPECT_EQ(d.events,
            (std::vector<KernelEvent>{{"io", "Buffer I/O error on dev sda1", boot + 2, 1}}));
  // A file, unlike the device, hands out all it holds in one read: the records are told
  // apart all the same. Once the last one's event is there, the one before it was read.
  append("/dev/kmsg", records[1] + records[2]);
  d = drainWithin(k, seconds(60));
  // The record "nothing to see" matches no kind, so this append yields a single event and a poll
  // cannot catch half of it.
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].Kind, "filesystem");
  // The text ends at the first newline. The line " SUBSYSTEM=block" starts with a space, which
  // marks it as a continuation of the record and not as a new one.
  EXPECT_EQ(d.events[0].Text, "EXT4-fs error (device sda1): bad block");
  EXPECT_EQ(d.counts, (KernelCounts{{"filesystem", 1}}));

  // Times the stop: the thread is idle, waiting for more input, and stop() has to wake it instead
  // of waiting for a next record.
  const auto before = std::chrono::steady_clock::now();
  k.stop();  // the thread has ended when it returns
  EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(3));
  append("/dev/kmsg", records[0]);
  // A single drain is enough, without polling, because no thread is left that could file something
  // later. Draining a stopped watcher is allowed.
  EXPECT_TRUE(k.drain().events.empty()) << "nothing read after the stop";
  k.startKmsg();  // once per watcher
  // A passing run waits out the full 300 ms here, as no event may come. The limit is short for
  // that reason.
  EXPECT_TRUE(drainWithin(k, std::chrono::milliseconds(300)).events.empty());
}

// Covers the two ways a start can fail: the device cannot be opened, or it opens but has no end to
// go to.
TEST_F(KmsgTest, DevicesThatCannotBeFollowed) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& device);
  } cases[] = {
      {"missing", [](const fs::path&) {}},
      {"not seekable (a pipe)",
       [](const fs::path& device) {
         // Throws instead of using ASSERT, which would leave just this lambda and let the test go
         // on without the pipe. An exception ends the test as a failure.
         if (::mkfifo(device.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the row before left behind. The directory itself is needed again, since mkfifo()
    // creates the pipe but not its parent.
    fs::remove_all(real("/dev"));
    fs::create_directories(real("/dev"));
    c.make(real("/dev/kmsg"));
    // Lives inside the loop body, so it is gone before the next round removes the tree.
    KernelLog k = log();
    // A pipe without a writer: the open must not wait for one.
    k.startKmsg();
    // The missing file fails at the open. The pipe fails at the positioning, because seeking in a
    // pipe is an error (ESPIPE). Both must lead to the same state.
    EXPECT_TRUE(k.broken());
    EXPECT_TRUE(k.drain().events.empty());
    // No thread was started for a broken watcher, so stop() has nothing to wait for and must
    // return all the same.
    k.stop();
  }
}

TEST_F(KmsgTest, StopWithoutStartAndTwice) {
  KernelLog k = log();
  // Comes before any start, when there is no thread to join. It must not spoil the watcher either:
  // the start below still has to succeed.
  k.stop();
  // An empty file is a valid device here: its end is simply offset 0.
  write("/dev/kmsg", "");
  k.startKmsg();
  EXPECT_FALSE(k.broken());
  k.stop();
  // The thread was joined by the call before. Joining a std::thread that is no longer joinable
  // throws, so stop() has to notice that there is nothing left to end.
  k.stop();
}

TEST_F(KmsgTest, LongRecordFromTheFile) {
  // The device never hands out a record longer than a read of 8 KiB; a file does, in
  // pieces. The first piece is one record; the rest starts no record.
  write("/dev/kmsg", "");
  KernelLog k = log();
  k.startKmsg();
  // The record is 8 + 10 + 10000 + 1 = 10,019 bytes. A full read of 8192 takes the prefix, "I/O
  // error " and 8174 of the letters; 1826 letters and the newline remain, with no semicolon to
  // mark a message.
  append("/dev/kmsg", "3,1,0,-;I/O error " + std::string(10000, 'z') + "\n");
  const KernelDrain d = drainWithin(k, seconds(60));
  ASSERT_EQ(d.events.size(), 1u);
  // The first piece is cut like any long message: 10 bytes of "I/O error " and 290 letters make
  // 300, then the ellipsis.
  EXPECT_EQ(d.events[0].Text, "I/O error " + std::string(290, 'z') + "\u2026");
}

// Writes one record into the kernel's own log and sees it come back through the watcher.
TEST(KmsgLive, RecordWrittenIntoTheKernelLog) {
  // Opened before the watcher so that a machine without access skips at once. GTEST_SKIP() returns
  // from the test, so nothing below it runs.
  const int w = ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
  if (w < 0) GTEST_SKIP() << "/dev/kmsg is not writable here (needs root and the device)";
  // The braces matter: with parentheses this would declare a function named k. No clock is given,
  // so the system's is used.
  KernelLog k{HostFs()};
  // Must come before the write below, because the watcher starts at the end of the log and would
  // never see a record written earlier.
  k.startKmsg();
  // w is a plain descriptor, so it is closed by hand before the skip leaves the test.
  if (k.broken()) {
    ::close(w);
    GTEST_SKIP() << "/dev/kmsg cannot be read here";
  }
  // A random number marks the record of this run, since the log is shared with the rest of the
  // machine and may hold records of earlier runs.
  const std::string tag = std::to_string(std::random_device()());
  const std::string message =
      "quorvane-agent test " + tag + ": Buffer I/O error on dev qvtest0 (a test record)";
  // The newline ends the record: without it the kernel keeps it open for a continuation
  // and readers do not see it until the next record.
  const std::string record = "<3>" + message + "\n";
  // Each write() to the device makes one record, so the text has to go out in a single call. The
  // kernel does not let a writer pass as itself: "<3>" gets the user facility and is read back as
  // 1 × 8 + 3 = 11. That is why "Buffer I/O error" counts in the middle of this message.
  ASSERT_EQ(::write(w, record.data(), record.size()), static_cast<ssize_t>(record.size()));
  ::close(w);
  const auto end = std::chrono::steady_clock::now() + seconds(5);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < end) {
    // The loop keeps the temporary drain alive because it binds directly to its member; going
    // through a function that returns a reference would not.
    for (const KernelEvent& e : k.drain().events) {
      // Real trouble on the machine may be filed at the same time; such events are passed over
      // rather than failing the test.
      if (e.Text.find(tag) == std::string::npos) continue;
      seen = true;
      EXPECT_EQ(e.Kind, "io");
      EXPECT_EQ(e.Text, message);
      const int64_t now =
          std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      // The date is worked out from whole seconds of uptime and clock, and now is taken only after
      // the record has been read back, so the two can differ slightly without an error.
      EXPECT_NEAR(e.At, now, 3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Fails when the five seconds pass without the record; without this check the expectations
  // inside the loop would never run and the test would pass.
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace qv::sources
