/*
 * Checks the way from mdstat text through parseMdstat to the JSON that writeArrays produces. The
 * table tests compare one exact string per row, so key order, omitted keys and member order are
 * all part of what is expected. Fixture files supply whole texts, inline strings isolate single
 * rules, and one test reads the struct without the JSON step. The last two tests call raid() on a
 * fixture tree, which adds the file lookup.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hostfs.h"
#include "base/json.h"
#include "metrics/raid.h"

namespace qv::metrics {
namespace {

// The string is taken while w is still in scope, so writeArrays must have put the whole value into
// it before returning.
std::string encode(const std::vector<Array>& arrays) {
  std::string out;
  json::Writer w(out);
  writeArrays(w, arrays);
  return out;
}

// HostFs gets no root here because QV_TESTDATA already names the fixture directory. An unreadable
// file is not reported, so the caller has to check for empty text.
std::string mdstatFixture(const std::string& file) {
  return HostFs().readFile(std::string(QV_TESTDATA) + "/mdstat/" + file);
}

struct FileCase {
  const char* file;
  const char* want;  // the "raid" value written for it
};

// Shows how counts, flags and activity combine into one state. In raid5_failed.txt 3 devices with
// 2 active give missing 3 - 2 = 1 and "degraded"; in raid5_recovery.txt the same counts give
// "recovering", as a running action takes precedence. write_mostly.txt is degraded with 3 of 3
// active, since one (F) member is enough. Arrays without a device count, such as raid0, keep 0 for
// both counts and stay "active".
TEST(ParseMdstat, RealWorldFiles) {
  // The raw strings need the ~ delimiter: a member such as sdc1(F) puts a closing parenthesis
  // right before a quote, which would end a raw string without a delimiter too early. Neighbouring
  // literals join into one string, so the line breaks in a row are not part of its JSON.
  const std::vector<FileCase> cases = {
      {"mirror_clean.txt",
       R"~([{"name":"md0","level":"raid1","state":"active","devices":2,"active":2,)~"
       R"~("members":["sdb1","sda1"]}])~"},
      {"raid5_failed.txt",
       R"~([{"name":"md1","level":"raid5","state":"degraded","devices":3,"active":2,"missing":1,)~"
       R"~("failed":1,"members":["sdc1(F)","sdb1","sda1"]}])~"},
      {"raid5_recovery.txt",
       R"~([{"name":"md1","level":"raid5","state":"recovering","devices":3,"active":2,)~"
       R"~("missing":1,"progress":8.5,"members":["sdd1","sdb1","sda1"]}])~"},
      {"mirror_rebuild_after_failure.txt",
       R"~([{"name":"md0","level":"raid1","state":"recovering","devices":2,"active":1,)~"
       R"~("missing":1,"failed":1,"progress":0.3,"members":["sdc1","sdb1(F)","sda1"]}])~"},
      {"resync_delayed.txt",
       R"~([{"name":"md1","level":"raid1","state":"resyncing","devices":2,"active":2,)~"
       R"~("progress":12.6,"members":["sdb2","sda2"]},)~"
       R"~({"name":"md0","level":"raid1","state":"queued","devices":2,"active":2,)~"
       R"~("members":["sdb1","sda1"]}])~"},
      {"pending_read_only.txt",
       R"~([{"name":"md127","level":"raid1","state":"queued","devices":2,"active":2,)~"
       R"~("members":["sdb","sda"]}])~"},
      {"raid6_check.txt",
       R"~([{"name":"md2","level":"raid6","state":"checking","devices":6,"active":6,)~"
       R"~("progress":23,"members":["sdf","sde","sdd","sdc","sdb","sda"]}])~"},
      {"raid5_reshape.txt",
       R"~([{"name":"md0","level":"raid5","state":"reshaping","devices":5,"active":5,)~"
       R"~("progress":1.4,"members":["sde1","sdd1","sdc1","sdb1","sda1"]}])~"},
      {"raid10_near.txt",
       R"~([{"name":"md10","level":"raid10","state":"active","devices":4,"active":4,)~"
       R"~("members":["sdd1","sdc1","sdb1","sda1"]}])~"},
      {"inactive_spares.txt",
       R"~([{"name":"md2","level":"","state":"inactive","devices":0,"active":0,)~"
       R"~("members":["sdd1(S)"]},)~"
       R"~({"name":"md126","level":"","state":"inactive","devices":0,"active":0,)~"
       R"~("members":["sdf(S)","sde(S)"]}])~"},
      {"raid0_linear.txt",
       R"~([{"name":"md0","level":"raid0","state":"active","devices":0,"active":0,)~"
       R"~("members":["sdc1","sdb1"]},)~"
       R"~({"name":"md1","level":"linear","state":"active","devices":0,"active":0,)~"
       R"~("members":["sde1","sdd1"]}])~"},
      {"write_mostly.txt",
       R"~([{"name":"md3","level":"raid1","state":"degraded","devices":3,"active":3,"failed":1,)~"
       R"~("members":["sdc1(W)","sdb1(W)(F)","sda1"]}])~"},
      {"no_arrays.txt", "[]"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = mdstatFixture(c.file);
    // A missing fixture would read as empty text and parse to no arrays, and the no_arrays.txt row
    // would then pass without testing anything. ASSERT leaves the whole test, so the rows after it
    // are not run.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(encode(parseMdstat(text)), c.want);
  }
}

struct TextCase {
  const char* name;
  const char* text;
  const char* want;
};

// Pins single parsing rules with short texts. In the member shapes row sdb1[1]junk(F) is listed as
// plain sdb1 yet counts as failed; with sda1(F) that makes failed 2 and the array degraded,
// although no device count was read. A flag right after the slot, as in sdc1[2](S), stays in the
// listed name, and [0] with no name before it is kept whole.
TEST(ParseMdstat, LineRules) {
  // A bracket needs a slash to count: in [3/2] [2/2] [/] [] the last such one is [/], which reads
  // as 0 and 0 and leaves nothing missing. Each side is read by itself, so [x/2] gives devices 0
  // and active 2, and no negative missing is written. 4294967296 does not fit the 32-bit field and
  // reads as 0, not as the largest value, which makes 3 - 0 = 3 missing.
  const std::vector<TextCase> cases = {
      {"parenthesised words before the level are skipped",
       "md3 : active (auto-read-only) raid1 sde1[0] sdf1[1]\n",
       R"~([{"name":"md3","level":"raid1","state":"active","devices":0,"active":0,)~"
       R"~("members":["sde1","sdf1"]}])~"},
      {"several parenthesised words and multipath",
       "md5 : active (read-only) (auto-read-only) multipath sdb[1] sda[0]\n      [2/2] [UU]\n",
       R"~([{"name":"md5","level":"multipath","state":"active","devices":2,"active":2,)~"
       R"~("members":["sdb","sda"]}])~"},
      {"a third word other than active or inactive hides the level", "md4 : clean raid1 sda1[0]\n",
       R"~([{"name":"md4","level":"","state":"","devices":0,"active":0,)~"
       R"~("members":["clean","raid1","sda1"]}])~"},
      {"member shapes", "md6 : active raid1 [0] sda1(F) sdb1[1]junk(F) sdc1[2](S) sdd\n",
       R"~([{"name":"md6","level":"raid1","state":"degraded","devices":0,"active":0,"failed":2,)~"
       R"~("members":["[0]","sda1(F)","sdb1","sdc1(S)","sdd"]}])~"},
      {"lines before the first array are ignored",
       "Personalities : [raid1]\njunk [4/3] recovery = 5%\nresync=PENDING\n"
       "md0 : active raid1 sda[0]\n",
       R"~([{"name":"md0","level":"raid1","state":"active","devices":0,"active":0,)~"
       R"~("members":["sda"]}])~"},
      {"not array lines",
       "md0 :\nmd1: active raid1 sda[0]\nxmd2 : active raid1 sda[0]\nmd3 = active\n", "[]"},
      {"status lines update the last array only",
       "md0 : active raid1 sdb[1] sda[0]\n      [2/2] [UU]\nmd1 : active raid1 sdd[1] sdc[0]\n"
       "      [2/1] [U_]\nunused devices: <none>\n",
       R"~([{"name":"md0","level":"raid1","state":"active","devices":2,"active":2,)~"
       R"~("members":["sdb","sda"]},)~"
       R"~({"name":"md1","level":"raid1","state":"degraded","devices":2,"active":1,"missing":1,)~"
       R"~("members":["sdd","sdc"]}])~"},
      {"counts that do not parse read as 0", "md0 : active raid1 sda[0]\n      [x/2] [U]\n",
       R"~([{"name":"md0","level":"raid1","state":"active","devices":0,"active":2,)~"
       R"~("members":["sda"]}])~"},
      {"counts beyond 64 bits, beyond the field, negative",
       "md0 : active raid1 sda[0]\n      [99999999999999999999/1]\n"
       "md1 : active raid1 sda[0]\n      [3/4294967296]\n"
       "md2 : active raid1 sda[0]\n      [-1/2]\n",
       R"~([{"name":"md0","level":"raid1","state":"active","devices":0,"active":1,)~"
       R"~("members":["sda"]},)~"
       R"~({"name":"md1","level":"raid1","state":"degraded","devices":3,"active":0,"missing":3,)~"
       R"~("members":["sda"]},)~"
       R"~({"name":"md2","level":"raid1","state":"active","devices":0,"active":2,)~"
       R"~("members":["sda"]}])~"},
      {"the last count on a line wins, missing follows it",
       "md0 : active raid1 sda[0]\n      [3/2] [2/2] [/] []\n",
       R"~([{"name":"md0","level":"raid1","state":"active","devices":0,"active":0,)~"
       R"~("members":["sda"]}])~"},
      {"a recount without a missing member clears it",
       "md0 : active raid1 sda[0]\n      [3/2]\n      [2/2]\n",
       R"~([{"name":"md0","level":"raid1","state":"active","devices":2,"active":2,)~"
       R"~("members":["sda"]}])~"},
      {"progress that does not parse keeps the state word",
       "md0 : active raid1 sda[0]\n      [2/1] recovery = abc%\n",
       R"~([{"name":"md0","level":"raid1","state":"recovering","devices":2,"active":1,)~"
       R"~("missing":1,"members":["sda"]}])~"},
      {"progress that is not a finite number",
       "md0 : active raid1 sda[0]\n      resync = nan%\nmd1 : active raid1 sdb[0]\n"
       "      check = inf\n",
       R"~([{"name":"md0","level":"raid1","state":"resyncing","devices":0,"active":0,)~"
       R"~("members":["sda"]},)~"
       R"~({"name":"md1","level":"raid1","state":"checking","devices":0,"active":0,)~"
       R"~("members":["sdb"]}])~"},
      {"a progress word needs = and a value after it",
       "md0 : active raid1 sda[0]\n      [2/1] recovery =\n      resync: 5%\n"
       "      check=5% reshape - 3%\n",
       R"~([{"name":"md0","level":"raid1","state":"degraded","devices":2,"active":1,)~"
       R"~("missing":1,"members":["sda"]}])~"},
      {"whole percent without a sign, written without a fraction",
       "md0 : active raid1 sda[0]\n      resync = 100 (1/1)\n",
       R"~([{"name":"md0","level":"raid1","state":"resyncing","devices":0,"active":0,)~"
       R"~("progress":100,"members":["sda"]}])~"},
      {"pending recovery queues an active array, nothing else",
       "md0 : active raid1 sda[0]\n      recovery=PENDING\n"
       "md1 : inactive sdb[0](S)\n      resync=PENDING\n"
       "md2 : active raid1 sdc[0]\n      [2/1] [U_]\n      resync=DELAYED\n",
       R"~([{"name":"md0","level":"raid1","state":"queued","devices":0,"active":0,)~"
       R"~("members":["sda"]},)~"
       R"~({"name":"md1","level":"","state":"inactive","devices":0,"active":0,)~"
       R"~("members":["sdb(S)"]},)~"
       R"~({"name":"md2","level":"raid1","state":"queued","devices":2,"active":1,"missing":1,)~"
       R"~("members":["sdc"]}])~"},
      {"only an active array becomes degraded",
       "md0 : inactive sda[0](F)\n      [2/1]\nmd1 : sdb[0](F)\n",
       R"~([{"name":"md0","level":"","state":"inactive","devices":2,"active":1,"missing":1,)~"
       R"~("failed":1,"members":["sda(F)"]},)~"
       R"~({"name":"md1","level":"","state":"","devices":0,"active":0,"failed":1,)~"
       R"~("members":["sdb(F)"]}])~"},
      {"carriage returns and tabs are white space",
       "md0\t:\tactive raid1 sda[0]\r\n\t[1/1] [U]\r\n",
       R"~([{"name":"md0","level":"raid1","state":"active","devices":1,"active":1,)~"
       R"~("members":["sda"]}])~"},
      {"empty text", "", "[]"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(parseMdstat(c.text)), c.want);
  }
}

// Looks at the struct itself, where values that the JSON omits can still be seen: Failed is 0
// here, while the row for this fixture has no such key.
TEST(ParseMdstat, FieldsOfOneArray) {
  const std::vector<Array> arrays = parseMdstat(mdstatFixture("raid5_recovery.txt"));
  // Has to stop the test on a wrong size, because arrays[0] on an empty vector is undefined
  // behaviour.
  ASSERT_EQ(arrays.size(), 1u);
  const Array& a = arrays[0];
  EXPECT_EQ(a.Name, "md1");
  EXPECT_EQ(a.Level, "raid5");
  EXPECT_EQ(a.State, "recovering");
  EXPECT_EQ(a.Devices, 3);
  EXPECT_EQ(a.Active, 2);
  EXPECT_EQ(a.Missing, 1);
  EXPECT_EQ(a.Failed, 0);
  EXPECT_DOUBLE_EQ(a.Progress, 8.5);
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  // Members keep the order of the array's line and are not sorted.
  EXPECT_EQ(a.Members, (std::vector<std::string>{"sdd1", "sdb1", "sda1"}));
}

// The fixture tree is the host's root, so this also checks the path that raid() looks up below it.
TEST(Raid, ReadsTheHostsMdstat) {
  const HostFs host(std::string(QV_TESTDATA) + "/hosts/mdstat-mirror");
  EXPECT_EQ(encode(raid(host)),
            R"~([{"name":"md0","level":"raid1","state":"active","devices":2,"active":2,)~"
            R"~("members":["sdb1","sda1"]}])~");
}

// Having no arrays must come back as an empty vector, not as an exception or a placeholder entry.
TEST(Raid, NoMdstatMeansNoArrays) {
  const HostFs host(std::string(QV_TESTDATA) + "/hosts/mounts-bind");
  EXPECT_TRUE(raid(host).empty());
}

}  // namespace
}  // namespace qv::metrics
