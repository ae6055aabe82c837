#include "cmd/entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "base/timefmt.h"
#include "cmd/commands.h"
#include "cmd/version.h"

extern char** environ;

namespace qv::cmd {
namespace {

const std::string kAgent = QV_BINARY_DIR "/src/cmd/quorvane-agent";
const std::string kExample = QV_TESTDATA "/../examples/agent.yaml";
const std::string kBroken = QV_TESTDATA "/config/broken.yaml";

const std::string kUsage =
    "usage: quorvane-agent [-config file] [-state file] [-t] [-version] [command]\n"
    "\n"
    "  (none)     run the agent\n"
    "  enrol      <join-token>   register with the server named in the configuration\n"
    "  status     what the agent knows: enrolment, queue, last delivery\n"
    "  inventory  print what the agent would report about this host and exit\n";

TEST(Entry, UsageText) { EXPECT_EQ(usageText(), kUsage); }

// The toolchain line names the compiler that CMake found, and the processor the kernel
// reports, so a wrong macro choice shows.
TEST(Entry, VersionTextNamesTheBuild) {
  const std::string text = versionText();
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_TRUE(text.ends_with("\n"));

  EXPECT_EQ(lines[0], std::string("quorvane-agent ") + QV_TEST_VERSION);
  EXPECT_EQ(buildVersion(), QV_TEST_VERSION);

  EXPECT_TRUE(std::regex_match(lines[1], std::regex("  commit  ([0-9a-f]{4,40}|unknown)")))
      << lines[1];

  ASSERT_TRUE(lines[2].starts_with("  built   ")) << lines[2];
  const std::string built = lines[2].substr(10);
  EXPECT_TRUE(std::regex_match(built, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << built;
  EXPECT_TRUE(timefmt::parseRfc3339(built).has_value()) << built;

  const std::string compilerId = QV_TEST_COMPILER_ID;
  const std::string label = compilerId == "Clang" ? "clang" : compilerId == "GNU" ? "gcc" : "?";
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  const std::map<std::string, std::string> arches = {
      {"x86_64", "amd64"},    {"aarch64", "arm64"},   {"armv7l", "arm"},  {"i686", "386"},
      {"riscv64", "riscv64"}, {"ppc64le", "ppc64le"}, {"s390x", "s390x"},
  };
  ASSERT_TRUE(arches.contains(u.machine)) << u.machine;
  std::string padded = label;
  padded.resize(8, ' ');
  EXPECT_EQ(lines[3], "  " + padded + QV_TEST_COMPILER_VERSION + " linux/" + arches.at(u.machine));
}

// The join token is handed over for hiding as soon as the flags are read, whatever
// comes before and after it; other words are not.
TEST(Entry, JoinTokenIsHidden) {
  const std::string missing = "/nonexistent/qv/agent.yaml";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<size_t> hidden;
  };
  // -t ends every run at the check, so nothing is enrolled.
  const std::vector<Case> cases = {
      {"after flags", {"-t", "-config", missing, "enrol", "secret"}, {4}},
      {"words after it", {"-t", "-config=" + missing, "enrol", "secret", "more"}, {3}},
      {"after --", {"-t", "-config", missing, "--", "enrol", "secret"}, {5}},
      {"a flag's value named enrol", {"-t", "-config", "enrol", "enrol", "secret"}, {4}},
      {"no token", {"-t", "-config", missing, "enrol"}, {}},
      {"another command", {"-t", "-config", missing, "status", "enrol"}, {}},
      {"a flag's value is no command", {"-t", "-state", "enrol", "-config", missing}, {}},
      {"a bad flag", {"-x", "enrol", "secret"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> hidden;
    agentMain(c.args, [&](size_t index) { hidden.push_back(index); });
    EXPECT_EQ(hidden, c.hidden);
  }
}

TEST(Entry, JoinTokenFromTheWordOrStandardInput) {
  struct Case {
    const char* name;
    std::string word;
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the word", "join-abc", "ignored\n", "join-abc"},
      {"no word", "", "ignored\n", ""},
      {"a line", "-", "join-abc\n", "join-abc"},
      {"blanks around it", "-", " \t join-abc \r\n\n", "join-abc"},
      {"nothing", "-", "", ""},
      {"only blanks", "-", " \n\n", ""},
      {"at most 64 KiB", "-", std::string(70000, 'a'), std::string(65536, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* in = std::tmpfile();
    ASSERT_NE(in, nullptr);
    std::fwrite(c.input.data(), 1, c.input.size(), in);
    std::rewind(in);
    EXPECT_EQ(joinToken(c.word, in), c.want);
    std::fclose(in);
  }
}

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the real program in a temporary directory that also holds its state path
// ({state}), a configuration file written by the case ({config}) and its output.
class Program : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-cmd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string config() const { return dir_ + "/agent.yaml"; }
  std::string state() const { return dir_ + "/state/agent.db"; }

  std::string expand(std::string s) const {
    const std::pair<std::string, std::string> names[] = {{"{config}", config()},
                                                         {"{state}", state()},
                                                         {"{dir}", dir_},
                                                         {"{example}", kExample},
                                                         {"{broken}", kBroken}};
    for (const auto& [from, to] : names) {
      for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
      }
    }
    return s;
  }

  Ran run(const std::vector<std::string>& args) const {
    const std::string outPath = dir_ + "/stdout";
    const std::string errPath = dir_ + "/stderr";
    std::vector<std::string> argv = {kAgent};
    for (const auto& a : args) argv.push_back(expand(a));
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid = 0;
    Ran r;
    const int rc = posix_spawn(&pid, kAgent.c_str(), &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << kAgent << ": " << std::strerror(rc);
      return r;
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

TEST_F(Program, AnswersFlagsVersionCheckAndCommandWords) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string configText;  // written to {config} when not empty
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"version", {"-version"}, "", 0, versionText(), ""},
      {"version with two dashes and a broken configuration",
       {"-config", "{broken}", "--version"},
       "",
       0,
       versionText(),
       ""},
      {"version switched off again",
       {"-version", "-version=false", "-config", "{example}", "-t"},
       "",
       0,
       "{example}: configuration OK (server http://127.0.0.1:8080, every 1s)\n",
       ""},
      {"check passes",
       {"-config", "{example}", "-t"},
       "",
       0,
       "{example}: configuration OK (server http://127.0.0.1:8080, every 1s)\n",
       ""},
      {"check prints the interval in duration notation",
       {"-t", "-config={config}"},
       "server: https://m.example.net/\ninterval: 90s\n",
       0,
       "{config}: configuration OK (server https://m.example.net/, every 1m30s)\n",
       ""},
      {"check masks a password in the server URL",
       {"-t", "-config={config}"},
       "server: https://agent:pw-secret-9@m.example.net/\n",
       0,
       "{config}: configuration OK (server https://agent:xxxxx@m.example.net/, every 1s)\n",
       ""},
      {"check without a server",
       {"-config", "{config}", "-t"},
       "interval: 5s\n",
       2,
       "",
       "{config}: no server is named; set `server:` and enrol\n"},
      {"check without a configuration file",
       {"-config", "{dir}/absent.yaml", "-t"},
       "",
       2,
       "",
       "{dir}/absent.yaml: no server is named; set `server:` and enrol\n"},
      {"configuration error",
       {"-config", "{broken}", "-state", "{state}"},
       "",
       2,
       "",
       "{broken}: \"30\" is not a duration\n"},
      {"configuration error before the check",
       {"-config", "{config}", "-t"},
       "server: http://x\ninterval: 2h\n",
       2,
       "",
       "{config}: interval 2h0m0s is outside 1s\u20261h\n"},
      {"unreadable configuration",
       {"-config", "{dir}", "-t"},
       "",
       2,
       "",
       "read {dir}: is a directory\n"},
      {"help", {"-h"}, "", 0, "", kUsage},
      {"long help with two dashes", {"--help", "-x"}, "", 0, "", kUsage},
      {"undefined flag", {"-x"}, "", 2, "", "flag provided but not defined: -x\n" + kUsage},
      {"bad boolean",
       {"-t=maybe"},
       "",
       2,
       "",
       "invalid boolean value \"maybe\" for -t: parse error\n" + kUsage},
      {"missing argument",
       {"-t", "-state"},
       "",
       2,
       "",
       "flag needs an argument: -state\n" + kUsage},
      {"bad syntax", {"---x"}, "", 2, "", "bad flag syntax: ---x\n" + kUsage},
      {"command words are case-sensitive",
       {"-config", "{example}", "-state", "{state}", "Status"},
       "",
       2,
       "",
       kUsage},
      {"unknown command word",
       {"-config", "{example}", "-state", "{state}", "report"},
       "",
       2,
       "",
       kUsage},
      {"a lone dash is a command word",
       {"-config", "{example}", "-state", "{state}", "-"},
       "",
       2,
       "",
       kUsage},
      {"a flag after -- is a command word",
       {"-config", "{example}", "-state", "{state}", "--", "-t"},
       "",
       2,
       "",
       kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.configText.empty()) std::ofstream(config()) << c.configText;
    const Ran r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, expand(c.out));
    EXPECT_EQ(r.err, expand(c.err));
    std::filesystem::remove(config());
  }
}

TEST_F(Program, StatusReachesItsCommand) {
  const Ran r = run({"-config", "{example}", "-state", "{state}", "status"});
  // Not enrolled (or not available yet): a failure while working, never a usage error.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
}

TEST_F(Program, FlagsAfterTheCommandAreNotFlags) {
  if (std::filesystem::exists(config::kDefaultPath)) {
    GTEST_SKIP() << config::kDefaultPath << " exists on this machine";
  }
  // -config after the command would name a broken file; it is ignored, so the check reads
  // the default path.
  const Ran check = run({"-t", "status", "-config", "{broken}"});
  EXPECT_EQ(check.status, 2);
  EXPECT_EQ(check.err, "/etc/quorvane/agent.yaml: no server is named; set `server:` and enrol\n");

  const Ran status = run({"-state", "{state}", "status", "-config", "{broken}"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.err.find("is not a duration"), std::string::npos) << status.err;
}

}  // namespace
}  // namespace qv::cmd
