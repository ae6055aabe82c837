/*
 * Checks the mount table reader from raw text to the JSON it ends up as. Most tests feed
 * mountsFrom a made-up /proc/mounts text and a TableStatFs, which answers statfs from a map and
 * logs each path asked, so both the records and the queries behind them can be compared. The
 * ReadMounts tests go through HostFs on fixture trees instead, and the last test takes
 * unescapeMountPath alone. A TableStatFs must stay in place while the function it hands out is in
 * use, since that function writes to it.
 */
#include "metrics/mounts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/hostfs.h"
#include "base/json.h"
#include "base/text.h"
#include "metrics/parsers.h"
#include "protocol/sample.h"
#include "testing/statfs.h"
#include "testing/temp_dir.h"

namespace qv::metrics {
namespace {

using test::Fs;
using test::toStatfs;

// Comparing the encoded text also pins down the key order and the omission of inode fields that
// are 0.
std::string encode(const std::vector<Mount>& mounts) {
  std::string out;
  json::Writer w(out);
  writeMounts(w, mounts);
  return out;
}

// A statfs that answers from a table of mount points and records what it was asked.
struct TableStatFs {
  // Keyed by the path with its escapes undone, as statfs is asked. A path without an entry stands
  // for a failed statfs call.
  std::map<std::string, Fs> filesystems;
  std::vector<std::string> calls;

  StatFsFn fn() {
    // Captures this, not a copy, so that the calls made through the StatFsFn can be read from the
    // table afterwards.
    return [this](std::string_view path) -> std::optional<struct statfs> {
      calls.emplace_back(path);
      auto it = filesystems.find(std::string(path));
      if (it == filesystems.end()) return std::nullopt;
      return toStatfs(it->second);
    };
  }
};

struct Case {
  const char* name;
  const char* mounts;
  std::map<std::string, Fs> filesystems;
  // The paths statfs must be asked about, in order, including those that yield no record because
  // the call fails or the filesystem is already listed.
  std::vector<std::string> wantCalls;
  const char* want;
};

// The Fs values are the two identifier words, block size, blocks, free blocks, inodes and free
// inodes; those left out count as 0. In the first case {7, 9, 4096, 1000, 250, 640, 600} gives a
// total of 4096 × 1000 = 4096000, a use of 4096 × 750 = 3072000 and 640 − 600 = 40 inodes used.
// /srv/bind carries the same identifier, so it is asked about but not reported.
TEST(MountsFrom, Cases) {
  // Used below as a number of blocks, not bytes: 4 × 2^40 blocks of 4096 bytes make 2^54 =
  // 18014398509481984 bytes, far beyond what 32-bit arithmetic could form.
  constexpr uint64_t kTiB = uint64_t(1) << 40;
  // In the last case /huge multiplies 2^20 by 2^64 − 1, which must stop at 2^63 − 1. /odd has a
  // negative block size and more free than existing blocks and inodes, so its sizes and used
  // inodes are 0 and only inodes_total remains.
  const std::vector<Case> cases = {
      {"bind mount reported once, pseudo and network filesystems skipped",
       "sysfs /sys sysfs rw 0 0\nproc /proc proc rw 0 0\ntmpfs /run tmpfs rw 0 0\n"
       "/dev/sda1 / ext4 rw,relatime 0 0\n"
       "overlay /var/lib/docker/overlay2/x/merged overlay rw 0 0\n"
       "nas:/export /mnt/nas nfs rw 0 0\nnas:/e4 /mnt/nas4 nfs4 rw 0 0\n"
       "/dev/sda1 /srv/bind ext4 rw,relatime 0 0\n",
       {{"/", {7, 9, 4096, 1000, 250, 640, 600}}, {"/srv/bind", {7, 9, 4096, 1000, 250, 640, 600}}},
       {"/", "/srv/bind"},
       R"([{"path":"/","total":4096000,"used":3072000,"inodes_used":40,"inodes_total":640}])"},
      {"btrfs reports no inodes, ext4 does",
       "/dev/sda2 /home btrfs rw,subvol=/home 0 0\n/dev/sda3 /data ext4 rw 0 0\n",
       {{"/home", {1, 0, 4096, 10, 4, 0, 0}}, {"/data", {2, 0, 1024, 10, 10, 100, 99}}},
       {"/home", "/data"},
       R"([{"path":"/home","total":40960,"used":24576},)"
       R"({"path":"/data","total":10240,"used":0,"inodes_used":1,"inodes_total":100}])"},
      {"subvolumes of one btrfs filesystem under the first mount point",
       "/dev/sdb /mnt/a btrfs rw,subvol=/a 0 0\n/dev/sdb /mnt/b btrfs rw,subvol=/b 0 0\n",
       {{"/mnt/a", {5, 5, 4096, 2, 1, 0, 0}}, {"/mnt/b", {5, 5, 4096, 2, 1, 0, 0}}},
       {"/mnt/a", "/mnt/b"},
       R"([{"path":"/mnt/a","total":8192,"used":4096}])"},
      {"both identifier words tell filesystems apart",
       "/dev/sdb /a xfs rw 0 0\n/dev/sdc /b xfs rw 0 0\n/dev/sdd /c xfs rw 0 0\n",
       {{"/a", {1, 2, 512, 1, 0, 0, 0}},
        {"/b", {2, 1, 512, 1, 0, 0, 0}},
        {"/c", {1, 2, 512, 1, 0, 0, 0}}},
       {"/a", "/b", "/c"},
       R"([{"path":"/a","total":512,"used":512},{"path":"/b","total":512,"used":512}])"},
      {"a mount point is tried once, even after its statfs failed",
       "/dev/sdc1 /mnt/x xfs rw 0 0\n/dev/sdd1 /mnt/x ext4 rw 0 0\n/dev/sde1 /mnt/y vfat rw 0 0\n",
       {{"/mnt/y", {3, 0, 512, 4, 0, 0, 0}}},
       {"/mnt/x", "/mnt/y"},
       R"([{"path":"/mnt/y","total":2048,"used":2048}])"},
      {"exactly the eight counted types",
       "a /t1 ext4 rw 0 0\na /t2 ext3 rw 0 0\na /t3 ext2 rw 0 0\na /t4 xfs rw 0 0\n"
       "a /t5 btrfs rw 0 0\na /t6 zfs rw 0 0\na /t7 vfat rw 0 0\na /t8 f2fs rw 0 0\n"
       "a /u1 ext4dev rw 0 0\na /u2 fuseblk rw 0 0\na /u3 squashfs rw 0 0\na /u4 EXT4 rw 0 0\n"
       "a /u5 cifs rw 0 0\na /u6 devtmpfs rw 0 0\n",
       {{"/t1", {1}},
        {"/t2", {2}},
        {"/t3", {3}},
        {"/t4", {4}},
        {"/t5", {5}},
        {"/t6", {6}},
        {"/t7", {7}},
        {"/t8", {8}}},
       {"/t1", "/t2", "/t3", "/t4", "/t5", "/t6", "/t7", "/t8"},
       R"([{"path":"/t1","total":0,"used":0},{"path":"/t2","total":0,"used":0},)"
       R"({"path":"/t3","total":0,"used":0},{"path":"/t4","total":0,"used":0},)"
       R"({"path":"/t5","total":0,"used":0},{"path":"/t6","total":0,"used":0},)"
       R"({"path":"/t7","total":0,"used":0},{"path":"/t8","total":0,"used":0}])"},
      {"short, empty and garbage lines",
       "\n/dev/sda1 /\n   \n\x01\x02\xff\nnone\n/dev/sda1\text4\n",
       {},
       {},
       "[]"},
      {"octal escapes undone for statfs, kept in the path",
       "/dev/sde1 /mnt/my\\040disk ext4 rw 0 0\n/dev/sdf1 /mnt/tab\\011\\134x ext4 rw 0 0\n"
       "/dev/sdg1 /mnt/odd\\9\\04 ext4 rw 0 0\n",
       {{"/mnt/my disk", {1, 0, 4096, 1, 1, 0, 0}},
        {"/mnt/tab\t\\x", {2, 0, 4096, 1, 1, 0, 0}},
        {"/mnt/odd\\9\\04", {3, 0, 4096, 1, 1, 0, 0}}},
       {"/mnt/my disk", "/mnt/tab\t\\x", "/mnt/odd\\9\\04"},
       R"([{"path":"/mnt/my\\040disk","total":4096,"used":0},)"
       R"({"path":"/mnt/tab\\011\\134x","total":4096,"used":0},)"
       R"({"path":"/mnt/odd\\9\\04","total":4096,"used":0}])"},
      {"sizes formed in 64 bits",
       "/dev/md0 /big xfs rw 0 0\n",
       {{"/big", {1, 0, 4096, 4 * kTiB, kTiB, 5000000000, 1000000000}}},
       {"/big"},
       R"([{"path":"/big","total":18014398509481984,"used":13510798882111488,)"
       R"("inodes_used":4000000000,"inodes_total":5000000000}])"},
      {"impossible sizes held in range",
       "/dev/x /huge ext4 rw 0 0\n/dev/y /odd ext4 rw 0 0\n",
       {{"/huge",
         {1, 0, 1 << 20, std::numeric_limits<uint64_t>::max(), 0,
          std::numeric_limits<uint64_t>::max(), 0}},
        {"/odd", {2, 0, -4096, 10, 20, 10, 20}}},
       {"/huge", "/odd"},
       R"([{"path":"/huge","total":9223372036854775807,"used":9223372036854775807,)"
       R"("inodes_used":9223372036854775807,"inodes_total":9223372036854775807},)"
       R"({"path":"/odd","total":0,"used":0,"inodes_total":10}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so the log of calls starts empty.
    TableStatFs fs{c.filesystems, {}};
    EXPECT_EQ(encode(mountsFrom(c.mounts, fs.fn())), c.want);
    // The JSON alone cannot show that a skipped type was never queried or that a repeated mount
    // point was tried only once; the log does.
    EXPECT_EQ(fs.calls, c.wantCalls);
  }
}

TEST(MountsFrom, StopsAtThirtyTwo) {
  std::string text;
  TableStatFs fs;
  for (int i = 0; i < 40; ++i) {
    const std::string point = "/srv/d" + std::to_string(i);
    text += "/dev/vd" + std::to_string(i) + " " + point + " ext4 rw 0 0\n";
    // Each point gets its own identifier, i + 1, so none is dropped as a duplicate and only the
    // cap can shorten the list.
    fs.filesystems[point] = Fs{i + 1, 0, 4096, 100, 50, 10, 5};
  }
  const std::vector<Mount> mounts = mountsFrom(text, fs.fn());
  // Fatal on a mismatch, because the checks that follow rely on the length.
  ASSERT_EQ(mounts.size(), 32u);
  for (size_t i = 0; i < mounts.size(); ++i) {
    EXPECT_EQ(mounts[i].Path, "/srv/d" + std::to_string(i));
  }
  EXPECT_EQ(fs.calls.size(), 32u);  // nothing is queried once the list is full
}

TEST(MountsFrom, CapCountsReportedFilesystemsNotLines) {
  // Bind mounts of one filesystem do not use up the 32 places.
  std::string text;
  TableStatFs fs;
  for (int i = 0; i < 10; ++i) {
    const std::string point = "/bind" + std::to_string(i);
    text += "/dev/sda1 " + point + " ext4 rw 0 0\n";
    // All ten share identifier 99, so they amount to one record. The /d points below use 1 to 40
    // and never collide with it.
    fs.filesystems[point] = Fs{99, 0, 4096, 1, 0};
  }
  for (int i = 0; i < 40; ++i) {
    const std::string point = "/d" + std::to_string(i);
    text += "/dev/x " + point + " xfs rw 0 0\n";
    fs.filesystems[point] = Fs{i + 1, 0, 4096, 1, 0};
  }
  const std::vector<Mount> mounts = mountsFrom(text, fs.fn());
  ASSERT_EQ(mounts.size(), 32u);
  EXPECT_EQ(mounts.front().Path, "/bind0");
  // /bind0 takes one place, which leaves 31 for /d0 to /d30.
  EXPECT_EQ(mounts.back().Path, "/d30");
}

TEST(ReadMounts, FixtureHostWithBindMount) {
  const std::string root = std::string(QV_TESTDATA) + "/hosts/mounts-bind";
  const std::vector<Mount> mounts = readMounts(HostFs(root));
  // "/" and "/srv/bind" lie on one filesystem, "/gone" does not exist, the rest are skipped.
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].Path, "/");
  struct statfs st;
  // The expected total has to be measured at run time, as it depends on the filesystem that holds
  // the test data.
  ASSERT_EQ(::statfs(root.c_str(), &st), 0);
  EXPECT_EQ(mounts[0].Total, static_cast<int64_t>(st.f_bsize) * static_cast<int64_t>(st.f_blocks));
  // Use can change between the two statfs calls, so it is only checked to lie within the total.
  EXPECT_GE(mounts[0].Used, 0);
  EXPECT_LE(mounts[0].Used, mounts[0].Total);
}

TEST(ReadMounts, UnreadableMountsGivesEmptyList) {
  const std::vector<Mount> mounts = readMounts(HostFs(std::string(QV_TESTDATA) + "/hosts/none"));
  EXPECT_TRUE(mounts.empty());
  // An empty list must still be written as an array, so a reader of the sample finds the same type
  // there.
  EXPECT_EQ(encode(mounts), "[]");
}

TEST(UnescapeMountPath, Escapes) {
  struct C {
    const char* in;
    const char* want;
  };
  // The doubled backslashes are C++ spelling: "\\040" is the four characters found in the mount
  // table. The last four inputs must come back unchanged: an escape cut short, one with digits
  // that are not octal, one too large for a byte, and a lone backslash.
  const std::vector<C> cases = {
      {"/plain", "/plain"},
      {"/a\\040b", "/a b"},
      {"/nl\\012", "/nl\n"},
      {"/back\\134slash", "/back\\slash"},
      {"/short\\04", "/short\\04"},
      {"/nonoctal\\089", "/nonoctal\\089"},
      {"/toobig\\400", "/toobig\\400"},
      {"\\", "\\"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unescapeMountPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace qv::metrics
