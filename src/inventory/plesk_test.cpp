#include "inventory/plesk.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "base/text.h"
#include "inventory/internal.h"
#include "testing/golden.h"
#include "testing/temp_dir.h"

namespace qv::inventory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

using test::expectGolden;
using test::readText;
const std::string kTestdata = test::testdata();

// One answer of the panel's program to one call.
struct Answer {
  std::string out{};
  int exit = 0;
  std::string err{};
  int signal = 0;                     // the signal that ended it, instead of an exit status
  bool cut = false;                   // its output was longer than the reader keeps
  std::optional<Error> notStarted{};  // why it could not be started, instead of a run
};

// The panel's program as a table: the arguments of each call the reader may make, with the
// answer. It starts as the healthy panel under testdata/plesk/panel (what the fake program
// there answers), and a test replaces answers by name: "site", "subscription" or
// "customer" for a list, a statement's name in testdata/plesk/statements ("clients",
// "domains.columns", ...) for a query. A call that the table does not hold fails the test.
class PleskTest : public ::testing::Test {
 protected:
  PleskTest() { resetAnswers({}); }

  void answer(const std::string& name, const Answer& a) {
    const auto it = calls().find(name);
    ASSERT_NE(it, calls().end()) << "no call is named " << name;
    table_[it->second] = a;
  }
  void answers(const std::map<std::string, Answer>& all) {
    for (const auto& [name, a] : all) answer(name, a);
  }
  // The healthy panel again, then these answers over it.
  void resetAnswers(const std::map<std::string, Answer>& all) {
    table_.clear();
    for (const auto& [name, args] : calls()) {
      table_[args] = Answer{readText(kTestdata + "/plesk/panel/" + name + ".out")};
    }
    answers(all);
  }
  // The healthy panel's answer with one line removed (a column, a row).
  static std::string without(const std::string& name, const std::string& line) {
    std::string text = readText(kTestdata + "/plesk/panel/" + name + ".out");
    const size_t at = text.find(line);
    if (at != std::string::npos) text.erase(at, text.find('\n', at) - at + 1);
    return text;
  }

  Status read(Inventory& out) {
    PleskOptions options;
    options.limit = kLimit;
    const Runner runner =
        [this](const Context&, std::string_view program, const std::vector<std::string>& args,
               const RunOptions& runOptions) { return run(program, args, runOptions); };
    return plesk(Context(), runner, out, options);
  }

 private:
  static constexpr std::chrono::milliseconds kLimit = 7s;

  // The arguments of each named call: the three lists and the statements of the fixture.
  static const std::map<std::string, std::vector<std::string>>& calls() {
    static const std::map<std::string, std::vector<std::string>> all = [] {
      std::map<std::string, std::vector<std::string>> m;
      for (std::string list : {"site", "subscription", "customer"}) {
        m[list] = {"bin", list, "--list"};
      }
      text::eachLine(readText(kTestdata + "/plesk/statements"), [&m](std::string_view line) {
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return;
        m[std::string(line.substr(0, tab))] = {"db", "-Ne", std::string(line.substr(tab + 1))};
      });
      return m;
    }();
    return all;
  }

  Result<RunResult> run(std::string_view program, const std::vector<std::string>& args,
                        const RunOptions& options) {
    EXPECT_EQ(program, "plesk");
    EXPECT_EQ(options.timeout, kLimit) << "each run has the panel's limit";
    EXPECT_FALSE(options.combinedOutput) << "standard error is read apart from the output";
    const auto it = table_.find(args);
    if (it == table_.end()) {
      ADD_FAILURE() << "a call the panel does not answer: " << ::testing::PrintToString(args);
      return Error("no answer");
    }
    const Answer& a = it->second;
    if (a.notStarted) return *a.notStarted;
    RunResult r;
    r.out = a.out;
    r.err = a.err;
    r.exitCode = a.signal != 0 ? -1 : a.exit;
    r.signal = a.signal;
    r.outputCut = a.cut;
    r.limit = options.timeout;
    return r;
  }

  std::map<std::vector<std::string>, Answer> table_;
};

const std::string kDash = " \u2014 ";
const std::string kDbProblem = " \u2014 aliases and owners are missing from this inventory";

TEST_F(PleskTest, HealthyPanel) {
  Inventory inv;
  ASSERT_TRUE(read(inv).has_value());
  EXPECT_EQ(inv.Method, "cli+db");
  EXPECT_TRUE(inv.Problems.empty());
  expectGolden("inventory_plesk.json", encodeIndented(inv));

  // The parts of the golden record that the reader's rules decide.
  ASSERT_EQ(inv.Domains.size(), 4u);
  const Domain& com = inv.Domains[0];
  EXPECT_EQ(com.Addresses, (std::vector<std::string>{"10.0.0.10", "10.0.0.2", "10.0.0.2"}));
  EXPECT_EQ(com.Plan, "Default Domain");
  EXPECT_EQ(com.PlanAddons, (std::vector<std::string>{"Extra Mail"}));
  EXPECT_EQ(com.PlanSync, "synced");
  EXPECT_EQ(com.MailService, "enabled");
  EXPECT_EQ(inv.Domains[1].Name, "example.org") << "a blank display name gives the stored name";
  EXPECT_EQ(inv.Domains[1].Plan, "Bigger") << "the later plan of type domain wins";
  EXPECT_EQ(inv.Domains[1].PlanSync, "custom");
  EXPECT_EQ(inv.Domains[1].MailService, "disabled");
  EXPECT_EQ(inv.Domains[1].Aliases.at(0).Name, "www2.example.org");
  EXPECT_FALSE(inv.Domains[1].Aliases.at(0).Web);
  EXPECT_EQ(inv.Domains[2].Name, "blog.example.com");
  EXPECT_TRUE(inv.Domains[2].Created.empty()) << "NULL is no date";
  EXPECT_TRUE(inv.Domains[2].SystemUser.empty()) << "an empty login is skipped";
  EXPECT_EQ(inv.Domains[3].MailService, "enabled") << "a status that is not a number reads 0";
  ASSERT_EQ(inv.Clients.size(), 5u);
  EXPECT_EQ(inv.Clients[0].OwnerLogin, "");
  EXPECT_EQ(inv.Clients[2].OwnerLogin, "rita");
  EXPECT_EQ(inv.Clients[2].State, "suspended");
  EXPECT_EQ(inv.Clients[2].StateBy, "admin");
  EXPECT_EQ(inv.Clients[3].OwnerLogin, "") << "its own parent";
  EXPECT_EQ(inv.Clients[4].OwnerLogin, "") << "a parent that no client is";
  EXPECT_EQ(inv.Clients[4].State, "expired");
}

// Every way the panel can fail, and what the record then says.
TEST_F(PleskTest, FailureTable) {
  const std::string extraSites = "example.org\nblog.example.com\nexample.com\n";
  struct Case {
    std::string name;
    std::map<std::string, Answer> answers;
    std::optional<std::string> error;  // the reader's error, when it fails
    std::string method;
    std::vector<std::string> problems;
    size_t clients = 0;
  } cases[] = {
      {"site list fails, last line of stderr kept",
       {{"site", {"", 1, "warning: slow\nerror: Unable to connect to database \n\n"}}},
       "plesk bin site --list: exit status 1: error: Unable to connect to database",
       "",
       {}},
      {"subscription list fails without stderr",
       {{"subscription", {"", 3, " \n"}}},
       "plesk bin subscription --list: exit status 3",
       "",
       {}},
      {"site list longer than the reader keeps",
       {{"site", {.out = "example.com\n", .cut = true}}},
       "plesk bin site --list: its output is longer than 256 MiB",
       "",
       {}},
      {"site list killed by a signal, its standard error kept",
       {{"site", {.err = "Segmentation fault\n", .signal = SIGSEGV}}},
       "plesk bin site --list: signal: segmentation fault: Segmentation fault",
       "",
       {}},
      {"empty site list", {{"site", {"\n \n"}}}, "plesk: the panel lists no domain", "", {}},
      {"customer list fails with the database",
       {{"customer", {"", 1, "no"}}, {"clients.columns", {"", 1}}},
       std::nullopt,
       "cli",
       {"panel database: clients: exit status 1" + kDbProblem},
       0},
      {"clients table check fails",
       {{"clients.columns",
         {"", 1, "ERROR 1146 (42S02) at line 1: Table 'psa.clients' doesn't exist\n"}}},
       std::nullopt,
       "cli",
       {"panel database: clients: exit status 1: ERROR 1146 (42S02) at line 1: Table "
        "'psa.clients' doesn't exist" +
        kDbProblem},
       3},
      {"domains lost a column",
       {{"domains.columns", {without("domains.columns", "htype\t")}}},
       std::nullopt,
       "cli",
       {"panel database: table domains has no column htype any more" + kDbProblem},
       3},
      {"a column check answers nothing",
       {{"domain_aliases.columns", {""}}},
       std::nullopt,
       "cli",
       {"panel database: table domain_aliases has no column id any more" + kDbProblem},
       3},
      {"domains query fails",
       {{"domains", {"1\texample.com\n", 2, "ERROR 2013 (HY000): Lost connection"}}},
       std::nullopt,
       "cli",
       {"panel database: exit status 2: ERROR 2013 (HY000): Lost connection" + kDbProblem},
       3},
      {"the program cannot start for the clients query",
       {{"clients", {.notStarted = Error("posix_spawn: Resource temporarily unavailable")}}},
       std::nullopt,
       "cli",
       {"panel database: posix_spawn: Resource temporarily unavailable" + kDbProblem},
       3},
      {"aliases query fails without standard error",
       {{"domain_aliases", {"", 137, ""}}},
       std::nullopt,
       "cli",
       {"panel database: exit status 137" + kDbProblem},
       3},
      {"the database lacks a listed domain",
       {{"site", {extraSites + "Missing.example.com\n"}}},
       std::nullopt,
       "cli",
       {"panel database disagrees with the panel's own list (missing.example.com): keeping "
        "what the CLI says"},
       3},
      {"four listed domains missing: three named, then an ellipsis",
       {{"site", {extraSites + "a.test\nb.test\nc.test\nd.test\n"}}},
       std::nullopt,
       "cli",
       {"panel database disagrees with the panel's own list (a.test, b.test, c.test, \u2026): "
        "keeping what the CLI says"},
       3},
      {"the database knows more than the list",
       {{"site", {"example.com\n"}}},
       std::nullopt,
       "cli+db",
       {},
       5},
      {"plan templates lost a column",
       {{"Templates.columns", {without("Templates.columns", "type\t")}}},
       std::nullopt,
       "cli+db",
       {"service plans: table Templates has no column type any more" + kDash +
        "the subscriptions are reported without their plan"},
       5},
      {"system users query fails",
       {{"sys_users", {"", 1, "ERROR 1054 (42S22): Unknown column 'u.login'"}}},
       std::nullopt,
       "cli+db",
       {"system users: exit status 1: ERROR 1054 (42S22): Unknown column 'u.login'" + kDash +
        "the sites are reported without the account that serves them"},
       5},
      {"address check fails, then mail fails too",
       {{"IP_Addresses.columns", {"", 1}}, {"mail", {"", 1, "gone"}}},
       std::nullopt,
       "cli+db",
       {"served addresses: IP_Addresses: exit status 1" + kDash +
            "the sites are reported without the address they are served on",
        "mail service: exit status 1: gone" + kDash +
            "the sites are reported without the panel's word on their mail"},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetAnswers(c.answers);
    Inventory inv;
    Status st = read(inv);
    if (c.error) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), *c.error);
      EXPECT_EQ(inv.Source, "plesk");
      EXPECT_EQ(inv.Collected, "agent");
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(inv.Method, c.method);
    EXPECT_EQ(inv.Problems, c.problems);
    EXPECT_EQ(inv.Clients.size(), c.clients);
    if (c.method == "cli") {
      // The command line's thin view: positions for ids, no detail.
      for (const Domain& d : inv.Domains) {
        EXPECT_EQ(d.Name, d.ASCIIName);
        EXPECT_TRUE(d.HostingType.empty());
        EXPECT_TRUE(d.Aliases.empty());
      }
      for (const Client& cl : inv.Clients) {
        EXPECT_EQ(cl.Status, 0);
        EXPECT_TRUE(cl.State.empty());
      }
    }
  }
}

// The details that a failing step would have filled stay empty; the others are there.
TEST_F(PleskTest, FailedStepChangesNothing) {
  answer("served", {"1\t10.0.0.1\n", 1, "broken pipe"});
  Inventory inv;
  ASSERT_TRUE(read(inv).has_value());
  for (const Domain& d : inv.Domains) EXPECT_TRUE(d.Addresses.empty()) << d.Name;
  EXPECT_EQ(inv.Domains[0].SystemUser, "jdoe_web");
  EXPECT_EQ(inv.Domains[0].MailService, "enabled");
}

TEST_F(PleskTest, CommandLineView) {
  answers({{"site", {"Example.org\r\nthree.dots.example.com\r\nexample.com\n"}},
           {"customer", {"admin\nAdmin\n  jdoe  \n"}},
           {"clients.columns", {"", 1}}});
  Inventory inv;
  ASSERT_TRUE(read(inv).has_value());
  ASSERT_EQ(inv.Domains.size(), 3u);
  // One-dot names first in listed order, then the two-dot name; ids by that order.
  EXPECT_EQ(inv.Domains[0].Name, "example.org");
  EXPECT_EQ(inv.Domains[1].Name, "example.com");
  EXPECT_EQ(inv.Domains[2].Name, "three.dots.example.com");
  EXPECT_EQ(inv.Domains[2].ID, 3);
  ASSERT_EQ(inv.Clients.size(), 3u);
  EXPECT_EQ(inv.Clients[0].Type, "admin");
  EXPECT_EQ(inv.Clients[1].Type, "customer") << "only \"admin\" exactly is the admin";
  EXPECT_EQ(inv.Clients[2].Login, "jdoe");
  EXPECT_EQ(inv.Clients[2].ID, 3);
  EXPECT_TRUE(encode(inv).starts_with(
      R"({"source":"plesk","collected":"agent","method":"cli","problems":)"));
}

// Output that no panel should print: the reader keeps going and reports what the rules say.
TEST_F(PleskTest, BadOutput) {
  struct Case {
    std::string name;
    std::map<std::string, Answer> answers;
    std::string method;
    std::vector<std::pair<int64_t, std::string>> domains;  // id and name, in order
  } cases[] = {
      {"CRLF line endings",
       {{"site", {"example.com\r\nexample.org\r\n"}},
        {"domains",
         {"1\texample.com\texample.com\t0\t3\tvrt_hst\t0\t2024-01-15\r\n"
          "2\texample.org\t\t0\t3\tvrt_hst\t0\r\n"}}},
       "cli+db",
       {{1, "example.com"}, {2, "example.org"}}},
      {"NUL bytes and invalid UTF-8 in names",
       {{"site", {"a\0b.example\n"s + "caf\xC3\xA9.example\n\xFF.example\n"}},
        {"domains",
         {"1\ta\0b.example\t\t0\t0\t\t0\n"s +
          "2\tcaf\xC3\xA9.example\tCAF\xC3\x89.example\t0\t0\t\t0\n"
          "3\t\xFF.example\t\t0\t0\t\t0\n"}}},
       "cli+db",
       {{1, "a\0b.example"s}, {2, "caf\xC3\xA9.example"}, {3, "\xFF.example"}}},
      {"missing and extra tabs",
       {{"site", {"example.com\n"}},
        {"domains",
         {"1\texample.com\texample.com\t0\t3\tvrt_hst\n"
          "2\texample.com\t\t0\t3\tvrt_hst\t0\t2024-01-15\textra\t\tfields\n"
          "\t\t\t\t\t\t\n"}},  // blank after trimming: skipped
        {"domain_aliases", {"1\tshort.example\t\t2\n"}}},
       "cli+db",
       {{2, "example.com"}}},
      {"ids that are not numbers",
       {{"site", {"example.com\n"}}, {"domains", {"x1\texample.com\t\t0x1\tthree\t\tnone\n"}}},
       "cli+db",
       {{0, "example.com"}}},
      {"duplicate ids",
       {{"site", {"example.com\nexample.org\n"}},
        {"domains", {"1\texample.com\t\t0\t0\t\t0\n1\texample.org\t\t0\t0\t\t0\n"}}},
       "cli+db",
       {{1, "example.com"}, {1, "example.org"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetAnswers(c.answers);
    Inventory inv;
    ASSERT_TRUE(read(inv).has_value());
    EXPECT_EQ(inv.Method, c.method) << ::testing::PrintToString(inv.Problems);
    std::vector<std::pair<int64_t, std::string>> got;
    for (const Domain& d : inv.Domains) got.emplace_back(d.ID, d.Name);
    EXPECT_EQ(got, c.domains);
    const std::string json = encode(inv);
    EXPECT_EQ(json.find('\0'), std::string::npos);
  }
}

TEST_F(PleskTest, DuplicateIdsIndexTheLaterRow) {
  answers({{"site", {"example.com\nexample.org\n"}},
           {"domains", {"1\texample.com\t\t0\t0\t\t0\n1\texample.org\t\t0\t0\t\t0\n"}},
           {"domain_aliases", {"7\talias.example\t\t1\ttrue\n"}},
           {"clients",
            {"1\ta\tclient\t0\t2\t\t\t\n2\tb\tclient\t0\t0\t\t\t\n"
             "2\tc\treseller\t0\t0\t\t\t\n"}}});
  Inventory inv;
  ASSERT_TRUE(read(inv).has_value());
  ASSERT_EQ(inv.Domains.size(), 2u);
  EXPECT_TRUE(inv.Domains[0].Aliases.empty());
  ASSERT_EQ(inv.Domains[1].Aliases.size(), 1u);
  EXPECT_TRUE(inv.Domains[1].Aliases[0].Web);
  ASSERT_EQ(inv.Clients.size(), 3u);
  EXPECT_EQ(inv.Clients[0].OwnerLogin, "c");
}

TEST_F(PleskTest, HundredThousandDomains) {
  std::string sites;
  std::string rows;
  for (int i = 1; i <= 100'000; ++i) {
    const std::string name = "site" + std::to_string(i) + ".example";
    sites += name + "\n";
    rows += std::to_string(i) + "\t" + name + "\t\t0\t1\tvrt_hst\t0\t2024-01-01\n";
  }
  answers({{"site", {sites}}, {"domains", {rows}}});
  Inventory inv;
  ASSERT_TRUE(read(inv).has_value());
  EXPECT_EQ(inv.Method, "cli+db");
  ASSERT_EQ(inv.Domains.size(), 100'000u);
  EXPECT_EQ(inv.Domains.back().Name, "site100000.example");
}

// ---- Through the fake program ----

const std::string kFakeBin = kTestdata + "/plesk/bin";

// Whether the process group has ended within 30 s: a killed member of the group may take a
// while to be reaped by its new parent on a loaded machine.
bool groupGone(int pgid) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The fake panel program (testdata/plesk/bin/plesk) first on PATH, for what only a real
// program shows: a run that outlives its limit, and a program that is not there. It answers
// as the healthy panel except where a test writes an answer into its case directory.
class PleskProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    dir_ = tmp_.file("case");
    fs::create_directory(dir_);
    ::setenv("PATH", (kFakeBin + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("QV_PLESK_CASE", dir_.c_str(), 1);
    ::setenv("QV_PLESK_PIDFILE", (dir_ + "/pid").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("QV_PLESK_CASE");
    ::unsetenv("QV_PLESK_PIDFILE");
  }

  // Makes the call called name (as PleskTest names them) print a partial answer and a line
  // on standard error, write its process id to the pid file, and hang for 120 s.
  void hangAt(const std::string& name) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    std::ofstream(dir_ + "/" + name + ".out") << "1\tpartial";
    std::ofstream(dir_ + "/" + name + ".err") << "still thinking\n";
    std::ofstream(dir_ + "/" + name + ".hang") << "";
  }

  // Reads with the real runner; the context outlasts the fake's hang, so only the limit
  // can end a run early.
  Status read(Inventory& out, std::chrono::milliseconds limit) {
    PleskOptions options;
    options.limit = limit;
    return plesk(Context().withTimeout(10min), qv::run, out, options);
  }

  test::TempDir tmp_;
  std::string dir_;
  std::string oldPath_;
};

// A program that outlives its limit is stopped with everything it started, and costs only
// its own step. The limit leaves the other runs, and the hanging one's answer and process
// id, ample time on a loaded machine; the fake then sleeps 120 s, so a reader that waited
// for it, or for the sleep that still holds its output, would take more than the minute
// allowed.
TEST_F(PleskProgram, HangingProgramIsStopped) {
  ASSERT_TRUE(hasPlesk());
  struct Case {
    std::string name;
    std::string answer;
    std::optional<std::string> error;
    std::string problem;
  } cases[] = {
      {"site list", "site", "plesk bin site --list: timed out after 5s: still thinking", ""},
      {"main query", "clients", std::nullopt,
       "panel database: timed out after 5s: still thinking" + kDbProblem},
      {"detail query", "mail", std::nullopt,
       "mail service: timed out after 5s: still thinking" + kDash +
           "the sites are reported without the panel's word on their mail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hangAt(c.answer);
    Inventory inv;
    const auto start = std::chrono::steady_clock::now();
    Status st = read(inv, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    if (c.error) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), *c.error);
    } else {
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(inv.Problems, std::vector<std::string>{c.problem});
    }
    const std::string pid = readText(dir_ + "/pid");
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(groupGone(std::stoi(pid))) << "the script or its sleep is still running";
  }
}

TEST_F(PleskProgram, ProgramMissing) {
  ::setenv("PATH", dir_.c_str(), 1);
  EXPECT_FALSE(hasPlesk());
  Inventory inv;
  Status st = read(inv, 20s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "plesk bin site --list: exec: \"plesk\": executable file not found in $PATH");
}

TEST(PleskSteps, SplitRows) {
  struct Case {
    std::string name;
    std::string out;
    std::vector<Row> rows;
  } cases[] = {
      {"empty", "", {}},
      {"blank lines skipped", "\n  \n\t\n1\tx\n\n", {{"1", "x"}}},
      {"NULL exactly is empty", "NULL\tNULL \tnull\t NULL", {{"", "NULL ", "null", " NULL"}}},
      {"fields untrimmed, edge tabs give empty fields", " a \t\tb\t\n", {{" a ", "", "b", ""}}},
      {"CRLF stays on the last field", "1\t2\r\n", {{"1", "2\r"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitRows(c.out), c.rows);
  }
  EXPECT_EQ(splitLines(" a \r\n\n\tb\n \n"), (std::vector<std::string>{"a", "b"}));
}

TEST(PleskSteps, TrimmedIntOr0) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {{"42", 42}, {" 7\r", 7}, {"-3", -3},  {"+5", 5},
               {"", 0},    {"12a", 0},  {"0x10", 0}, {"99999999999999999999", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimmedIntOr0(c.in), c.want);
  }
}

TEST(PleskSteps, AbsentComparesLowerCaseNamesOfBoth) {
  Inventory cli;
  for (std::string name : {"Example.com", "b.example", "xn--caf-dma.example"}) {
    cli.Domains.push_back(Domain{.Name = name});
  }
  Inventory db;
  db.Domains.push_back(Domain{.Name = "example.com", .ASCIIName = "example.com"});
  db.Domains.push_back(Domain{.Name = "café.example", .ASCIIName = "XN--CAF-DMA.example"});
  EXPECT_EQ(absent(cli, db), std::vector<std::string>{"b.example"});
}

}  // namespace
}  // namespace qv::inventory
