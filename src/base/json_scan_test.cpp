/*
 * Exercises the scanner from whole documents down to single calls. Tables of short texts fix the
 * grammar through valid(), the decoding of strings and the integer ranges. The other tests walk
 * containers by hand, as a decoder would, and check the raw bytes handed back, the nesting limit
 * and how the first error ends a loop and stays in place.
 */
#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace qv::json {
namespace {

TEST(JsonScan, ValidatesDocuments) {
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"scalars", R"( [0, -0, 1.5, -2e10, 3E+2, 4e-3, true, false, null, "s"] )", true},
      {"nested", R"({"a":{"b":[[],{},[{"c":null}]]},"d":""})", true},
      {"white space everywhere", "\t{ \"a\" :\r\n[ 1 , 2 ] }\n", true},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00\ud800")", true},
      {"multi-byte UTF-8", "\"µ€😀\"", true},
      {"empty text", "", false},
      {"only white space", "  \n", false},
      {"two values", "1 2", false},
      {"leading zero", "01", false},
      {"lone minus", "-", false},
      {"fraction without digits", "1.", false},
      {"fraction without integer", ".5", false},
      {"exponent without digits", "1e+", false},
      {"plus sign", "+1", false},
      {"hex number", "0x10", false},
      {"misspelt literal", "tru", false},
      {"literal with suffix", "nullx", false},
      {"capital literal", "True", false},
      {"unterminated string", R"("abc)", false},
      {"control character in string", "\"a\tb\"", false},
      {"unknown escape", R"("\x41")", false},
      {"short unicode escape", R"("\u12")", false},
      {"non-hex unicode escape", R"("\u12G4")", false},
      {"invalid UTF-8 byte", "\"a\xff\"", false},
      {"overlong UTF-8", "\"\xc0\xaf\"", false},
      {"truncated UTF-8", "\"\xe2\x82\"", false},
      {"single quotes", "'a'", false},
      {"trailing comma in array", "[1,]", false},
      {"trailing comma in object", R"({"a":1,})", false},
      {"missing comma", "[1 2]", false},
      {"missing comma after empty object", R"({"a":{} "b":1})", false},
      {"missing colon", R"({"a" 1})", false},
      {"key without value", R"({"a":})", false},
      {"number as key", R"({1:2})", false},
      {"mismatched brackets", "[1}", false},
      {"unclosed object", R"({"a":[1]")", false},
      {"closing without opening", "]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid(c.text), c.valid);
  }
}

// The fast path looks at eight bytes at a time: a special byte must be seen at every
// position of the word and across word boundaries.
TEST(JsonScan, StringsCatchSpecialBytesAtEveryPosition) {
  // Scanning starts behind the opening quote, so the 24 letters fill three whole words: position 7
  // ends the first word and position 8 begins the second.
  for (size_t at = 0; at < 24; ++at) {
    SCOPED_TRACE(at);
    std::string plain(24, 'a');
    EXPECT_TRUE(valid("\"" + plain + "\""));
    std::string withQuote = plain;
    withQuote[at] = '"';
    // The string ends early at the inserted quote, so the text behind it makes finish() fail.
    EXPECT_FALSE(valid("\"" + withQuote + "\""));
    std::string withControl = plain;
    // 0x1f is the highest control character, next to the blank that is allowed.
    withControl[at] = '\x1f';
    EXPECT_FALSE(valid("\"" + withControl + "\""));
    std::string withBadByte = plain;
    // 0x80 is the lowest byte with its high bit set, and as a UTF-8 continuation byte it cannot
    // start a sequence.
    withBadByte[at] = '\x80';
    EXPECT_FALSE(valid("\"" + withBadByte + "\""));
    std::string withEscape = plain;
    // Inserted, not replaced, so all 24 letters must survive around the line break. At position 7
    // the backslash ends one word and the n starts the next.
    withEscape.insert(at, "\\n");
    // Held in a variable because the Scanner only views it; a temporary would be gone before
    // readString() runs.
    const std::string text = "\"" + withEscape + "\"";
    Scanner sc(text);
    std::string out;
    ASSERT_TRUE(sc.readString(out)) << sc.error();
    EXPECT_EQ(out, std::string(at, 'a') + "\n" + std::string(24 - at, 'a'));
  }
}

TEST(JsonScan, NestingIsBounded) {
  // The brackets balance in both texts, so depth alone decides between them.
  const int n = Scanner::kMaxDepth;
  EXPECT_TRUE(valid(std::string(n, '[') + std::string(n, ']')));
  EXPECT_FALSE(valid(std::string(n + 1, '[') + std::string(n + 1, ']')));
}

TEST(JsonScan, SkipValueHandsBackExactBytes) {
  // Blanks inside the value of "a" must come back, while those around the values must not. The
  // number -0.0E+1 would not survive a conversion.
  const std::string text = R"({"a": {"x" : [1, 2.50, "\u0041"]} , "b":"t\"x" ,"c": -0.0E+1 })";
  Scanner sc(text);
  ASSERT_TRUE(sc.beginObject());
  std::vector<std::pair<std::string, std::string>> got;
  std::string_view key;
  while (sc.nextMember(key)) {
    // Copied before skipValue(), as the key view holds only until the next call.
    std::string name(key);
    std::string_view raw;
    ASSERT_TRUE(sc.skipValue(&raw)) << sc.error();
    got.emplace_back(name, std::string(raw));
  }
  // Also catches an error inside the loop, since nextMember() returns false for that as well as
  // for the closing bracket.
  ASSERT_TRUE(sc.finish()) << sc.error();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", R"({"x" : [1, 2.50, "\u0041"]})"}, {"b", R"("t\"x")"}, {"c", "-0.0E+1"}};
  EXPECT_EQ(got, want);
}

TEST(JsonScan, ReadsStringsWithEscapes) {
  struct Case {
    std::string name, text, want;
  };
  // The NUL case gives its length, because a std::string built from the bare literal would stop at
  // the NUL.
  const std::vector<Case> cases = {
      {"plain", R"("abc")", "abc"},
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"two-byte code point", R"("caf\u00e9")", "café"},
      {"surrogate pair", R"("\uD83D\uDE00")", "😀"},
      {"lone high surrogate", R"("a\ud800b")",
       "a\xEF\xBF\xBD"
       "b"},
      {"lone low surrogate", R"("\udc00")", "\xEF\xBF\xBD"},
      {"high surrogate before a plain escape", R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"NUL escape", R"("a\u0000b")", std::string("a\0b", 3)},
      {"raw UTF-8 kept", "\"µ€\"", "µ€"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scanner owned(c.text);
    std::string out;
    ASSERT_TRUE(owned.readString(out)) << owned.error();
    EXPECT_EQ(out, c.want);
    // A fresh scanner, as the first one has consumed the text. Both overloads must give the same
    // bytes whether or not the string held escapes.
    Scanner viewed(c.text);
    std::string_view view;
    ASSERT_TRUE(viewed.readString(view)) << viewed.error();
    EXPECT_EQ(view, c.want);
  }
}

TEST(JsonScan, ReadsIntegersInRange) {
  constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string text;
    int64_t min, max;
    bool ok;
    int64_t want;
  };
  // The two range errors arise in different places: 2147483648 parses and then exceeds max, while
  // 9223372036854775808 already overflows in from_chars().
  const std::vector<Case> cases = {
      {"0", kMin32, kMax32, true, 0},
      {"-0", kMin32, kMax32, true, 0},
      {"2147483647", kMin32, kMax32, true, kMax32},
      {"-2147483648", kMin32, kMax32, true, kMin32},
      {"2147483648", kMin32, kMax32, false, 0},
      {"-2147483649", kMin32, kMax32, false, 0},
      {"9223372036854775807", kMin64, kMax64, true, kMax64},
      {"-9223372036854775808", kMin64, kMax64, true, kMin64},
      {"9223372036854775808", kMin64, kMax64, false, 0},
      {"-9223372036854775809", kMin64, kMax64, false, 0},
      {"99999999999999999999999", kMin64, kMax64, false, 0},
      {"1.0", kMin64, kMax64, false, 0},
      {"1e3", kMin64, kMax64, false, 0},
      {"1E3", kMin64, kMax64, false, 0},
      {"\"1\"", kMin64, kMax64, false, 0},
      {"true", kMin64, kMax64, false, 0},
      {"null", kMin64, kMax64, false, 0},
      {"[1]", kMin64, kMax64, false, 0},
      {"01", kMin64, kMax64, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Scanner sc(c.text);
    // No case expects -7, so a value stored by a failed read would show.
    int64_t v = -7;
    const bool read = sc.readInt(v, c.min, c.max);
    const bool ok = read && sc.finish();
    EXPECT_EQ(ok, c.ok) << sc.error();
    if (c.ok) {
      EXPECT_EQ(v, c.want);
    } else {
      EXPECT_FALSE(sc.error().empty());
    }
    // Tests read, not ok: for "01" readInt() succeeds and stores 0, and only finish() refuses the
    // text.
    if (!read) {
      EXPECT_EQ(v, -7) << "a refused value must not be stored";
    }
  }
}

TEST(JsonScan, MembersAndElements) {
  // The first key holds an escape, so it is compared and stored from the decoded buffer, not from
  // the text.
  Scanner sc(R"({"\u0063pu": [ ], "list": [1, {}, []], "e": {}, "last": 4})");
  ASSERT_TRUE(sc.beginObject());
  std::vector<std::string> keys;
  std::string_view key;
  int elements = 0;
  while (sc.nextMember(key)) {
    keys.emplace_back(key);
    if (key == "list" || key == "cpu") {
      ASSERT_TRUE(sc.beginArray());
      while (sc.nextElement()) {
        ++elements;
        ASSERT_TRUE(sc.skipValue());
      }
    } else if (key == "e") {
      ASSERT_TRUE(sc.beginObject());
      // The empty object ends at the first call. That also clears the first-member flag, so the
      // outer loop expects the comma before "last".
      EXPECT_FALSE(sc.nextMember(key));
    } else {
      ASSERT_TRUE(sc.skipValue());
    }
  }
  ASSERT_TRUE(sc.finish()) << sc.error();
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "list", "e", "last"}));
  // The empty array adds nothing; 1, {} and [] count one each.
  EXPECT_EQ(elements, 3);
}

TEST(JsonScan, MemberLoopsRefuseMalformedContainers) {
  // Each text begins with a good {, so beginObject() succeeds and the error has to come later.
  // {"a":1,} fails at the } where a key must start, {"a":1] at the ] where a comma or } must come.
  const std::vector<std::string> cases = {
      R"({"a":{} "b":1})", R"({"a":1,})", R"({"a":1 "b":2})", R"({"a":1])", R"({"a")", "{",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    Scanner sc(text);
    ASSERT_TRUE(sc.beginObject());
    std::string_view key;
    while (sc.nextMember(key)) {
      if (sc.peek() == Kind::kObject) {
        ASSERT_TRUE(sc.beginObject());
        while (sc.nextMember(key)) sc.skipValue();
      } else {
        // The result can be ignored: after an error the next nextMember() returns false and ends
        // the loop.
        sc.skipValue();
      }
    }
    EXPECT_FALSE(sc.finish());
    EXPECT_FALSE(sc.error().empty());
  }
}

TEST(JsonScan, TypeErrorsNameWhatWasFound) {
  Scanner sc(R"({"a":"x"})");
  ASSERT_TRUE(sc.beginObject());
  std::string_view key;
  ASSERT_TRUE(sc.nextMember(key));
  int64_t v = 0;
  EXPECT_FALSE(sc.readInt(v, 0, 10));
  // {"a": takes offsets 0 to 4, so 5 is the opening quote of "x".
  EXPECT_EQ(sc.error(), "expected an integer, found string at offset 5");
  // The first error stays; later calls fail without replacing it.
  EXPECT_FALSE(sc.skipValue());
  EXPECT_FALSE(sc.finish());
  EXPECT_EQ(sc.error(), "expected an integer, found string at offset 5");
}

}  // namespace
}  // namespace qv::json
