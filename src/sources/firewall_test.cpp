#include "sources/firewall.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/hostfs.h"
#include "testing/temp_dir.h"

namespace qv::sources {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using test::TempDir;

std::string slurp(const std::string& path) { return HostFs().readFile(path); }

// The set a sample takes from the file, as a value.
std::optional<FirewallCounters> sampled(FirewallFile& file, timefmt::SysTime now) {
  std::shared_ptr<const FirewallCounters> got = file.firewall(now);
  if (!got) return std::nullopt;
  return *got;
}

TEST(FirewallFile, LiesBesideTheStateDatabase) {
  struct Case {
    std::string state;
    std::string want;
  } cases[] = {
      {"/var/lib/quorvane/agent.db", "/var/lib/quorvane/firewall.json"},
      {"/srv/agent/state.db", "/srv/agent/firewall.json"},
      {"/tmp/x/state.sqlite", "/tmp/x/firewall.json"},
      {"agent.db", "firewall.json"},
      {"", "firewall.json"},
      {"/agent.db", "/firewall.json"},
      {"data/agent.db", "data/firewall.json"},
      {"./data//agent.db", "data/firewall.json"},
      {"a/../b/agent.db", "b/firewall.json"},
      {"../agent.db", "../firewall.json"},
      {"/var/lib/quorvane/", "/var/lib/quorvane/firewall.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(firewallFile(c.state), c.want);
  }
}

TEST(FirewallCountersFile, Decodes) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<FirewallCounters> want;
  } cases[] = {
      {"counters", R"({"filter/drops":7,"nat/x":0})",
       FirewallCounters{{"filter/drops", 7}, {"nat/x", 0}}},
      {"white space", " { \"a/b\" : 1 }\n", FirewallCounters{{"a/b", 1}}},
      {"the full 64 bits", R"({"a/b":9223372036854775807,"c/d":-1})",
       FirewallCounters{{"a/b", INT64_MAX}, {"c/d", -1}}},
      {"a repeated key: the last counts", R"({"a/b":1,"a/b":2})", FirewallCounters{{"a/b", 2}}},
      {"escaped key", R"({"f\u00fcr/x":3})", FirewallCounters{{"für/x", 3}}},
      {"empty object", "{}", FirewallCounters{}},
      {"empty file", "", std::nullopt},
      {"truncated", R"({"filter/drops":7,"nat/x)", std::nullopt},
      {"cut after a number", R"({"filter/drops":7)", std::nullopt},
      {"not an object", R"([["filter/drops",7]])", std::nullopt},
      {"null", "null", std::nullopt},
      {"an object of strings", R"({"filter/drops":"7"})", std::nullopt},
      {"a fraction", R"({"filter/drops":7.5})", std::nullopt},
      {"beyond 64 bits", R"({"filter/drops":9223372036854775808})", std::nullopt},
      {"nested", R"({"filter":{"drops":7}})", std::nullopt},
      {"two documents", R"({"a/b":1}{"a/b":2})", std::nullopt},
      {"invalid UTF-8 in a key", "{\"a\xff\":1}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeFirewallCounters(c.text), c.want);
  }
}

class FirewallFileTest : public ::testing::Test {
 protected:
  // Writes the counters file and sets its modification time.
  void put(const std::string& text, timefmt::SysTime modified) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    setModified(modified);
  }
  void setModified(timefmt::SysTime modified) const {
    const auto ns = modified.time_since_epoch().count();
    const timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                               {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }

  TempDir dir_;
  std::string path_ = dir_.file("firewall.json");
  FirewallFile file_{path_};
  // A fixed modification time; the sample times are set against it.
  const timefmt::SysTime written_ = timefmt::SysTime(seconds(1'773'480'000));
};

TEST_F(FirewallFileTest, UsedOnlyWhileFresh) {
  put(R"({"filter/drops":7})", written_);
  struct Case {
    std::string name;
    timefmt::SysTime now;
    bool used;
  } cases[] = {
      {"at once", written_, true},
      {"59 s later", written_ + seconds(59), true},
      {"60 s later", written_ + seconds(60), true},
      {"60 s and a nanosecond later", written_ + seconds(60) + std::chrono::nanoseconds(1), false},
      {"61 s later", written_ + seconds(61), false},
      {"a day later", written_ + seconds(86400), false},
      {"modified in the future", written_ - seconds(3600), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = sampled(file_, c.now);
    if (c.used) {
      EXPECT_EQ(got, FirewallCounters({{"filter/drops", 7}}));
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

TEST_F(FirewallFileTest, AnythingButAFreshObjectOfIntegersGivesNothing) {
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"empty object", "{}"},         {"truncated", R"({"filter/drops":7,"nat)"},
      {"not an object", "[7]"},       {"an object of strings", R"({"filter/drops":"seven"})"},
      {"garbage", "\x00\x01garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text, written_);
    EXPECT_EQ(file_.firewall(written_ + seconds(1)), nullptr);
  }
  EXPECT_EQ(FirewallFile("").firewall(written_), nullptr);
  fs::remove(path_);
  EXPECT_EQ(file_.firewall(written_), nullptr);
  fs::create_directory(path_);
  EXPECT_EQ(file_.firewall(timefmt::SysTime(std::chrono::system_clock::now())), nullptr);
}

TEST_F(FirewallFileTest, AFileOverItsLimitIsNotRead) {
  // A valid document of many counters, just over the limit, and one just under it.
  auto document = [](size_t atLeast) {
    std::string text = "{";
    for (int i = 0; text.size() < atLeast; ++i) {
      if (i > 0) text += ",";
      text += "\"t/c" + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
  };
  const std::string over = document(kFirewallMaxFileBytes);
  ASSERT_GT(over.size(), kFirewallMaxFileBytes);
  put(over, written_);
  EXPECT_EQ(file_.firewall(written_), nullptr);

  const std::string under = document(kFirewallMaxFileBytes - 100);
  ASSERT_LE(under.size(), kFirewallMaxFileBytes);
  put(under, written_);
  const auto got = file_.firewall(written_);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->at("t/c0"), 0);
  EXPECT_GT(got->size(), 30000u);
}

// A reader racing the writer sees the old counters or the new ones, never a mixture or a
// part of a file: whether the file is moved into place or rewritten where it lies.
TEST_F(FirewallFileTest, AFileReplacedWhileReadIsWholeOrNothing) {
  FirewallCounters a, b;
  for (int i = 0; i < 2000; ++i) {
    a["filter/a" + std::to_string(i)] = i;
    b["filter/b" + std::to_string(i)] = 2 * i;
  }
  ASSERT_TRUE(writeFirewall(path_, a));
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "rewritten in place" : "moved into place");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      std::string encoded[2];
      for (int k = 0; k < 2; ++k) {
        json::Writer w(encoded[k]);
        writeFirewallCounters(w, k == 0 ? a : b);
      }
      for (int n = 0; !stop; ++n) {
        if (inPlace) {
          std::ofstream(path_, std::ios::binary | std::ios::trunc) << encoded[n % 2];
          // Rewritten without a pause, the file is whole only between two system calls of
          // the writer: a loaded machine may then never let the reader see it whole.
          std::this_thread::sleep_for(std::chrono::microseconds(300));
        } else {
          (void)writeFirewall(path_, n % 2 == 0 ? a : b);
        }
      }
    });
    int whole = 0;
    int nothing = 0;
    for (int i = 0; i < 300; ++i) {
      const auto got = sampled(file_, timefmt::SysTime(std::chrono::system_clock::now()));
      if (!got) {
        ++nothing;
        continue;
      }
      EXPECT_TRUE(*got == a || *got == b) << "a set of " << got->size() << " counters";
      ++whole;
    }
    stop = true;
    writer.join();
    EXPECT_GT(whole, 0);
    // Moved into place, a reader always finds a whole file.
    if (!inPlace) {
      EXPECT_EQ(nothing, 0);
    }
  }
}

// An unchanged file is decoded once; any new file is seen at the next sample, even one of
// the same size whose modification time falls on the same instant as the last one's.
TEST_F(FirewallFileTest, KeepsTheDecodedSetWhileTheFileIsTheSame) {
  const FirewallCounters a{{"filter/drops", 1}};
  const FirewallCounters b{{"filter/drops", 2}};  // the same size as a once encoded
  ASSERT_TRUE(writeFirewall(path_, a));
  setModified(written_);
  const auto first = file_.firewall(written_ + seconds(2));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, a);
  // The same file: the same decoded set, not a new one.
  EXPECT_EQ(file_.firewall(written_ + seconds(3)), first);
  EXPECT_EQ(file_.firewall(written_ + seconds(61)), nullptr);  // stale all the same

  // The command moves a new file into place, stamped with the very same time.
  ASSERT_TRUE(writeFirewall(path_, b));
  setModified(written_);
  EXPECT_EQ(sampled(file_, written_ + seconds(4)), b);

  // Rewritten where it lies, the same size and time, while the kept file was only just
  // written when it was read: read again.
  put(R"({"filter/drops":3})", written_);
  EXPECT_EQ(sampled(file_, written_ + std::chrono::milliseconds(500)),
            FirewallCounters({{"filter/drops", 3}}));
  put(R"({"filter/drops":4})", written_);
  EXPECT_EQ(sampled(file_, written_ + std::chrono::milliseconds(600)),
            FirewallCounters({{"filter/drops", 4}}));
}

// What status says of the counters file: how many counters and how old it was at the last
// sample, or why it gave none.
TEST_F(FirewallFileTest, StateSaysWhatTheLastSampleFound) {
  EXPECT_EQ(file_.state(), (SourceState{"firewall", false, "not looked at yet"}));
  std::string many = "{";
  for (int i = 0; i < 1042; ++i) many += (i > 0 ? ",\"t/c" : "\"t/c") + std::to_string(i) + "\":1";
  many += "}";
  struct Case {
    const char* name;
    std::function<void()> make;  // sets the file up; nothing: the file of the case before
    timefmt::SysTime now;
    SourceState want;
  };
  const auto text = [this](std::string t) { return [this, t] { put(t, written_); }; };
  const std::vector<Case> cases = {
      {"two counters",
       text(R"({"filter/a":1,"filter/b":2})"),
       written_ + seconds(12),
       {"firewall", true, "2 counters, 12 s old"}},
      {"the same file, kept, a second on",
       nullptr,
       written_ + seconds(13),
       {"firewall", true, "2 counters, 13 s old"}},
      {"one counter, just written",
       text(R"({"filter/a":1})"),
       written_,
       {"firewall", true, "1 counter, 0 s old"}},
      {"modified after the sample",
       text(R"({"filter/a":1})"),
       written_ - seconds(10),
       {"firewall", true, "1 counter, 0 s old"}},
      {"counts grouped",
       text(many),
       written_ + seconds(3),
       {"firewall", true, "1,042 counters, 3 s old"}},
      {"no counter", text("{}"), written_ + seconds(5), {"firewall", true, "0 counters, 5 s old"}},
      {"stale",
       text(R"({"filter/a":1})"),
       written_ + seconds(3600),
       {"firewall", false, "the counters file is 3,600 s old, used while at most 60 s old"}},
      {"not counters",
       text("[7]"),
       written_ + seconds(5),
       {"firewall", false, "the counters file does not hold one JSON object of counts"}},
      {"the same bad file, kept",
       nullptr,
       written_ + seconds(6),
       {"firewall", false, "the counters file does not hold one JSON object of counts"}},
      {"too long",
       text("{" + std::string(kFirewallMaxFileBytes, ' ') + "}"),
       written_ + seconds(5),
       {"firewall", false, "the counters file is longer than 1,048,576 bytes"}},
      {"missing", [] {}, written_, {"firewall", false, "no counters file at " + path_}},
      {"a directory",
       [this] { fs::create_directory(path_); },
       written_,
       {"firewall", false, path_ + " is not a regular file"}},
      {"a link to itself",
       [this] { fs::create_symlink(path_, path_); },
       written_,
       {"firewall", false, "cannot read " + path_ + ": too many levels of symbolic links"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.make) {
      fs::remove_all(path_);
      c.make();
    }
    // A sample gets counters exactly when the state counts some.
    EXPECT_EQ(file_.firewall(c.now) != nullptr, c.want.works && !c.want.seen.starts_with("0 "));
    EXPECT_EQ(file_.state(), c.want);
  }
  FirewallFile none("");
  none.firewall(written_);
  EXPECT_EQ(none.state(), (SourceState{"firewall", false, "no counters file"}));
}

TEST(WriteFirewall, WritesCompactSortedJsonWithMode0644) {
  TempDir dir;
  const std::string path = dir.file("firewall.json");
  const mode_t old = ::umask(077);
  const Status written =
      writeFirewall(path, {{"nat/b", 2}, {"filter/drops", 7}, {"Zed/x", 1}, {"filter/\"q\"", 0}});
  ::umask(old);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(slurp(path), R"({"Zed/x":1,"filter/\"q\"":0,"filter/drops":7,"nat/b":2})");
  EXPECT_EQ(test::modeOf(path), 0644u);
  EXPECT_FALSE(fs::exists(path + ".tmp." + std::to_string(::getpid())));
  EXPECT_EQ(
      decodeFirewallCounters(slurp(path)),
      FirewallCounters({{"nat/b", 2}, {"filter/drops", 7}, {"Zed/x", 1}, {"filter/\"q\"", 0}}));

  // Replacing keeps nothing of the old file.
  ASSERT_TRUE(writeFirewall(path, {{"a/b", 1}}));
  EXPECT_EQ(slurp(path), R"({"a/b":1})");
}

// Whoever could put something at the temporary name (a symbolic link, a hard link or a
// file of their own) never gets another file written through it, nor their own file
// moved into place.
TEST(WriteFirewall, TheTemporaryFileIsAlwaysANewOne) {
  struct Case {
    std::string name;
    std::function<void(const std::string& temporary, const std::string& victim)> plant;
  } cases[] = {
      {"a symbolic link to another file",
       [](const std::string& t, const std::string& v) { fs::create_symlink(v, t); }},
      {"a hard link to another file",
       [](const std::string& t, const std::string& v) { fs::create_hard_link(v, t); }},
      {"a dangling symbolic link",
       [](const std::string& t, const std::string& v) { fs::create_symlink(v + ".new", t); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("firewall.json");
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "precious";
    c.plant(temporary, victim);
    const Status s = writeFirewall(path, {{"a/b", 1}});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_FALSE(fs::exists(victim + ".new"));
    EXPECT_EQ(slurp(path), R"({"a/b":1})");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(fs::hard_link_count(path), 1u);
  }
}

TEST(WriteFirewall, FailuresNameTheStepAndKeepTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("firewall.json");
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  ASSERT_TRUE(writeFirewall(path, {{"a/b", 1}}));

  // The temporary name is taken by a directory: it cannot be cleared.
  fs::create_directory(temporary);
  Status s = writeFirewall(path, {{"a/b", 2}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "remove " + temporary + ": Is a directory");
  EXPECT_EQ(slurp(path), R"({"a/b":1})");
  fs::remove(temporary);

  // The file's own name is a directory with something in it: the rename fails and the
  // temporary file stays.
  const std::string other = dir.file("sub/firewall.json");
  fs::create_directories(other + "/keep");
  s = writeFirewall(other, {{"a/b", 3}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("rename " + other + ".tmp.", 0), 0u) << s.error().message();
  EXPECT_EQ(slurp(other + ".tmp." + std::to_string(::getpid())), R"({"a/b":3})");

  // A directory that does not exist.
  s = writeFirewall(dir.file("missing/firewall.json"), {{"a/b", 1}});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace qv::sources
