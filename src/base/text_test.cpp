#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::text {
namespace {

TEST(Text, FieldsAndLines) {
  EXPECT_EQ(fields("  a \t b\n c  "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(fields(" \t\n").empty());
  auto f = fields("x y");
  EXPECT_EQ(field(f, 1), "y");
  EXPECT_EQ(field(f, 5), "");
  EXPECT_EQ(lines("a\nb\n"), (std::vector<std::string_view>{"a", "b", ""}));
  EXPECT_EQ(trim(" \t x y \r\n"), "x y");
}

TEST(Text, CursorsAndEarlyStop) {
  std::string_view rest = "  cpu 12\t34 ";
  EXPECT_EQ(nextField(rest), "cpu");
  EXPECT_EQ(nextField(rest), "12");
  EXPECT_EQ(nextField(rest), "34");
  EXPECT_EQ(nextField(rest), "");
  EXPECT_EQ(nextField(rest), "");

  std::vector<std::string_view> seen;
  eachLine("a\nstop\nc", [&](std::string_view l) {
    seen.push_back(l);
    return l != "stop";
  });
  EXPECT_EQ(seen, (std::vector<std::string_view>{"a", "stop"}));
}

TEST(Text, ParseInt) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"-12", -12},
      {"+7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
      {"+-1", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(parseInt(c.in), c.want);
  }
  EXPECT_EQ(parseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parseUint("-1"), std::nullopt);
}

TEST(Text, ParseDouble) {
  struct Case {
    std::string_view in;
    std::optional<double> want;
  } cases[] = {
      {"0.29", 0.29},     {"-1.5", -1.5},        {"+2", 2.0},           {"1e3", 1000.0},
      {"", std::nullopt}, {"1,5", std::nullopt}, {"abc", std::nullopt}, {"1e999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(parseDouble(c.in), c.want);
  }
}

TEST(Text, Quote) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"30", R"("30")"},     {"a\"b\\c", R"("a\"b\\c")"}, {"tab\there\n", R"("tab\there\n")"},
      {"\x01", R"("\x01")"}, {"\xff", R"("\xff")"},       {"grüße µs", "\"grüße µs\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(quote(c.in), c.want);
  }
}

// Texts from outside as a terminal shows them: as they are while every character prints,
// quoted as soon as one could forge a line or a terminal sequence.
TEST(Text, Shown) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain", "web1.example.net", "web1.example.net"},
      {"blanks, quotes and backslashes print", R"(disk "full" \ now)", R"(disk "full" \ now)"},
      {"UTF-8 prints", "grüße µs 日本", "grüße µs 日本"},
      {"empty", "", ""},
      {"a forged line", "disk full\nquorvane-agent: 12 domains",
       R"("disk full\nquorvane-agent: 12 domains")"},
      {"a carriage return", "ok\rERROR", R"("ok\rERROR")"},
      {"a terminal sequence", "x\x1b[2J\x1b]0;title\x07", R"("x\x1b[2J\x1b]0;title\a")"},
      {"a C1 control (CSI)", "x\u009b2J", R"("x\u009b2J")"},
      {"DEL", "a\x7f", R"("a\x7f")"},
      {"the line separator", "a\u2028b", R"("a\u2028b")"},
      {"invalid UTF-8", "a\xff", R"("a\xff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(c.in), c.want);
  }
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(validUtf8("plain µ €"));
  EXPECT_FALSE(validUtf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(validUtf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(validUtf8("\xe2\x82"));      // truncated
}

TEST(Text, Lower) {
  EXPECT_EQ(lower("MÜNCHEN.Example"), "münchen.example");
  EXPECT_EQ(lower("\xFF"
                  "ABC"),
            "\xFF"
            "abc");
}

}  // namespace
}  // namespace qv::text
