/*
 * Checks indented() from both sides: one table compares the whole output for accepted texts, the
 * other feeds texts that must be refused and looks at the start of the error message. Both rely on
 * the default indent of two blanks.
 */
#include "base/json_indent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::json {
namespace {

// The layout is the writer's own (JsonWriter.IndentedForm), and every scalar keeps its
// bytes: escapes stay as they were written, numbers are not reformatted.
TEST(JsonIndented, LaysOutLikeTheWriter) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // 12345678901234567890 does not fit an int64_t and 1.50 would lose its last zero as a double, so
  // these inputs show that scalars are copied, not converted.
  const std::vector<Case> cases = {
      {"nested", R"({"a":1,"b":["x",{"k":false}],"c":{},"d":[]})",
       "{\n  \"a\": 1,\n  \"b\": [\n    \"x\",\n    {\n      \"k\": false\n    }\n  ],\n"
       "  \"c\": {},\n  \"d\": []\n}"},
      {"member order kept", R"({"z":null,"a":true})", "{\n  \"z\": null,\n  \"a\": true\n}"},
      {"scalars keep their bytes", R"(["\u00e9\n",1.50,-0,1e3,12345678901234567890])",
       "[\n  \"\\u00e9\\n\",\n  1.50,\n  -0,\n  1e3,\n  12345678901234567890\n]"},
      {"white space dropped", " { \"a\" : [ 1 , 2 ] } \n", "{\n  \"a\": [\n    1,\n    2\n  ]\n}"},
      {"top-level scalar", R"("x")", R"("x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> got = indented(c.in);
    // Stops the test on failure, because the next check dereferences got.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(JsonIndented, RefusesWhatIsNotOneValue) {
  // One level more than the scanner's limit of 1000, with balanced brackets so that depth is the
  // sole reason to refuse it.
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  for (const std::string& bad :
       {std::string(), std::string(R"({"a":1} x)"), std::string(R"({"a":)"),
        std::string(R"({"a" 1})"), std::string("[1,]"), deep}) {
    // Shortened because the deep text is 2002 characters long.
    SCOPED_TRACE(bad.substr(0, 20));
    const Result<std::string> got = indented(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with("JSON: ")) << got.error().message();
  }
}

}  // namespace
}  // namespace qv::json
