// The firewall command: what it leaves in the counters file, prints and returns for each
// outcome of the collection, and once the real program against real nftables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/hostfs.h"
#include "base/run.h"
#include "cmd/commands.h"
#include "testing/netns.h"
#include "testing/temp_dir.h"

namespace qv::cmd {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string slurp(const std::string& path) { return HostFs().readFile(path); }

constexpr char kRules[] = R"(
table ip filter { counter drops { packets 3 bytes 300; }; }
table ip6 filter { counter drops { packets 4 bytes 400; }; }
)";
constexpr char kOld[] = R"({"old/x":1})";

using Collected = Result<std::optional<sources::FirewallCounters>>;

Collected found(sources::FirewallCounters counters) {
  return std::optional<sources::FirewallCounters>(std::move(counters));
}

// What the command leaves, prints and returns for each thing the collection can give.
TEST(FirewallCommand, Outcomes) {
  struct Case {
    std::string name;
    Collected collected;
    std::string state;  // under the temporary directory
    int status;
    std::string err;   // what it prints; "…" at the end: a prefix
    std::string file;  // the counters file afterwards, "(none)" when there is none
  } cases[] = {
      {"counters: written", found({{"filter/drops", 7}, {"nat/b", 0}}), "agent.db", 0, "",
       R"({"filter/drops":7,"nat/b":0})"},
      {"no counter: removed", std::optional<sources::FirewallCounters>(), "agent.db", 0, "",
       "(none)"},
      {"an empty set: removed", found({}), "agent.db", 0, "", "(none)"},
      {"failed: left as it was",
       Collected(Error("netlink: listing tables: Operation not permitted; nft: exit status 1")),
       "agent.db", 1,
       "quorvane-agent: firewall: netlink: listing tables: Operation not permitted; nft: exit "
       "status 1\n",
       kOld},
      {"a file that cannot be written", found({{"filter/drops", 7}}), "missing/agent.db", 1,
       "quorvane-agent: firewall: open …", kOld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string counters = dir.file("firewall.json");
    std::ofstream(counters) << kOld;
    int calls = 0;
    ::testing::internal::CaptureStderr();
    const int status = reportFirewall(dir.file(c.state), [&](const Context& ctx) {
      ++calls;
      // The nft program's run is bounded by the command's 20 s.
      const auto left =
          ctx.deadline().value_or(Context::Clock::time_point::max()) - Context::Clock::now();
      EXPECT_LE(left, sources::kFirewallTimeout);
      EXPECT_GT(left, sources::kFirewallTimeout / 2);
      return c.collected;
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(status, c.status);
    if (c.err.ends_with("…")) {
      EXPECT_TRUE(err.starts_with(c.err.substr(0, c.err.size() - std::string("…").size()))) << err;
    } else {
      EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(fs::exists(counters) ? slurp(counters) : "(none)", c.file);
  }
}

// The real program, dispatched from its command line, inside `unshare -n`.
TEST(FirewallCommand, TheProgramAnswersTheWord) {
  if (auto why = test::netnsUnavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  if (!lookPath("unshare")) GTEST_SKIP() << "the unshare program (util-linux) is not installed";
  const std::string rules = dir.file("rules.nft");
  std::ofstream(rules) << kRules;
  const std::string state = dir.file("agent.db");
  const std::string script = "nft -f " + rules +
                             " && exec " QV_BINARY_DIR
                             "/src/cmd/quorvane-agent -config /nonexistent.yaml -state " +
                             state + " firewall";
  Result<RunResult> r = qv::run(Context(), "unshare", {"-n", "sh", "-c", script});
  ASSERT_TRUE(r) << r.error().message();
  if (r->exitCode != 0 && r->err.find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "unshare -n is refused here: " << r->err;
  }
  EXPECT_EQ(r->exitCode, 0) << r->err;
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(slurp(dir.file("firewall.json")), R"({"filter/drops":7})");
}

}  // namespace
}  // namespace qv::cmd
