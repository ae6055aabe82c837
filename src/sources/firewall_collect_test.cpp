// The counters read from real nftables: tables and counters made with the real nft inside a
// private network namespace of a forked child, read back over netlink and through nft.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/hostfs.h"
#include "base/json.h"
#include "sources/firewall.h"
#include "sources/firewall_internal.h"
#include "testing/netns.h"
#include "testing/temp_dir.h"

namespace qv::sources {
namespace {

using test::TempDir;

std::string encode(const FirewallCounters& c) {
  std::string out;
  json::Writer w(out);
  writeFirewallCounters(w, c);
  return out;
}

// "error: <text>", "none", or the counters as JSON.
std::string show(const Result<FirewallCounters>& r) {
  return r ? encode(*r) : "error: " + r.error().message();
}
std::string show(const Result<std::optional<FirewallCounters>>& r) {
  if (!r) return "error: " + r.error().message();
  return *r ? encode(**r) : "none";
}

// Rules and what each way of reading them gives.
class NftablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::netnsUnavailable()) GTEST_SKIP() << *why;
  }

  // Runs fn in a fresh namespace holding the rules; "" for the rules that fail to load.
  std::string withRules(const std::string& rules, const std::function<std::string()>& fn) {
    test::ChildResult r = test::inNetns([&]() -> std::string {
      if (std::string failed = test::loadRules(dir_.path().string(), rules); !failed.empty()) {
        return "rules: " + failed;
      }
      return fn();
    });
    if (r.skipped) {
      skipped_ = true;
      return "skipped: " + *r.skipped;
    }
    return r.text;
  }

  // Points PATH at one directory for the rest of the child.
  static void path(const std::string& dir) { ::setenv("PATH", dir.c_str(), 1); }

  TempDir dir_;
  bool skipped_ = false;
  // The stand-in nft first, then the tools it uses; the real nft (in /usr/sbin) left out.
  const std::string fakes_ = test::testdata() + "/bin:/usr/bin:/bin";
};

constexpr char kTwoFamilies[] = R"(
table ip filter { counter drops { packets 3 bytes 300; }; counter ssh { packets 10 bytes 1; }; }
table ip6 filter { counter drops { packets 4 bytes 400; }; }
table inet other { counter drops { packets 1 bytes 1; }; chain c { type filter hook input priority 0; counter name "drops"; }; }
table netdev empty { }
)";

TEST_F(NftablesTest, EqualNamesInTablesOfTwoFamiliesAreAdded) {
  const std::string want = R"({"filter/drops":7,"filter/ssh":10,"other/drops":1})";
  const std::string got = withRules(kTwoFamilies, [] {
    return show(collectNetlink()) + "\n" + show(collectBinary(Context())) + "\n" +
           show(collectFirewall(Context()));
  });
  if (skipped_) GTEST_SKIP() << got;
  EXPECT_EQ(got, want + "\n" + want + "\n" + want);
}

TEST_F(NftablesTest, TablesWithoutCountersGiveNothingAndNftIsNotTried) {
  const std::string calls = dir_.file("calls");
  const std::string got = withRules(
      "table ip filter { chain input { type filter hook input priority 0; }; }\n"
      "table ip6 nat { }\n",
      [&] {
        // A stand-in nft that would list counters, and notes every call.
        path(fakes_);
        ::setenv("QV_NFT_CALLS", calls.c_str(), 1);
        ::setenv("QV_NFT_MODE", "answer", 1);
        ::setenv("QV_NFT_ANSWER", (test::testdata() + "/nft/counters.json").c_str(), 1);
        return show(collectNetlink()) + "\n" + show(collectFirewall(Context()));
      });
  if (skipped_) GTEST_SKIP() << got;
  EXPECT_EQ(got, "{}\nnone");
  EXPECT_EQ(HostFs().readFile(calls), "");
}

TEST_F(NftablesTest, ThousandsOfCounters) {
  // 3000 counters in an ip table and the same names in an ip6 table, 1500 more of their own.
  std::string rules = "table ip big {";
  for (int i = 0; i < 3000; ++i) {
    rules += " counter c" + std::to_string(i) + " { packets " + std::to_string(i) + " bytes 0; };";
  }
  rules += " }\ntable ip6 big {";
  for (int i = 0; i < 4500; ++i) {
    rules += " counter c" + std::to_string(i) + " { packets 1000000 bytes 0; };";
  }
  rules += " }\n";
  const std::string got = withRules(rules, [] {
    std::string out;
    for (const auto& r : {collectNetlink(), [] {
                            auto b = collectBinary(Context());
                            if (!b) return Result<FirewallCounters>(b.error());
                            return Result<FirewallCounters>(b->value_or(FirewallCounters()));
                          }()}) {
      if (!r) return "error: " + r.error().message();
      int64_t total = 0;
      for (const auto& [k, v] : *r) total += v;
      out += std::to_string(r->size()) + " " + std::to_string(r->at("big/c2999")) + " " +
             std::to_string(r->at("big/c4499")) + " " + std::to_string(total) + "\n";
    }
    return out;
  });
  if (skipped_) GTEST_SKIP() << got;
  // Sum of 0…2999 is 4498500; 4500 counters of a million each.
  const std::string line = "4500 1002999 1000000 4504498500\n";
  EXPECT_EQ(got, line + line);
}

TEST_F(NftablesTest, WhenNetlinkFailsNftIsAsked) {
  struct Case {
    std::string name;
    bool nftToo;          // the nft program is refused as well
    std::string pathDir;  // "" keeps the real nft on PATH
    std::string mode;     // of the stand-in nft
    std::string want;     // what collectFirewall gives
  } cases[] = {
      {"the real nft answers", false, "", "",
       R"({"filter/drops":7,"filter/ssh":10,"other/drops":1})"},
      {"no nft program: no error", false, "/nonexistent", "", "none"},
      {"both refused", true, "", "",
       "error: netlink: listing tables: Operation not permitted; nft: exit status 1"},
      {"nft answers garbage", false, "fakes", "garbage",
       "error: netlink: listing tables: Operation not permitted; nft: nft output: not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = withRules(kTwoFamilies, [&] {
      if (!c.pathDir.empty()) path(c.pathDir == "fakes" ? fakes_ : c.pathDir);
      ::setenv("QV_NFT_MODE", c.mode.c_str(), 1);
      if (!test::dropNetAdmin(c.nftToo)) return std::string("dropping CAP_NET_ADMIN failed");
      return show(collectFirewall(Context()));
    });
    if (skipped_) GTEST_SKIP() << got;
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(NftablesTest, AnNftThatOutlastsTheContextIsStoppedAndItsErrorKept) {
  const std::string got = withRules(kTwoFamilies, [&] {
    path(fakes_);
    ::setenv("QV_NFT_MODE", "hang", 1);
    if (!test::dropNetAdmin(false)) return std::string("dropping CAP_NET_ADMIN failed");
    const auto start = std::chrono::steady_clock::now();
    auto r = collectFirewall(Context().withTimeout(std::chrono::milliseconds(300)));
    const auto took = std::chrono::steady_clock::now() - start;
    return show(r) +
           (r                                    ? ""
            : r.error().is(ErrorCode::kDeadline) ? " [deadline]"
                                                 : " [other]") +
           (took < std::chrono::seconds(5) ? "" : " (too slow)");
  });
  if (skipped_) GTEST_SKIP() << got;
  EXPECT_EQ(got,
            "error: netlink: listing tables: Operation not permitted; nft: context deadline "
            "exceeded [deadline]");
}

TEST(NftOutput, Decodes) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      {"metainfo skipped, families added",
       R"({"nftables":[{"metainfo":{"version":"1.0.6","json_schema_version":1}},
          {"counter":{"family":"ip","name":"drops","table":"filter","handle":1,"packets":3,"bytes":300}},
          {"counter":{"family":"ip6","name":"drops","table":"filter","handle":1,"packets":4,"bytes":400}},
          {"table":{"family":"ip","name":"filter"}}]})",
       R"({"filter/drops":7})"},
      {"no counters", R"({"nftables":[{"metainfo":{}}]})", "{}"},
      {"empty list", R"({"nftables":[]})", "{}"},
      {"no list", R"({})", "{}"},
      {"sums held at 64 bits",
       R"({"nftables":[{"counter":{"table":"t","name":"c","packets":9223372036854775807}},
                       {"counter":{"table":"t","name":"c","packets":5}}]})",
       R"({"t/c":9223372036854775807})"},
      {"not JSON", "table ip filter {", "error: nft output: not JSON"},
      {"empty output", "", "error: nft output: not JSON"},
      {"a list", "[]", "error: nft output: a JSON array, not an object"},
      {"nftables not a list", R"({"nftables":{}})",
       "error: nft output: \"nftables\" is not a list"},
      {"packets a string", R"({"nftables":[{"counter":{"table":"t","name":"c","packets":"3"}}]})",
       "error: nft output: a counter's \"packets\" is not an integer"},
      {"packets beyond 64 bits",
       R"({"nftables":[{"counter":{"table":"t","name":"c","packets":18446744073709551615}}]})",
       "error: nft output: a counter's \"packets\" is beyond 64 bits"},
      {"name a number", R"({"nftables":[{"counter":{"table":"t","name":1,"packets":3}}]})",
       "error: nft output: a counter's \"name\" is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(decodeNftCounters(c.text)), c.want);
  }
}

}  // namespace
}  // namespace qv::sources
