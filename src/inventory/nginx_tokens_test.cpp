/*
 * Tests the tokenizer by writing each callback as a short string and comparing the list with the
 * expected one. The helper feeds a text whole or in equal pieces, ends it with finish and can
 * report whether feed took everything. One test runs a table of syntax cases at several piece
 * sizes; the other tries the limit on a directive's length at its edge and past it.
 */
#include "inventory/nginx_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::inventory {
namespace {

// The directives of a text as "word|word;" "word{" "}", the text fed in pieces of size
// step (0: at once).
std::vector<std::string> directives(std::string_view text, size_t step = 0,
                                    size_t max = size_t{1} << 20, bool* fit = nullptr) {
  std::vector<std::string> out;
  NginxTokens tokens(
      [&](const std::vector<std::string>& words, NginxEnd end) {
        std::string d;
        // The words "a" and "b" before a semicolon become "a|b;". An empty word leaves its
        // separators side by side, as in "a||b;".
        for (size_t i = 0; i < words.size(); ++i) d += (i ? "|" : "") + words[i];
        d += end == NginxEnd::kSemicolon ? ";" : end == NginxEnd::kBlockOpen ? "{" : "}";
        out.push_back(d);
      },
      max);
  bool ok = true;
  if (step == 0) {
    ok = tokens.feed(text);
  } else {
    // Feeding stops at the first refusal. The last piece may be shorter than step, as substr stops
    // at the end of the text.
    for (size_t i = 0; i < text.size() && ok; i += step) ok = tokens.feed(text.substr(i, step));
  }
  // finish never calls back, so it adds nothing to out, whether or not the text was taken whole.
  tokens.finish();
  if (fit != nullptr) *fit = ok;
  return out;
}

TEST(NginxTokens, AsNginxReadsThem) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    std::string text;
    V want;
  } cases[] = {
      {"words and ends", "a b  c;\nd {\n}\n", {"a|b|c;", "d{", "}"}},
      {"ends need no blanks", "a b;c{d;}", {"a|b;", "c{", "d;", "}"}},
      {"a double-quoted string spans lines and hides ends and braces",
       "add_header X \"hello\nserver { server_name v.example; }\n\";\nroot /a;",
       {"add_header|X|hello\nserver { server_name v.example; }\n;", "root|/a;"}},
      {"a single-quoted string the same", "a 'x;}{#y\n';b;", {"a|x;}{#y\n;", "b;"}},
      {"escaped quotes stay inside the string", R"(a "x\"y;" 'p\'q';)", {"a|x\"y;|p'q;"}},
      {"escapes: \\t \\n \\r \\\\ become their characters, others stay",
       R"(a "t\tn\nr\rb\\s\$";)",
       {"a|t\tn\nr\rb\\s\\$;"}},
      {"an escaped end outside quotes is part of the word", R"(a b\;c;)", {"a|b\\;c;"}},
      {"# begins a comment at the start of a word", "a b; # c;\n d #e;\n;", {"a|b;", "d;"}},
      {"# inside a word is a character", "a b#c;", {"a|b#c;"}},
      {"# inside quotes is a character", "a \"#b\";", {"a|#b;"}},
      {"a comment hides ends up to the line's end only", "# x; }\nserver {", {"server{"}},
      {"an empty quoted word is a word", "a \"\" b;", {"a||b;"}},
      {"${name} is a variable, not a block", "root /srv/${host}/x;", {"root|/srv/${host}/x;"}},
      {"words before } are dropped", "a { b c }", {"a{", "}"}},
      {"an unterminated string drops the rest",
       "a;\nb \"open\nserver { server_name v.example; }\n",
       {"a;"}},
      {"an unterminated directive is dropped", "a; b c", {"a;"}},
      {"CRLF line ends are blanks", "a b;\r\nc;\r\n", {"a|b;", "c;"}},
      {"a lone ; and {", ";{}", {";", "{", "}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(directives(c.text), c.want);
    // A token split between pieces reads the same.
    for (size_t step : {1, 2, 3, 7}) {
      // Size 1 puts a cut between every two characters, so inside each escape, "${" and quoted
      // word; the larger sizes move the cuts elsewhere.
      SCOPED_TRACE(step);
      EXPECT_EQ(directives(c.text, step), c.want);
    }
  }
}

TEST(NginxTokens, DirectiveBound) {
  bool fit = false;
  // "a" and eight x make 9 counted bytes, just the bound, which still fits. The count restarts
  // after the semicolon, so "b" is not added to them.
  EXPECT_EQ(directives("a " + std::string(8, 'x') + ";b;", 0, 9, &fit),
            (std::vector<std::string>{"a|xxxxxxxx;", "b;"}));
  EXPECT_TRUE(fit);
  // Blanks are not counted, a string is: the bound stops the reading inside it.
  EXPECT_EQ(directives("a;b \"" + std::string(20, 'x') + "\";c;", 3, 10, &fit),
            (std::vector<std::string>{"a;"}));
  // "b" counts 1 and nine x bring it to 10; the tenth x makes 11, and feed refuses. "a;" had been
  // delivered by then, and "c;" is not reached.
  EXPECT_FALSE(fit);
}

}  // namespace
}  // namespace qv::inventory
