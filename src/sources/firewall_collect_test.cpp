// The counters read from real nftables: tables and counters made with the real nft inside a
// private network namespace of a forked child, read back over netlink and through nft; and
// the fallback to the nft program over a table of its canned results.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/hostfs.h"
#include "base/json.h"
#include "base/run.h"
#include "sources/firewall.h"
#include "sources/firewall_internal.h"
#include "testing/netns.h"
#include "testing/temp_dir.h"

namespace qv::sources {
namespace {

using test::TempDir;

// Checks the readers by comparing text: each result is turned into compact JSON, "none" or an
// error line, and matched with the expected string. The NftablesTest cases load rules into a fresh
// namespace and read them back inside it, skipping where namespaces cannot be had. The other tests
// need no kernel support: one feeds collectFirewallFrom a canned netlink result and a fake runner,
// the other passes JSON text straight to the decoder.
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
// Keeps an empty optional ("none") apart from an empty map ("{}"), a difference collectFirewall's
// callers see.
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
    // The function runs in a child process, so only its returned text reaches the test; variables
    // it changes keep their old values in the parent. That is why the tests build strings inside
    // and compare them outside.
    test::ChildResult r = test::inNetns([&]() -> std::string {
      if (std::string failed = test::loadRules(dir_.path().string(), rules); !failed.empty()) {
        return "rules: " + failed;
      }
      return fn();
    });
    // GTEST_SKIP would leave only this helper, not the test that called it. The flag lets each
    // test skip itself after the call.
    if (r.skipped) {
      skipped_ = true;
      return "skipped: " + *r.skipped;
    }
    return r.text;
  }

  TempDir dir_;
  bool skipped_ = false;
};

// The drops counters of ip and ip6 filter must merge to 3 + 4 = 7, while the one in "other" stays
// apart under its own table name. The rule that refers to a counter must not be counted as a
// second one, and a table with no objects must do no harm. The 1 in "other" holds only while no
// packet passes the input hook.
constexpr char kTwoFamilies[] = R"(
table ip filter { counter drops { packets 3 bytes 300; }; counter ssh { packets 10 bytes 1; }; }
table ip6 filter { counter drops { packets 4 bytes 400; }; }
table inet other { counter drops { packets 1 bytes 1; }; chain c { type filter hook input priority 0; counter name "drops"; }; }
table netdev empty { }
)";

TEST_F(NftablesTest, EqualNamesInTablesOfTwoFamiliesAreAdded) {
  const std::string want = R"({"filter/drops":7,"filter/ssh":10,"other/drops":1})";
  const std::string got = withRules(kTwoFamilies, [] {
    // The same rules go through netlink alone, nft alone and the combined entry point, which must
    // agree to the byte; the map's key order makes the texts comparable.
    return show(collectNetlink()) + "\n" + show(collectBinary(Context(), run)) + "\n" +
           show(collectFirewall(Context()));
  });
  if (skipped_) GTEST_SKIP() << got;
  EXPECT_EQ(got, want + "\n" + want + "\n" + want);
}

TEST_F(NftablesTest, TablesWithoutCountersGiveNothing) {
  const std::string got = withRules(
      "table ip filter { chain input { type filter hook input priority 0; }; }\n"
      "table ip6 nat { }\n",
      [&] { return show(collectNetlink()) + "\n" + show(collectFirewall(Context())); });
  if (skipped_) GTEST_SKIP() << got;
  // Netlink succeeds with an empty map, shown as "{}"; collectFirewall turns that into "none".
  EXPECT_EQ(got, "{}\nnone");
}

// Large enough that the object dump cannot fit one 32 KiB read, so the receive loop has to go
// round many times without losing or repeating a counter.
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
    // Both readings go through the same checks, netlink first. The lambda unwraps the optional
    // from collectBinary so that the two have one type; "none" would become an empty map.
    for (const auto& r : {collectNetlink(), [] {
                            auto b = collectBinary(Context(), run);
                            if (!b) return Result<FirewallCounters>(b.error());
                            return Result<FirewallCounters>(b->value_or(FirewallCounters()));
                          }()}) {
      if (!r) return "error: " + r.error().message();
      int64_t total = 0;
      for (const auto& [k, v] : *r) total += v;
      // Prints the number of keys, a counter found in both tables, one found only in ip6, and the
      // total. The shared c2999 gives 2999 + 1000000 = 1002999 and c4499 stays at 1000000. The
      // 3000 shared names collapse, so there are 4500 keys and not 7500.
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

// The real nft when netlink is refused: it answers, or is refused as well.
TEST_F(NftablesTest, WhenNetlinkIsRefusedTheRealNftIsAsked) {
  struct Case {
    std::string name;
    bool nftToo;       // the nft program is refused as well
    std::string want;  // what collectFirewall gives
  } cases[] = {
      {"the real nft answers", false, R"({"filter/drops":7,"filter/ssh":10,"other/drops":1})"},
      {"both refused", true,
       "error: netlink: listing tables: Operation not permitted; nft: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new child, so the capability dropped in one does not carry over to the
    // next.
    const std::string got = withRules(kTwoFamilies, [&] {
      // Dropped only after withRules has loaded the rules, since loading them needs the
      // capability.
      if (!test::dropNetAdmin(c.nftToo)) return std::string("dropping CAP_NET_ADMIN failed");
      return show(collectFirewall(Context()));
    });
    if (skipped_) GTEST_SKIP() << got;
    EXPECT_EQ(got, c.want);
  }
}

// What the firewall command makes of netlink's reading and, when netlink fails, of each
// outcome of the nft program (canned: the runner is a table).
TEST(FirewallFallback, NetlinkThenNft) {
  // The netlink error shared by the fallback cases; its text must come back whole behind "netlink:
  // ".
  const Result<FirewallCounters> refused = Error("listing tables: Operation not permitted");
  const std::string answer = HostFs().readFile(test::testdata() + "/nft/counters.json");
  auto exited = [](int code, std::string out) {
    RunResult r;
    r.exitCode = code;
    r.out = std::move(out);
    return Result<RunResult>(std::move(r));
  };
  struct Case {
    std::string name;
    Result<FirewallCounters> netlink;
    Result<RunResult> nft;  // what running nft gives
    std::string want;
    bool nftRun;            // whether nft was run
    bool deadline = false;  // the error keeps the deadline's code
  };
  // Exit status 0 and a complete answer, so the cut flag alone can make this run fail.
  RunResult cut;
  cut.exitCode = 0;
  cut.out = answer;
  cut.outputCut = true;
  // Carries both a signal and the context's error: the expected text shows that the context's
  // error wins over "signal: killed" and that its code survives.
  RunResult ended;
  ended.signal = 9;
  ended.ended = Error("context deadline exceeded", ErrorCode::kDeadline);
  // Also ended by a signal, but the run's own limit is what must be reported, again with the
  // deadline code.
  RunResult timedOut;
  timedOut.signal = 9;
  timedOut.timedOut = true;
  timedOut.limit = std::chrono::seconds(20);
  // A signal with no deadline behind it: the text is "signal: killed" and the code must not be the
  // deadline's.
  RunResult killed;
  killed.signal = 9;
  const std::vector<Case> cases = {
      {"netlink reads counters: nft is not run", FirewallCounters{{"filter/drops", 2}},
       exited(0, answer), R"({"filter/drops":2})", false},
      {"netlink reads no counter: nothing, nft is not run", FirewallCounters{}, exited(0, answer),
       "none", false},
      {"nft answers", refused, exited(0, answer), R"({"filter/drops":7})", true},
      {"nft lists no counter", refused, exited(0, R"({"nftables":[{"metainfo":{}}]})"), "none",
       true},
      {"no nft program: no error", refused,
       Result<RunResult>(Error("nft: not found", ErrorCode::kNotFound)), "none", true},
      {"nft cannot be started", refused,
       Result<RunResult>(Error("fork: Resource temporarily unavailable")),
       "error: netlink: listing tables: Operation not permitted; nft: fork: Resource temporarily "
       "unavailable",
       true},
      {"nft refused as well", refused, exited(1, ""),
       "error: netlink: listing tables: Operation not permitted; nft: exit status 1", true},
      {"nft answers garbage", refused, exited(0, "table ip filter { counter drops { } }\n"),
       "error: netlink: listing tables: Operation not permitted; nft: nft output: not JSON", true},
      {"nft's answer was cut", refused, cut,
       "error: netlink: listing tables: Operation not permitted; nft: nft output: too long", true},
      {"nft outlasted the context", refused, ended,
       "error: netlink: listing tables: Operation not permitted; nft: context deadline exceeded",
       true, true},
      {"nft outlasted its limit", refused, timedOut,
       "error: netlink: listing tables: Operation not permitted; nft: timed out after 20s", true,
       true},
      {"nft killed", refused, killed,
       "error: netlink: listing tables: Operation not permitted; nft: signal: killed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    // Stands in for the real runner: it notes the command line and returns the case's canned
    // result, whatever the context and options are.
    const Runner table = [&](const Context&, std::string_view name,
                             const std::vector<std::string>& args,
                             const RunOptions&) -> Result<RunResult> {
      std::string call(name);
      for (const std::string& a : args) call += " " + a;
      calls.push_back(call);
      return c.nft;
    };
    const Result<std::optional<FirewallCounters>> got =
        collectFirewallFrom(Context(), c.netlink, table);
    EXPECT_EQ(show(got), c.want);
    // Checks the exact command and that it ran once at most; an empty list proves that a working
    // netlink, even one without counters, keeps nft from being started.
    EXPECT_EQ(calls, c.nftRun ? std::vector<std::string>{"nft -j list counters"}
                              : std::vector<std::string>{});
    // The combined message is a new error, so this makes sure the nft error's code was carried
    // into it, and that no other case gets the deadline code.
    EXPECT_EQ(!got && got.error().is(ErrorCode::kDeadline), c.deadline);
  }
}

// Covers the decoder's line between "nothing to count" and "wrong shape": a missing or empty list
// gives an empty set, while a value of the wrong type fails the whole answer. In the sum case,
// 9223372036854775807 + 5 stays at 9223372036854775807, but a single count of 18446744073709551615
// is refused.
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
