/*
 * Runs the disk code against a recorded sysfs tree and a fake smartctl, and feeds applySmartAnswer
 * and decodeDisks with literal JSON. Most comparisons are made on the encoded record, so a field
 * that was set by mistake shows up as an extra member. Tests that run or look for smartctl use the
 * SearchPath fixture, because the program is found through the process-wide PATH, which has to be
 * restored afterwards. The hanging-process test also looks into /proc and therefore needs Linux.
 */
#include "hostinfo/disks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "base/text.h"
#include "hostinfo/internal.h"

namespace qv::hostinfo {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const std::string kTestdata = QV_TESTDATA;
// Built from kTestdata, which must stay defined above it: variables of one source file are
// initialised in the order of their definitions.
const HostFs kMixed(kTestdata + "/hosts/disks-mixed");

// Copies of the notes in disks.cpp, whose constants are local to that file; rewording a note there
// means changing it here and in the JSON literals below.
constexpr std::string_view kNotInstalled = "smartmontools is not installed";
constexpr std::string_view kSaidNothing = "smartctl said nothing";
constexpr std::string_view kUnreadable = "smartctl's answer could not be read";

// The writer appends to `out`, so the string has to outlive it.
std::string json1(const Disk& d) {
  std::string out;
  json::Writer w(out);
  writeDisk(w, d);
  return out;
}

// PATH set for one test and restored afterwards; a private empty directory for the cases
// that need smartctl to be missing.
class SearchPath : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("PATH");
    // Remembered separately because an unset PATH and an empty one are different states to
    // restore.
    hadPath_ = old != nullptr;
    if (old != nullptr) oldPath_ = old;
    // The process id keeps test programs running at the same time out of each other's directory.
    empty_ = fs::temp_directory_path() / ("disks_test." + std::to_string(::getpid()));
    fs::create_directories(empty_);
  }
  void TearDown() override {
    if (hadPath_) {
      ::setenv("PATH", oldPath_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    fs::remove_all(empty_);
  }
  // The fake smartctl first, then what its script needs.
  void useFakeSmartctl() { ::setenv("PATH", (kTestdata + "/bin:/usr/bin:/bin").c_str(), 1); }
  // The empty directory is the whole PATH, so a smartctl installed on the machine cannot be found
  // either.
  void useNoSmartctl() { ::setenv("PATH", empty_.c_str(), 1); }

  fs::path empty_;
  std::string oldPath_;
  bool hadPath_ = false;
};

TEST(Disks, ListsPhysicalDisksFromSysfs) {
  // With SMART reading off no program is looked up, so this test needs no control over PATH.
  const std::vector<Disk> got = disks(kMixed, false);
  // Skipped: loop0, ram0, zram0, dm-0, md0, md127, sr0 (virtual or optical); sdb (size 0),
  // sdc (no size), sdd (garbage size), sdf (size beyond 64 bits of bytes), sdg (negative).
  const std::vector<std::string> want = {
      R"({"name":"mmcblk0","model":"SC64G","bytes":31914983424})",
      R"({"name":"nvme0n1","model":"Samsung SSD 980 PRO 1TB","bytes":512110190592,"temp":38})",
      R"({"name":"sda","model":"ST1000DM003-1CH1","bytes":1048576,"rotating":true})",
      R"({"name":"sde","bytes":2097152,"rotating":true,"temp":41})",
      R"({"name":"vdb","bytes":4096,"temp":35})",
  };
  // Stops on a count mismatch, since the loop below indexes both lists. The expected records are
  // in name order, as disks sorts them.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(json1(got[i]), want[i]);
}

TEST(DiskTemp, PatternsInOrder) {
  struct Case {
    std::string name;
    int32_t want;
  };
  // The vdb row shows that unusable files are passed over: 0 is not positive, the garbage does not
  // parse, and 35500 / 1000 gives 35. A missing sensor and a missing device both end as 0.
  const std::vector<Case> cases = {
      {"nvme0n1", 38},  // device/hwmon*/temp1_input, 38850 truncated
      {"vdb", 35},      // device/hwmon/hwmon*: hwmon1 reads 0, hwmon10 garbage, hwmon2 35500
      {"sde", 41},      // device/device/hwmon/hwmon*
      {"sda", 0},       // no sensor
      {"nosuch", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diskTemp(kMixed, c.name), c.want);
  }
}

// Covers the whole path from sysfs through the started program to the finished record. Disks for
// which the fake prints nothing stay in the list with their sysfs data and a note.
TEST_F(SearchPath, SmartHealthFromTheFakeSmartctl) {
  useFakeSmartctl();
  const std::vector<Disk> got = disks(kMixed, true);
  const std::vector<std::string> want = {
      R"({"name":"mmcblk0","model":"SC64G","bytes":31914983424,"note":"smartctl said nothing"})",
      // NVMe: sysfs model kept, wear 0 left out, one data unit is 512000 bytes.
      R"({"name":"nvme0n1","model":"Samsung SSD 980 PRO 1TB","serial":"S5GXNF0R123456A",)"
      R"("bytes":512110190592,"temp":38,"health":"passed","hours":1234,"written":512000,)"
      R"("reserve":100,"errors":3})",
      // ATA: failing, the later attribute 5 wins, temperature from the lowest byte of 194.
      R"({"name":"sda","model":"ST1000DM003-1CH1","serial":"Z1D5ABCD","bytes":1048576,)"
      R"("rotating":true,"temp":36,"health":"failing","hours":23911,"reallocs":8,"pending":16})",
      // ATA: model from smartctl, hours from attribute 9, the hwmon 41 °C kept over 194.
      R"({"name":"sde","model":"WDC WD40EFRX-68N32N0","serial":"WD-WCC7K1234567",)"
      R"("bytes":2097152,"rotating":true,"temp":41,"health":"passed","hours":20000})",
      R"({"name":"vdb","bytes":4096,"temp":35,"note":"smartctl said nothing"})",
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(json1(got[i]), want[i]);
}

TEST_F(SearchPath, NoSmartctlInstalled) {
  useNoSmartctl();
  const std::vector<Disk> got = disks(kMixed, true);
  // Without this an empty listing would pass the loop below unchecked.
  ASSERT_FALSE(got.empty());
  for (const Disk& d : got) {
    SCOPED_TRACE(d.Name);
    EXPECT_EQ(d.Note, kNotInstalled);
    // Empty rather than "unknown", because no answer was ever decoded.
    EXPECT_EQ(d.Health, "");
  }
}

// Each device name selects one behaviour of the fake. Whatever goes wrong, the record must hold a
// note but neither a health verdict nor a serial number.
TEST_F(SearchPath, SmartctlAnswersThatCannotBeUsed) {
  useFakeSmartctl();
  struct Case {
    std::string device;
    std::string_view note;
  };
  const std::vector<Case> cases = {
      {"silent", kSaidNothing},    // prints nothing (and exits 4)
      {"garbage", kUnreadable},    // an error message instead of JSON
      {"partial", kUnreadable},    // a document cut short
      {"wrongtype", kUnreadable},  // "passed" is not a boolean
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    Disk d;
    d.Name = c.device;
    readSMART(d, {Context(), milliseconds(5000)});
    EXPECT_EQ(d.Note, c.note);
    EXPECT_EQ(d.Health, "");
    EXPECT_EQ(d.Serial, "");
  }
}

// The live members of a process group, zombies aside.
std::vector<int> liveMembers(int pgid) {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::optional<int64_t> pid = text::parseInt(entry.path().filename().string());
    // Entries such as "self" or "meminfo" are not numbers and so not processes.
    if (!pid) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field of stat is the command name in parentheses, which may itself hold spaces or
    // parentheses. Splitting after the last ')' leaves the state at index 0, the parent at 1 and
    // the process group at 2.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const std::vector<std::string_view> f = text::fields(std::string_view(stat).substr(close + 1));
    if (f.size() < 3 || f[0] == "Z" || f[0] == "X") continue;
    if (text::intOr0(f[2]) == pgid) pids.push_back(static_cast<int>(*pid));
  }
  return pids;
}

// Checks both halves of the time limit: the call returns near it, and nothing the script started
// is left running.
TEST_F(SearchPath, HangingSmartctlIsStoppedAtTheLimit) {
  useFakeSmartctl();
  // Handed to the fake through the environment; the number it leaves there is read below as a
  // process group id.
  const fs::path pidFile = empty_ / "smartctl.pid";
  ::setenv("QV_SMARTCTL_PIDFILE", pidFile.c_str(), 1);
  Disk d;
  d.Name = "hang0";
  const auto start = Clock::now();
  readSMART(d, {Context(), milliseconds(1000)});
  const auto took = Clock::now() - start;
  ::unsetenv("QV_SMARTCTL_PIDFILE");
  // The lower bound shows that the call did wait, with 100 ms of slack. The upper one is generous
  // so that a loaded machine does not fail the test, yet still catches a limit that is not
  // applied.
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(d.Note, kUnreadable);  // what it printed before the limit is no document

  std::ifstream in(pidFile);
  int pgid = 0;
  in >> pgid;
  // A missing or empty file leaves 0, which would make the search for leftovers meaningless.
  ASSERT_GT(pgid, 0);
  std::vector<int> left = liveMembers(pgid);
  // Killed processes can take a moment to disappear, so the group is polled every 20 ms for up to
  // two seconds. The deadline is computed once, and the loop is skipped when the first look finds
  // nobody.
  for (auto until = Clock::now() + std::chrono::seconds(2); !left.empty() && Clock::now() < until;
       left = liveMembers(pgid)) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(left, std::vector<int>{});
}

TEST_F(SearchPath, StoppedContextEndsTheListingEarly) {
  useFakeSmartctl();
  std::stop_source stop;
  // Requested before the call, so the run meets a context that is already stopped.
  stop.request_stop();
  Disk d;
  d.Name = "sda";
  readSMART(d, {Context().withStop(stop.get_token()), milliseconds(5000)});
  EXPECT_EQ(d.Note, kSaidNothing);  // never started: no output
}

TEST(SmartAnswer, Mapping) {
  struct Case {
    std::string name;
    std::string answer;
    std::string want;  // the disk record after the answer, starting from {"name":"x"}
  };
  // Worked values: 3 data units times 512000 are 1536000 bytes. The raw value 4132 is 16 * 256 +
  // 36, so its lowest byte gives 36 °C, and the later 77 is ignored because a temperature is then
  // set. The second entry for 197 resets the pending count to 0, which drops the member from the
  // JSON.
  const std::vector<Case> cases = {
      {"empty object", "{}", R"({"name":"x","health":"unknown"})"},
      {"nulls are absent members",
       R"({"smart_status":null,"serial_number":null,"power_on_time":{"hours":null}})",
       R"({"name":"x","health":"unknown"})"},
      {"status object without passed", R"({"smart_status":{"nvme":{"value":0}}})",
       R"({"name":"x","health":"unknown"})"},
      {"passed", R"({"smart_status":{"passed":true},"serial_number":"S1","model_name":"M1"})",
       R"({"name":"x","model":"M1","serial":"S1","health":"passed"})"},
      {"failing", R"({"smart_status":{"passed":false}})", R"({"name":"x","health":"failing"})"},
      {"nvme fields",
       R"({"nvme_smart_health_information_log":{"percentage_used":7,"available_spare":98,)"
       R"("media_errors":2,"data_units_written":3}})",
       R"({"name":"x","health":"unknown","written":1536000,"wear":7,"reserve":98,"errors":2})"},
      {"bytes written saturate",
       R"({"nvme_smart_health_information_log":{"data_units_written":9223372036854775807}})",
       R"({"name":"x","health":"unknown","written":9223372036854775807})"},
      {"negative data units ignored",
       R"({"nvme_smart_health_information_log":{"data_units_written":-5}})",
       R"({"name":"x","health":"unknown"})"},
      {"power-on hours beat attribute 9",
       R"({"power_on_time":{"hours":5},"ata_smart_attributes":{"table":[)"
       R"({"id":9,"raw":{"value":99}}]}})",
       R"({"name":"x","health":"unknown","hours":5})"},
      {"attributes: later 5 and 197 replace, 194 lowest byte, others ignored",
       R"({"ata_smart_attributes":{"table":[{"id":5,"raw":{"value":1}},)"
       R"({"id":197,"raw":{"value":2}},{"id":194,"raw":{"value":4132}},)"
       R"({"id":5,"raw":{"value":3}},{"id":197,"raw":{"value":0}},{"id":10,"raw":{"value":9}},)"
       R"(null,{"id":194,"raw":{"value":77}}]}})",
       R"({"name":"x","temp":36,"health":"unknown","reallocs":3})"},
      {"attribute without raw", R"({"ata_smart_attributes":{"table":[{"id":5,"name":"R"}]}})",
       R"({"name":"x","health":"unknown"})"},
      {"invalid UTF-8 in a string is replaced", "{\"serial_number\":\"AB\xff\"}",
       "{\"name\":\"x\",\"serial\":\"AB\xEF\xBF\xBD\",\"health\":\"unknown\"}"},
      {"other members of any shape ignored",
       R"({"nvme_total_capacity":340282366920938463463374607431768211455,"smartctl":[1,2]})",
       R"({"name":"x","health":"unknown"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, as applySmartAnswer merges into what is already there.
    Disk d;
    d.Name = "x";
    applySmartAnswer(d, c.answer);
    EXPECT_EQ(json1(d), c.want);
  }
}

// The counterpart to the mapping cases: model and temperature are already set here, so the
// answer's model and its 36 °C must not replace them.
TEST(SmartAnswer, KeepsWhatSysfsGave) {
  Disk d;
  d.Name = "sda";
  d.Model = "From sysfs";
  d.TempC = 41;
  applySmartAnswer(d, R"({"model_name":"From smartctl","ata_smart_attributes":{"table":[)"
                      R"({"id":194,"raw":{"value":4132}}]}})");
  EXPECT_EQ(d.Model, "From sysfs");
  EXPECT_EQ(d.TempC, 41);
}

TEST(SmartAnswer, Unreadable) {
  // Whitespace counts as an unreadable answer, not a silent one, since only zero bytes of output
  // are treated as silence. The last entry gives its length because the string begins with a NUL
  // byte, where a plain literal would end.
  const std::vector<std::string> answers = {
      " ",
      "\n",
      "not json",
      R"({"smart_status": {"passed": tru)",
      R"({"serial_number":"S"} trailing)",
      "[]",
      "null",
      "42",
      R"({"serial_number":12})",
      R"({"model_name":["M"]})",
      R"({"smart_status":true})",
      R"({"smart_status":{"passed":"yes"}})",
      R"({"smart_status":{"passed":1}})",
      R"({"power_on_time":7})",
      R"({"power_on_time":{"hours":1.5}})",
      R"({"power_on_time":{"hours":"12"}})",
      R"({"power_on_time":{"hours":18446744073709551615}})",
      R"({"nvme_smart_health_information_log":{"data_units_written":1e3}})",
      R"({"nvme_smart_health_information_log":{"media_errors":true}})",
      R"({"ata_smart_attributes":[]})",
      R"({"ata_smart_attributes":{"table":{}}})",
      R"({"ata_smart_attributes":{"table":[5]}})",
      R"({"ata_smart_attributes":{"table":[{"id":"5"}]}})",
      R"({"ata_smart_attributes":{"table":[{"id":5,"name":5}]}})",
      R"({"ata_smart_attributes":{"table":[{"id":5,"raw":3}]}})",
      R"({"ata_smart_attributes":{"table":[{"id":5,"raw":{"value":"3"}}]}})",
      // A good start does not count when a later member is wrong.
      R"({"serial_number":"S","smart_status":{"passed":true},"power_on_time":{"hours":"1"}})",
      std::string("\x00\x01\x02", 3),
  };
  for (const std::string& a : answers) {
    SCOPED_TRACE(a);
    Disk d;
    d.Name = "x";
    applySmartAnswer(d, a);
    // Comparing the whole record proves that nothing from the good part of an answer leaked in
    // before it was rejected.
    EXPECT_EQ(json1(d), R"({"name":"x","note":"smartctl's answer could not be read"})");
  }
  // The empty answer is kept out of the table because it leads to a different note.
  Disk silent;
  silent.Name = "x";
  applySmartAnswer(silent, "");
  EXPECT_EQ(json1(silent), R"({"name":"x","note":"smartctl said nothing"})");
}

TEST(DiskRecords, EncodeOmitsEmptyFieldsInOrder) {
  // The numbers are all different, so two members swapped in writeDisk would be noticed.
  Disk full;
  full.Name = "nvme0n1";
  full.Model = "M \"quoted\"";
  full.Serial = "S";
  full.Bytes = 1;
  full.Rotating = true;
  full.TempC = 2;
  full.Health = "passed";
  full.Hours = 3;
  full.Written = 4;
  full.Wear = 5;
  full.Reserve = 6;
  full.Errors = 7;
  full.Reallocs = 8;
  full.Pending = 9;
  full.Note = "n";
  Disk bare;  // even an empty name is written
  EXPECT_EQ(encodeDisks({full, bare}),
            R"([{"name":"nvme0n1","model":"M \"quoted\"","serial":"S","bytes":1,"rotating":true,)"
            R"("temp":2,"health":"passed","hours":3,"written":4,"wear":5,"reserve":6,)"
            R"("errors":7,"reallocs":8,"pending":9,"note":"n"},{"name":""}])");
  EXPECT_EQ(encodeDisks({}), "[]");
}

TEST(DiskRecords, RoundTrip) {
  const std::vector<Disk> listed = disks(kMixed, false);
  std::vector<Disk> withSmart = listed;
  // Index 1 is nvme0n1, the second name in the sorted listing; the recorded tree must keep at
  // least two usable disks.
  withSmart[1].Health = "failing";
  withSmart[1].Hours = std::numeric_limits<int64_t>::max();
  // The smallest int64_t is not zero, so it is written out, and reading it back takes the signed
  // branch of readInt at its lower bound.
  withSmart[1].Written = std::numeric_limits<int64_t>::min();
  withSmart[1].Note = "smartctl's answer could not be read";
  // Covers plain sysfs records, records with SMART data and the empty list.
  for (const auto& list : {listed, withSmart, std::vector<Disk>{}}) {
    const std::string text = encodeDisks(list);
    SCOPED_TRACE(text);
    Result<std::vector<Disk>> back = decodeDisks(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // Disk has no comparison operator, so equality is judged by encoding again.
    EXPECT_EQ(encodeDisks(*back), text);
  }
}

TEST(DiskRecords, Decode) {
  struct Case {
    std::string text;
    bool ok;
    std::string reencoded;  // when ok
  };
  // Accepted input includes unknown members, nulls and a record without a name. Rejected are a
  // list that is itself null, a null element, and numbers just out of range, as 2147483648, one
  // above the int32_t maximum for "temp". The stray 0xff byte that a smartctl answer would survive
  // is an error here.
  const std::vector<Case> cases = {
      {"[]", true, "[]"},
      {" [ {\"name\":\"sda\",\"future\":{\"x\":1}} ] ", true, R"([{"name":"sda"}])"},
      {R"([{"name":"sda","model":null,"temp":null}])", true, R"([{"name":"sda"}])"},
      {R"([{}])", true, R"([{"name":""}])"},
      {"", false, ""},
      {"null", false, ""},
      {"{}", false, ""},
      {R"({"name":"sda"})", false, ""},
      {"[1]", false, ""},
      {"[null]", false, ""},
      {R"([{"name":5}])", false, ""},
      {R"([{"name":"sda","bytes":1.5}])", false, ""},
      {R"([{"name":"sda","bytes":"1"}])", false, ""},
      {R"([{"name":"sda","bytes":18446744073709551615}])", false, ""},
      {R"([{"name":"sda","temp":2147483648}])", false, ""},
      {R"([{"name":"sda","rotating":1}])", false, ""},
      {R"([{"name":"sda"}] [])", false, ""},
      {"[{\"name\":\"sd\xff\"}]", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::vector<Disk>> got = decodeDisks(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    // A rejected text has no list to encode, so only accepted ones are compared.
    if (c.ok) {
      EXPECT_EQ(encodeDisks(*got), c.reencoded);
    }
  }
}

}  // namespace
}  // namespace qv::hostinfo
