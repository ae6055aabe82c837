/*
 * Compares whole output strings, so one wrong separator or escape fails a test. The first two
 * tests chain calls on a Writer that appends to a string owned by the test. The other two call
 * appendDouble and appendString directly, each table row with a fresh string.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::json {
namespace {

TEST(JsonWriter, NestedValuesAndSeparators) {
  std::string out;
  Writer w(out);
  w.beginObject();
  w.key("a").integer(-1);
  w.key("b").beginArray().string("x").boolean(true).null().endArray();
  w.key("c").beginObject().endObject();
  w.key("d").raw(R"({"k":[1,2]})");
  // The largest 64-bit unsigned value: going through a signed type would print -1, and a double
  // would round it up to 18446744073709551616.
  w.key("e").unsignedInteger(18446744073709551615ULL);
  w.endObject();
  EXPECT_EQ(out, R"({"a":-1,"b":["x",true,null],"c":{},"d":{"k":[1,2]},"e":18446744073709551615})");
}

// The printed form: one member or element per line, two blanks per level, ": " after a
// key, empty containers kept on one line; a top-level scalar has no line break at all.
TEST(JsonWriter, IndentedForm) {
  std::string out;
  Writer w(out, 2);
  w.beginObject();
  w.key("a").integer(1);
  w.key("b").beginArray().string("x").beginObject().key("k").boolean(false).endObject().endArray();
  w.key("c").beginObject().endObject();
  w.key("d").beginArray().endArray();
  w.endObject();
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    \"x\",\n"
            "    {\n"
            "      \"k\": false\n"
            "    }\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": []\n"
            "}");

  std::string scalar;
  Writer(scalar, 2).string("x");
  EXPECT_EQ(scalar, "\"x\"");
}

TEST(JsonWriter, DoublesAreShortestRoundTrip) {
  struct Case {
    double in;
    std::string_view want;
  } cases[] = {
      {8.5, "8.5"},    {12.6, "12.6"},         {100, "100"},
      {0, "0"},        {-0.25, "-0.25"},       {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"}, {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  // 0.1 + 0.2 needs 17 significant digits to read back as the same double, 12.6 only three. JSON
  // has no NaN or infinity, hence null.
  for (const auto& c : cases) {
    std::string out;
    appendDouble(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, StringEscaping) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"µ€😀", "\"µ€😀\""},
      {"bad\xff\xc3", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {std::string_view("nul\0x", 5), R"("nul\u0000x")"},
  };
  // Each invalid byte gets its own U+FFFD (EF BF BD), so the two in "bad" give two. The explicit
  // length 5 carries the text past its zero byte.
  for (const auto& c : cases) {
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace qv::json
