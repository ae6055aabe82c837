#include "cmd/flags.h"

#include <gtest/gtest.h>

namespace qv::cmd {
namespace {

TEST(Flags, ParseBoolTakesTheUsualSpellings) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(yes);
    EXPECT_EQ(parseBool(yes), true);
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(no);
    EXPECT_EQ(parseBool(no), false);
  }
  for (const char* bad : {"", "yes", "no", "tRUE", "2", " true", "on"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseBool(bad), std::nullopt);
  }
}

// The agent's four flags, as the entry defines them, with their defaults.
struct Values {
  std::string config = "/etc/quorvane/agent.yaml";
  std::string state = "/var/lib/quorvane/agent.db";
  bool t = false;
  bool version = false;

  bool operator==(const Values&) const = default;
};

TEST(Flags, ParsesTheCommandLineLikeTheUsualFlagRules) {
  using O = FlagSet::Outcome;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    O outcome;
    std::string error;
    Values want;
    std::vector<std::string> words;
  } cases[] = {
      {"nothing", {}, O::kOk, "", {}, {}},
      {"text flag takes the next word",
       {"-config", "/x.yaml", "status"},
       O::kOk,
       "",
       {.config = "/x.yaml"},
       {"status"}},
      {"text flag after =", {"-state=/tmp/a.db"}, O::kOk, "", {.state = "/tmp/a.db"}, {}},
      {"two dashes", {"--config", "/c", "--t"}, O::kOk, "", {.config = "/c", .t = true}, {}},
      {"empty value after =", {"-config="}, O::kOk, "", {.config = ""}, {}},
      {"value holding =", {"-config=a=b"}, O::kOk, "", {.config = "a=b"}, {}},
      {"next word taken even when it looks like a flag",
       {"-config", "-t"},
       O::kOk,
       "",
       {.config = "-t"},
       {}},
      {"last one wins", {"-config", "/a", "-config", "/b"}, O::kOk, "", {.config = "/b"}, {}},
      {"bare switch", {"-version"}, O::kOk, "", {.version = true}, {}},
      {"switch with =false", {"-t=false"}, O::kOk, "", {}, {}},
      {"switch with =T", {"-t=T"}, O::kOk, "", {.t = true}, {}},
      {"switch takes no next word", {"-t", "false"}, O::kOk, "", {.t = true}, {"false"}},
      {"stops at the first word",
       {"status", "-config", "/x"},
       O::kOk,
       "",
       {},
       {"status", "-config", "/x"}},
      {"a lone dash is a word", {"-", "-t"}, O::kOk, "", {}, {"-", "-t"}},
      {"double dash is consumed", {"-t", "--", "-version"}, O::kOk, "", {.t = true}, {"-version"}},
      {"empty word stops", {"", "-t"}, O::kOk, "", {}, {"", "-t"}},
      {"enrol with token",
       {"enrol", "abc123", "extra"},
       O::kOk,
       "",
       {},
       {"enrol", "abc123", "extra"}},
      {"help", {"-h"}, O::kHelp, "", {}, {}},
      {"long help", {"-help"}, O::kHelp, "", {}, {}},
      {"double-dash help", {"--help"}, O::kHelp, "", {}, {}},
      {"help with a value", {"--h=1"}, O::kHelp, "", {}, {}},
      {"help after other flags", {"-t", "-h", "-x"}, O::kHelp, "", {.t = true}, {}},
      {"undefined flag", {"-x"}, O::kError, "flag provided but not defined: -x", {}, {}},
      {"undefined with value",
       {"--verbose=1"},
       O::kError,
       "flag provided but not defined: -verbose",
       {},
       {}},
      {"flag names are case-sensitive",
       {"-T"},
       O::kError,
       "flag provided but not defined: -T",
       {},
       {}},
      {"missing argument", {"-config"}, O::kError, "flag needs an argument: -config", {}, {}},
      {"missing argument after others",
       {"-t", "--state"},
       O::kError,
       "flag needs an argument: -state",
       {.t = true},
       {}},
      {"bad boolean",
       {"-t=x"},
       O::kError,
       "invalid boolean value \"x\" for -t: parse error",
       {},
       {}},
      {"empty boolean",
       {"-version="},
       O::kError,
       "invalid boolean value \"\" for -version: parse error",
       {},
       {}},
      {"boolean quoted with escapes",
       {"-t=a\tb"},
       O::kError,
       "invalid boolean value \"a\\tb\" for -t: parse error",
       {},
       {}},
      {"three dashes", {"---x"}, O::kError, "bad flag syntax: ---x", {}, {}},
      {"equals first", {"-=x"}, O::kError, "bad flag syntax: -=x", {}, {}},
      {"two dashes and equals", {"--=x"}, O::kError, "bad flag syntax: --=x", {}, {}},
      {"error stops before later flags",
       {"-x", "-t"},
       O::kError,
       "flag provided but not defined: -x",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Values got;
    FlagSet flags;
    flags.addBool("version", &got.version, "print version information and exit");
    flags.addText("config", &got.config, "configuration file");
    flags.addText("state", &got.state, "durable state: spool, credential, last inventory");
    flags.addBool("t", &got.t, "validate the configuration and exit");

    const FlagSet::Parsed p = flags.parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(p.words, c.words);
  }
}

}  // namespace
}  // namespace qv::cmd
