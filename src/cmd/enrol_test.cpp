// After enrolment the service is restarted through systemctl; what each outcome of that run
// prints, over a table of canned results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/commands.h"
#include "testing/capture.h"
#include "testing/temp_dir.h"

namespace qv::cmd {
namespace {

TEST(RestartService, EachOutcomeOfSystemctl) {
  auto exited = [](int code, std::string out) {
    RunResult r;
    r.exitCode = code;
    r.out = std::move(out);
    return Result<RunResult>(std::move(r));
  };
  RunResult timedOut;
  timedOut.signal = 9;
  timedOut.timedOut = true;
  timedOut.limit = std::chrono::seconds(60);
  timedOut.out = "partial\n";
  struct Case {
    std::string name;
    bool systemd;  // the host runs systemd
    Result<RunResult> systemctl;
    std::string out, err;
  };
  const std::string how = ": systemctl restart quorvane-agent\n";
  const std::vector<Case> cases = {
      {"restarted", true, exited(0, ""), "agent restarted, pushing every second\n", ""},
      {"no systemd: nothing is run", false, exited(0, ""), "", ""},
      {"the unit is not installed", true,
       exited(5,
              "Failed to restart quorvane-agent.service: Unit quorvane-agent.service not "
              "found.\n"),
       "",
       "quorvane-agent: the service did not restart (exit status 5)" + how +
           "Failed to restart quorvane-agent.service: Unit quorvane-agent.service not found.\n"},
      {"no systemctl program", true,
       Result<RunResult>(
           Error("systemctl: executable file not found in $PATH", ErrorCode::kNotFound)),
       "",
       "quorvane-agent: the service did not restart (systemctl: executable file not found in "
       "$PATH)" +
           how},
      {"systemctl outlasted its limit", true, timedOut, "",
       "quorvane-agent: the service did not restart (timed out after 60s)" + how + "partial\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHost tree;
    if (c.systemd) tree.write("/run/systemd/system/.keep", "");
    std::vector<std::string> calls;
    std::vector<RunOptions> options;
    const Runner table = [&](const Context&, std::string_view name,
                             const std::vector<std::string>& args,
                             const RunOptions& o) -> Result<RunResult> {
      std::string call(name);
      for (const std::string& a : args) call += " " + a;
      calls.push_back(call);
      options.push_back(o);
      return c.systemctl;
    };
    test::Capture out, err;
    restartService(tree.host(), table, out.file(), err.file());
    EXPECT_EQ(out.text(), c.out);
    EXPECT_EQ(err.text(), c.err);
    if (!c.systemd) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    EXPECT_EQ(calls, std::vector<std::string>{"systemctl restart quorvane-agent.service"});
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].timeout, std::chrono::seconds(60));
    EXPECT_TRUE(options[0].combinedOutput);
  }
}

}  // namespace
}  // namespace qv::cmd
