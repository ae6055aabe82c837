// The firewall command against real nftables in a private network namespace of a forked
// child: what it leaves in the counters file, prints and returns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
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
constexpr char kNoCounters[] =
    "table inet filter { chain input { type filter hook input priority 0; }; }\n";
constexpr char kOld[] = R"({"old/x":1})";

class FirewallCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::netnsUnavailable()) GTEST_SKIP() << *why;
  }

  struct Outcome {
    int status = -1;
    std::string err;   // what the command wrote to standard error
    std::string file;  // the counters file afterwards, "(none)" when there is none
  };

  // Loads the rules in a fresh namespace, prepares the child with setup, runs the command
  // with the state path in dir_ (a counters file holding kOld waiting there).
  Outcome run(const std::string& rules, const std::function<bool()>& setup,
              const std::string& statePath = "") {
    const std::string state = statePath.empty() ? dir_.file("agent.db") : statePath;
    const std::string counters = fs::path(state).parent_path() / "firewall.json";
    std::ofstream(dir_.file("firewall.json")) << kOld;
    const std::string errFile = dir_.file("stderr");
    test::ChildResult r = test::inNetns([&]() -> std::string {
      if (std::string failed = test::loadRules(dir_.path().string(), rules);
          !failed.empty()) {
        return "rules: " + failed;
      }
      if (!setup()) return "setup failed";
      const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, 2) < 0) return "stderr";
      return std::to_string(reportFirewall(state));
    });
    if (r.skipped) {
      skipped_ = *r.skipped;
      return {};
    }
    Outcome o;
    if (r.text.empty() || r.text.find_first_not_of("0123456789") != std::string::npos) {
      ADD_FAILURE() << "child: " << r.text;
      return o;
    }
    o.status = std::stoi(r.text);
    o.err = slurp(errFile);
    o.file = fs::exists(counters) ? slurp(counters) : "(none)";
    return o;
  }

  TempDir dir_;
  std::string skipped_;
  const std::string fakes_ = test::testdata() + "/bin:/usr/bin:/bin";
};

TEST_F(FirewallCommand, LeavesTheCountersInTheFile) {
  const Outcome o = run(kRules, [] { return true; });
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.file, R"({"filter/drops":7})");
}

TEST_F(FirewallCommand, NoCounterRemovesTheFileWithoutAskingNft) {
  const std::string calls = dir_.file("calls");
  const Outcome o = run(kNoCounters, [&] {
    ::setenv("PATH", fakes_.c_str(), 1);
    ::setenv("QV_NFT_CALLS", calls.c_str(), 1);
    ::setenv("QV_NFT_MODE", "answer", 1);
    ::setenv("QV_NFT_ANSWER", (test::testdata() + "/nft/counters.json").c_str(), 1);
    return true;
  });
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.file, "(none)");
  EXPECT_EQ(slurp(calls), "");
}

TEST_F(FirewallCommand, NetlinkRefused) {
  struct Case {
    std::string name;
    bool nftToo;       // the nft program is refused as well
    std::string path;  // PATH in the child; "" keeps the real nft
    Outcome want;
  } cases[] = {
      {"the real nft answers", false, "", {0, "", R"({"filter/drops":7})"}},
      {"no nft: no error, no file", false, "/nonexistent", {0, "", "(none)"}},
      {"nft refused too: the old file stays",
       true,
       "",
       {1,
        "quorvane-agent: firewall: netlink: listing tables: Operation not permitted; nft: exit "
        "status 1\n",
        kOld}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(kRules, [&] {
      if (!c.path.empty()) ::setenv("PATH", c.path.c_str(), 1);
      return test::dropNetAdmin(c.nftToo);
    });
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    EXPECT_EQ(o.status, c.want.status);
    EXPECT_EQ(o.err, c.want.err);
    EXPECT_EQ(o.file, c.want.file);
  }
}

TEST_F(FirewallCommand, AFileThatCannotBeWrittenIsAFailure) {
  const std::string state = dir_.file("missing/agent.db");
  const Outcome o = run(
      kRules, [] { return true; }, state);
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("quorvane-agent: firewall: open " +
                                dir_.file("missing/firewall.json.tmp.")))
      << o.err;
  EXPECT_TRUE(o.err.ends_with(": No such file or directory\n")) << o.err;
}

// The real program, dispatched from its command line, inside `unshare -n`.
TEST_F(FirewallCommand, TheProgramAnswersTheWord) {
  if (!lookPath("unshare")) GTEST_SKIP() << "the unshare program (util-linux) is not installed";
  const std::string rules = dir_.file("rules.nft");
  std::ofstream(rules) << kRules;
  const std::string state = dir_.file("agent.db");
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
  EXPECT_EQ(slurp(dir_.file("firewall.json")), R"({"filter/drops":7})");
}

}  // namespace
}  // namespace qv::cmd
