/*
 * Runs tables of log lines, whole chunks of text and hand-made site lists through the counting,
 * ranking and JSON functions, and compares complete results. The counting functions add to the
 * SiteCounts they are given, so each check starts from a zeroed one. The chunk test takes its
 * expected counts from countAccessLine, so it shows only that countLines agrees with that
 * function; the fixed expectations in the access line table are what pin the parsing itself.
 */
#include "metrics/site_counts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::metrics {
namespace {

struct AccessCase {
  const char* name;
  std::string line;
  // Compared as a whole, so a count landing in a wrong field fails the case as much as a missing
  // one.
  SiteCounts want;
};

// One line each: a request always; its class and bytes, or one "bad".
SiteCounts ok(int status, int64_t bytes) {
  SiteCounts c;
  c.req = 1;
  c.bytes = bytes;
  // Integer division leaves the first digit: 499 / 100 is 4 and sets s4xx, while 101 / 100 is 1
  // and leaves all four classes at zero.
  if (status / 100 == 2) c.s2xx = 1;
  if (status / 100 == 3) c.s3xx = 1;
  if (status / 100 == 4) c.s4xx = 1;
  if (status / 100 == 5) c.s5xx = 1;
  return c;
}
// The bytes and class fields stay zero: a line whose status parses but whose byte count does not
// must leave no partial count behind.
const SiteCounts kBad{.req = 1, .bad = 1};

TEST(CountAccessLine, Formats) {
  // In the escaped backslash case two backslashes precede the quote, an even number, so the quote
  // closes the request. The binary case passes its length because the text holds NUL bytes; the
  // ninth byte is the literal's own terminator, and the status read there is '2' and two NULs,
  // hence bad.
  const std::vector<AccessCase> cases = {
      {"common", R"(192.0.2.1 - - [10/Oct/2024:13:55:36 +0000] "GET / HTTP/1.1" 200 2326)",
       ok(200, 2326)},
      {"combined",
       R"(192.0.2.1 - frank [10/Oct/2024:13:55:36 +0000] "GET /a HTTP/1.1" 301 178 "http://r/" "Mozilla/5.0 X11")",
       ok(301, 178)},
      {"nginx main with forwarded-for",
       R"(2001:db8::1 - - [10/Oct/2024:13:55:36 +0000] "POST /x HTTP/2.0" 404 153 "-" "curl/8" "198.51.100.7")",
       ok(404, 153)},
      {"vhost_combined",
       R"(example.com:443 192.0.2.1 - - [10/Oct/2024:13:55:36 +0000] "GET / HTTP/1.1" 500 0 "-" "-")",
       ok(500, 0)},
      {"bytes dash is 0", R"(192.0.2.1 - - [d] "HEAD / HTTP/1.1" 304 -)", ok(304, 0)},
      {"escaped quote in the request", R"(192.0.2.1 - - [d] "GET /\"x\" HTTP/1.1" 200 5 "-" "ua")",
       ok(200, 5)},
      {"escaped backslash before the closing quote", R"(192.0.2.1 - - [d] "GET /\\" 200 7)",
       ok(200, 7)},
      {"empty request of a bad client", R"(192.0.2.1 - - [d] "" 400 0 "-" "-")", ok(400, 0)},
      {"1xx counts no class", R"(192.0.2.1 - - [d] "GET / HTTP/1.1" 101 0)", ok(101, 0)},
      {"nginx's 499", R"(192.0.2.1 - - [d] "GET / HTTP/1.1" 499 0)", ok(499, 0)},
      {"two blanks before the status", R"(h - - [d] "GET /"  200 9)", ok(200, 9)},
      {"empty line", "", kBad},
      {"no quote at all", "192.0.2.1 - - [d] GET / 200 10", kBad},
      {"unclosed request", R"(192.0.2.1 - - [d] "GET / HTTP/1.1 200 10)", kBad},
      {"nothing after the request", R"(192.0.2.1 - - [d] "GET / HTTP/1.1")", kBad},
      {"status not a number", R"(h - - [d] "GET /" abc 10)", kBad},
      {"status of four digits", R"(h - - [d] "GET /" 2000 10)", kBad},
      {"bytes missing", R"(h - - [d] "GET /" 200)", kBad},
      {"bytes not a number", R"(h - - [d] "GET /" 200 12x)", kBad},
      {"negative bytes", R"(h - - [d] "GET /" 200 -5)", kBad},
      {"bytes beyond 64 bits", R"(h - - [d] "GET /" 200 99999999999999999999)", kBad},
      {"an error log line", "2024/10/10 13:55:36 [error] 12#12: *1 open() failed", kBad},
      {"binary junk", std::string("\x00\xff\"\x01\" 2\x00", 9), kBad},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    SiteCounts got;
    countAccessLine(c.line, got);
    EXPECT_EQ(got, c.want);
  }
}

TEST(IsErrorLine, Levels) {
  // The first known level decides, so [info] ends the search before a later [error] in the
  // message. Apache's time field is cut after its last colon to something like "36.123456 2024",
  // which is no level, and the search moves on to the second field.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2024/10/10 13:55:36 [error] 12#12: *1 open() failed", true},
      {"2024/10/10 13:55:36 [crit] 12#12: *1 SSL_do_handshake() failed", true},
      {"2024/10/10 13:55:36 [alert] 12#12: worker process exited", true},
      {"2024/10/10 13:55:36 [emerg] 12#12: bind() failed", true},
      {"2024/10/10 13:55:36 [warn] 12#12: conflicting server name", false},
      {"2024/10/10 13:55:36 [notice] 12#12: signal process started", false},
      {"2024/10/10 13:55:36 [info] 12#12: client closed connection [error]", false},
      {"[Thu Oct 10 13:55:36.123456 2024] [core:error] [pid 9] [client 192.0.2.1:1] AH00126", true},
      {"[Thu Oct 10 13:55:36.123456 2024] [proxy_fcgi:crit] [pid 9] AH01071", true},
      {"[Thu Oct 10 13:55:36.123456 2024] [ssl:warn] [pid 9] AH01909", false},
      {"[Thu Oct 10 13:55:36.123456 2024] [mpm_event:notice] [pid 9] AH00489", false},
      {"[Thu Oct 10 13:55:36 2024] [error] [client 192.0.2.1] File does not exist", true},
      {"[Thu Oct 10 13:55:36 2024] [core:trace3] [pid 9] x [error]", false},
      {"PHP message: an error in text only", false},
      {"[unclosed error", false},
      {"", false},
      {"a [b] [c] [error] in the third field is message text", false},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(isErrorLine(line), want);
  }
}

TEST(CountLines, OnlyCompleteLinesCount) {
  SiteCounts c;
  countLines("h - - [d] \"GET /\" 200 1\nh - - [d] \"GET /\" 404 2\nh - - [d] \"GET /\" 5",
             LogKind::kAccess, c);
  // The third line has no newline and adds nothing, leaving two requests and 1 + 2 = 3 bytes.
  EXPECT_EQ(c, (SiteCounts{.req = 2, .s2xx = 1, .s4xx = 1, .bytes = 3}));
  SiteCounts e;
  countLines("x [error] a\nx [warn] b\nx [crit] c\nx [emerg] d", LogKind::kError, e);
  // [error] and [crit] count, [warn] does not, and the [emerg] line is still incomplete.
  EXPECT_EQ(e, (SiteCounts{.errors = 2}));
}

// A chunk of text counts as its lines one by one, wherever its lines fall against the 64-byte
// blocks it is scanned in: every line below at every offset from 0 to 64 bytes and more.
TEST(CountLines, AChunkCountsAsItsLinesWhereverTheyFall) {
  // The opening quote is byte 10 and the closing one byte 216, beyond the 128 bytes
  // requestEndQuick looks at, so requestEnd has to find it.
  const std::string longRequest = "h - - [d] \"GET /" + std::string(200, 'a') + "\" 200 77";
  std::vector<std::string> lines = {
      R"(192.0.2.1 - - [10/Oct/2024:13:55:36 +0000] "GET / HTTP/1.1" 200 2326 "-" "curl")",
      R"(h - - [d] "GET /\"x\" HTTP/1.1" 404 5 "-" "ua")",
      R"(h - - [d] "GET /\\" 500 7)",
      R"(h - - [d] "GET /\\\" 301 1" 302 8)",
      R"(h - - [d] "" 400 0)",
      R"(h - - [d] "GET / HTTP/1.1 200 10)",
      "no quote at all 200 10",
      "",
      longRequest,
      // Longer than any log line, with and without a request.
      "h - - [d] \"GET /\" 200 5 " + std::string(kMaxLogLine, 'z'),
      "h - - [d] \"GET /" + std::string(kMaxLogLine, 'q') + "\" 200 5",
      std::string(kMaxLogLine + 3, '"'),
      std::string("h \x00\x00 \"\x00\" 200 3", 15),
      std::string(63, 'x'),
      "h - - [d] \"" + std::string(58, 'y') + "\" 200 9",
      // The fields after the request in every shape near the usual one.
      R"(h - - [d] "GET /" 200 1234567 "-" "ua")",
      R"(h - - [d] "GET /" 200 12345678 "-" "ua")",
      R"(h - - [d] "GET /" 503 9999999)",
      R"(h - - [d] "GET /" 204 -)",
      R"(h - - [d] "GET /" 204 - "-")",
      R"(h - - [d] "GET /" 200  5 "-")",
      "h - - [d] \"GET /\" 200\t5",
      R"(h - - [d] "GET /" 200 5x "-")",
      R"(h - - [d] "GET /" 2x0 5)",
      R"(h - - [d] "GET /" 200 )",
      R"(h - - [d] "GET /" 200 0)",
      R"(h - - [d] "GET /" 999 1/2)",
  };
  // The request's closing quote on either side of the 128th byte of its line.
  for (size_t n = 113; n <= 119; ++n) {
    // The closing quote is byte 11 + n, so 124 to 130; with n = 116 it is byte 127, the last one
    // the quick search can return.
    lines.push_back("h - - [d] \"" + std::string(n, 'r') + "\" 302 6 \"-\"");
    // Here the second quote, byte 12 + n, is escaped and the real close comes three bytes later.
    // The quick search must refuse the escaped one even when it lies within the first 128 bytes.
    lines.push_back("h - - [d] \"" + std::string(n, 'r') + "\\\" 1\" 302 6 \"-\"");
  }
  std::string body;
  SiteCounts want;
  for (const std::string& line : lines) {
    body += line + "\n";
    // countAccessLine has no length limit of its own and would parse some of these lines as good
    // requests, so the limit that countLines applies is added by hand.
    if (line.size() > kMaxLogLine) {
      ++want.req;
      ++want.bad;
    } else {
      countAccessLine(line, want);
    }
  }
  // With its newline the first line takes shift + 1 bytes, so the body starts at bytes 1 to 71 and
  // passes through every remainder modulo 64. Shift 0 gives an empty first line, which is still
  // one bad request.
  for (size_t shift = 0; shift <= 70; ++shift) {
    SCOPED_TRACE(shift);
    // A first line of shift bytes (no request: one unparsable line), the lines, and a last one
    // without its end, which waits.
    const std::string text = std::string(shift, 'p') + "\n" + body + "h - - [d] \"GET /\" 200";
    SiteCounts got;
    countLines(text, LogKind::kAccess, got);
    SiteCounts expected = want;
    ++expected.req;
    ++expected.bad;
    EXPECT_EQ(got, expected);
  }
}

// Sets no status class, so req need not match the class counts; ranking looks only at req, errors
// and the name.
SiteTraffic site(std::string name, int64_t req, int64_t errors = 0) {
  SiteTraffic s;
  s.Site = std::move(name);
  s.Counts.req = req;
  s.Counts.errors = errors;
  return s;
}

TEST(RankSites, OrderEmptyAndOthers) {
  std::vector<SiteTraffic> in = {site("b", 5), site("idle", 0), site("a", 5), site("c", 9),
                                 site("err", 0, 3)};
  const std::vector<SiteTraffic> got = rankSites(in);
  std::vector<std::string> names;
  for (const SiteTraffic& s : got) names.push_back(s.Site);
  // "idle" goes because both its req and errors are zero, while "err" stays for its errors alone.
  // The tie at 5 requests is settled by name, "a" before "b".
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b", "err"}));

  std::vector<SiteTraffic> many;
  // Requests fall from 1000 to 898 without ties, so ranking keeps this order: s1099, with 901, is
  // the hundredth and last kept, and the three after it are summed.
  for (int i = 0; i < 103; ++i) many.push_back(site("s" + std::to_string(1000 + i), 1000 - i, 1));
  const std::vector<SiteTraffic> capped = rankSites(many);
  // Asserted rather than expected, since the lines below index into the result.
  ASSERT_EQ(capped.size(), kMaxSiteEntries + 1);
  EXPECT_EQ(capped[kMaxSiteEntries - 1].Site, "s1099");
  const SiteTraffic& others = capped.back();
  EXPECT_EQ(others.Site, "others");
  EXPECT_EQ(others.N, 3);
  EXPECT_EQ(others.Counts.req, 900 + 899 + 898);
  EXPECT_EQ(others.Counts.errors, 3);
}

TEST(WriteSites, KeysLeftOutWhenZero) {
  SiteTraffic a = site("a.example", 3);
  a.Also = {"b.example"};
  a.Counts.s2xx = 2;
  a.Counts.bad = 1;
  a.Counts.bytes = 10;
  SiteTraffic errorsOnly = site("e.example", 0, 4);
  SiteTraffic others = site("others", 7);
  others.N = 2;
  others.Counts.s5xx = 7;
  std::string out;
  json::Writer w(out);
  writeSites(w, {a, errorsOnly, others});
  // An exact string, so key order is checked too. "req" is written even at 0, as for e.example,
  // while a zero "n" or an empty "also" leaves its key out.
  EXPECT_EQ(out, R"([{"site":"a.example","also":["b.example"],"req":3,"2xx":2,"bytes":10,"bad":1},)"
                 R"({"site":"e.example","req":0,"errors":4},)"
                 R"({"site":"others","n":2,"req":7,"5xx":7}])");
}

}  // namespace
}  // namespace qv::metrics
