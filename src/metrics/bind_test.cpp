/*
 * Tests the path from statistics document to record, first without a network and then through
 * BindReader against local servers. The BindDoc tests feed text to the decoder and compare whole
 * records, which also pins down which inputs give nothing. The BindChannel fixture runs an HTTP
 * server whose answer can be changed between samples, and counts requests to prove when the cache
 * was used. Sample times are passed in, so pauses of 10 and 300 seconds are tested without
 * waiting; only the stalled-server test spends real time.
 */
#include "metrics/bind.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "base/hostfs.h"
#include "base/json_scan.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace qv::metrics {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The files lie in the "bind" directory below the test data root.
std::string fixture(const std::string& name) {
  return HostFs().readFile(test::testdata() + "/bind/" + name);
}

// A document with every counter the record reads, each with its own value.
constexpr char kFull[] = R"({
  "json-stats-version": "1.7",
  "boot-time": "2026-03-14T09:26:53.418Z",
  "version": "9.18.49-1~deb12u3-Debian",
  "opcodes": {"QUERY": 6, "IQUERY": 0, "UPDATE": 7, "NOTIFY": 8},
  "rcodes": {"NOERROR": 1, "NXDOMAIN": 2, "REFUSED": 3, "SERVFAIL": 4, "FORMERR": 5, "NOTIMP": 99},
  "qtypes": {"A": 1000},
  "nsstats": {"Requestv4": 9, "Requestv6": 10, "ReqTCP": 11, "AuthQryRej": 12, "RecQryRej": 13},
  "zonestats": {"NotifyInv4": 14, "NotifyInv6": 1, "NotifyRej": 15, "SOAOutv4": 16, "SOAOutv6": 2,
                "AXFRReqv4": 17, "AXFRReqv6": 3, "IXFRReqv4": 18, "IXFRReqv6": 4,
                "XfrSuccess": 19, "XfrFail": 20},
  "views": {"_default": {"zones": [{"name": "a.test"}, {"name": "b.test"}, {"name": "c.test"}],
                         "resolver": {"stats": {"Queryv4": 5}}},
            "_bind": {"zones": [{"name": "authors.bind"}, {"name": "id.server"}]}},
  "memory": {"contexts": [{"id": "0x1", "name": "main", "total": 1}]}
})";

// The record expected from kFull. Most fields repeat the document's number; four are sums over
// IPv4 and IPv6: 14+1=15, 16+2=18, 17+3=20 and 18+4=22. Distinct values in the document make a
// mixed-up counter name show.
BindStats full() {
  BindStats b;
  b.NoError = 1, b.NXDomain = 2, b.Refused = 3, b.ServFail = 4, b.FormErr = 5;
  b.Queries = 6, b.Updates = 7, b.Notifies = 8;
  b.ReqV4 = 9, b.ReqV6 = 10, b.ReqTCP = 11, b.AuthRej = 12, b.RecRej = 13;
  b.NotifyIn = 15, b.NotifyRej = 15, b.SOAOut = 18, b.AXFRReq = 20, b.IXFRReq = 22;
  b.XfrSuccess = 19, b.XfrFail = 20;
  b.Version = "9.18.49-1~deb12u3-Debian";
  // 2026-03-14T09:26:53Z, with the .418 of the document dropped.
  b.BootTS = 1773480413;
  // The three zones of "_default"; the two of "_bind" are not counted.
  b.Zones = 3;
  return b;
}

// Joins both steps as readBind() does, so an empty result means either that the text did not
// decode or that it held none of the needed groups.
std::optional<BindStats> decode(std::string_view text) {
  std::optional<BindDoc> doc = decodeBindDoc(text);
  return doc ? fromBindDoc(*doc) : std::nullopt;
}

// The brackets sit inside the outer object, so the document is depth + 1 levels deep. The case at
// the limit therefore passes kMaxDepth - 1.
std::string nested(int depth) {
  return R"({"rcodes":{"NOERROR":1},"deep":)" + std::string(depth, '[') + std::string(depth, ']') +
         "}";
}

TEST(BindDoc, Decodes) {
  // Stands for a record that exists but has nothing to report, which is a different outcome from
  // std::nullopt.
  BindStats onlyZero;
  BindStats noerror1;
  noerror1.NoError = 1;
  // Starts from a zero record and sets only what a case expects, so the comparison also catches
  // any other field that was filled by mistake.
  auto with = [](auto set) {
    BindStats b;
    set(b);
    return b;
  };
  // Two cases need arithmetic. In the views case "_default" gives 3, "_BIND" 1 and "_bind2" 2,
  // since its null entry counts, and the views without a zone list give 0: 6 in all. The boot time
  // 10:26:53.999+01:00 is 09:26:53 UTC, the same second as in kFull.
  struct Case {
    std::string name;
    std::string text;
    std::optional<BindStats> want;
  } cases[] = {
      {"every counter", kFull, full()},
      {"a real server's document", fixture("stats.json"), with([](BindStats& b) {
         b.NoError = 1, b.NXDomain = 1, b.Refused = 1, b.Queries = 3, b.ReqV4 = 3, b.RecRej = 1;
         b.Version = "9.18.49-1~deb12u3-Debian";
         b.BootTS = 1797320196;
         b.Zones = 2;
       })},
      {"zonestats alone", R"({"zonestats":{"AXFRReqv4":1},"version":"9"})", std::nullopt},
      {"the three groups null", R"({"opcodes":null,"rcodes":null,"nsstats":null})", std::nullopt},
      {"an empty group is present", R"({"nsstats":{}})", onlyZero},
      {"one group suffices", R"({"opcodes":{"QUERY":2}})",
       with([](BindStats& b) { b.Queries = 2; })},
      {"AXFRReqv6 alone", R"({"rcodes":{},"zonestats":{"AXFRReqv6":4}})",
       with([](BindStats& b) { b.AXFRReq = 4; })},
      {"views: _bind left out, others counted",
       R"({"rcodes":{},"views":{"_default":{"zones":[{"name":"a"},{"name":"b"},{"name":"c"}]},
           "_bind":{"zones":[{"name":"x"},{"name":"y"}]},"_BIND":{"zones":[{"name":"z"}]},
           "_bind2":{"zones":[{"name":"z"},null]},"empty":{},"nozones":{"zones":null},"n":null}})",
       with([](BindStats& b) { b.Zones = 6; })},
      {"zones of objects without names",
       R"({"rcodes":{},"views":{"v":{"zones":[{},{"class":"IN"}]}}})",
       with([](BindStats& b) { b.Zones = 2; })},
      {"boot time with an offset, fraction dropped",
       R"({"rcodes":{},"boot-time":"2026-03-14T10:26:53.999+01:00"})",
       with([](BindStats& b) { b.BootTS = 1773480413; })},
      {"boot time not RFC 3339", R"({"rcodes":{},"boot-time":"14-Mar-2026 09:26:53.418"})",
       onlyZero},
      {"boot time without a zone", R"({"rcodes":{},"boot-time":"2026-03-14T09:26:53"})", onlyZero},
      {"the largest counter", R"({"rcodes":{"NOERROR":9223372036854775807}})",
       with([](BindStats& b) { b.NoError = INT64_MAX; })},
      {"a sum held at 64 bits",
       R"({"rcodes":{},"zonestats":{"SOAOutv4":9223372036854775807,"SOAOutv6":9}})",
       with([](BindStats& b) { b.SOAOut = INT64_MAX; })},
      {"a null counter is 0", R"({"rcodes":{"NOERROR":null}})", onlyZero},
      {"top-level null", "null", std::nullopt},
      {"other members of any shape",
       R"({"rcodes":{"NOERROR":1},"memory":[1,"x",{"a":[null,true,1.5]}],"views":{"v":{"resolver":[1.5]}}})",
       noerror1},
      {"nested as deep as the reader goes", nested(json::Scanner::kMaxDepth - 1), noerror1},
      {"nested deeper elsewhere", nested(10000), std::nullopt},
      // What does not decode gives nothing.
      {"garbage", "<html>404</html>", std::nullopt},
      {"empty", "", std::nullopt},
      {"cut off", std::string(kFull).substr(0, 200), std::nullopt},
      {"trailing garbage", std::string(kFull) + "x", std::nullopt},
      {"a list", "[1,2]", std::nullopt},
      {"beyond 64 bits", R"({"rcodes":{"NOERROR":18446744073709551616}})", std::nullopt},
      {"beyond signed 64 bits", R"({"rcodes":{"NOERROR":9223372036854775808}})", std::nullopt},
      {"negative", R"({"rcodes":{"NOERROR":-1}})", std::nullopt},
      {"negative in a counter not read", R"({"nsstats":{"Unused":-5}})", std::nullopt},
      {"a fraction", R"({"rcodes":{"NOERROR":1.5}})", std::nullopt},
      {"a string counter", R"({"rcodes":{"NOERROR":"1"}})", std::nullopt},
      {"a group that is a list", R"({"rcodes":[1]})", std::nullopt},
      {"a nested group", R"({"rcodes":{"NOERROR":{"x":1}}})", std::nullopt},
      {"a version that is a number", R"({"rcodes":{},"version":9})", std::nullopt},
      {"zones that is an object", R"({"rcodes":{},"views":{"v":{"zones":{}}}})", std::nullopt},
      {"a zone that is a string", R"({"rcodes":{},"views":{"v":{"zones":["a"]}}})", std::nullopt},
      {"a zone name that is a number", R"({"rcodes":{},"views":{"v":{"zones":[{"name":1}]}}})",
       std::nullopt},
      {"a view that is a list", R"({"rcodes":{},"views":{"v":[]}})", std::nullopt},
      {"invalid UTF-8", "{\"rcodes\":{},\"version\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so a zero record where nothing was expected fails, and the other way
    // round.
    EXPECT_EQ(decode(c.text), c.want);
  }
}

// BindDoc stores groups unfiltered: counters the record never uses and the "_bind" view are still
// there. Leaving them out is the work of fromBindDoc().
TEST(BindDoc, KeepsTheGroupsAsWritten) {
  std::optional<BindDoc> doc = decodeBindDoc(fixture("stats-1082-zones.json"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Views.at("_default"), 1082);
  EXPECT_EQ(doc->Views.at("_bind"), 4);
  // The lines below dereference these optionals, so the test has to stop here if one is empty.
  ASSERT_TRUE(doc->Rcodes && doc->Opcodes && doc->NSStats && doc->ZoneStats);
  EXPECT_EQ(doc->Rcodes->at("NOERROR"), 5);
  EXPECT_EQ(doc->Rcodes->at("BADCOOKIE"), 0);
  EXPECT_EQ(doc->ZoneStats->at("NotifyOutv4"), 151);
  EXPECT_EQ(doc->BootTime, "2026-12-15T07:37:10.959Z");
}

// The statistics channel as a loopback server whose answer the test changes between samples.
class BindChannel : public ::testing::Test {
 protected:
  // Status and body change together under the lock, because the handler reads them on the server's
  // side while the test runs. The new answer holds from the next request on.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Counts everything the server has seen since the fixture was set up, whichever reader sent it.
  int requests() { return static_cast<int>(server_.seen().size()); }

  // The sample times: t(0) is the first sample.
  timefmt::SysTime t(double secs) const {
    // Goes through nanoseconds so that fractions such as 29.999 survive.
    return start_ + std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::duration<double>(secs));
  }

  // The order of these members matters. The handler uses the mutex, status and body, so they are
  // built before the server and destroyed after it; the reader needs the server's address and
  // comes after both.
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = kFull;
  test::HttpServer server_{[this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    res.status = status_;
    res.set_content(body_, "application/json");
  }};
  BindReader reader_{server_.url() + "/json/v1"};
  const timefmt::SysTime start_ = timefmt::SysTime(seconds(1'773'480'000));
};

TEST_F(BindChannel, OneRequestPerTenSecondsWhileTheServerAnswers) {
  for (int s = 0; s < 25; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(reader_.bind(t(s)), full());
  }
  EXPECT_EQ(requests(), 3);  // at 0, 10 and 20 s
  const std::vector<test::Seen> seen = server_.seen();
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/json/v1");
  EXPECT_FALSE(seen[0].hasAuthorization);

  // Just short of 10 s after the last request: none; at 10 s: one.
  EXPECT_TRUE(reader_.bind(t(29.999)));
  EXPECT_EQ(requests(), 3);
  // Changed just before the sample at 30 s, so the 42 can only come from a new request and not
  // from the cache.
  answer(200, R"({"rcodes":{"NOERROR":42}})");
  EXPECT_EQ(reader_.bind(t(30))->NoError, 42);
  EXPECT_EQ(requests(), 4);
}

// The pause runs from each attempt: the failure at 10 s blocks requests until 310 s, and the one
// at 310 s until 610 s.
TEST_F(BindChannel, AfterAFailureTheLastRecordStaysAndNoRequestFor300Seconds) {
  EXPECT_EQ(reader_.bind(t(0)), full());
  answer(500, kFull);
  EXPECT_EQ(reader_.bind(t(10)), full());  // failed: the old record goes on
  EXPECT_EQ(requests(), 2);
  for (double s : {11.0, 100.0, 309.9}) EXPECT_EQ(reader_.bind(t(s)), full());
  EXPECT_EQ(requests(), 2);
  EXPECT_EQ(reader_.bind(t(310)), full());  // the next attempt, failing again
  EXPECT_EQ(requests(), 3);
  answer(200, R"({"opcodes":{"QUERY":1}})");
  // The server is well again by now, but 609 is only 299 s after the last failure, so the old
  // record is still given.
  EXPECT_EQ(reader_.bind(t(609)), full());
  EXPECT_EQ(requests(), 3);
  EXPECT_EQ(reader_.bind(t(610))->Queries, 1);
  EXPECT_EQ(requests(), 4);
}

TEST_F(BindChannel, AClockSetBackAsksAgain) {
  EXPECT_TRUE(reader_.bind(t(100)));
  answer(200, R"({"opcodes":{"QUERY":5}})");
  // 50 lies before the attempt at 100, so the reader asks at once although its 10 s pause has not
  // passed.
  EXPECT_EQ(reader_.bind(t(50))->Queries, 5);
  EXPECT_EQ(requests(), 2);
  // The attempt is now dated 50, so 55 falls within the pause and is answered from the cache.
  EXPECT_EQ(reader_.bind(t(55))->Queries, 5);
  EXPECT_EQ(requests(), 2);
}

TEST_F(BindChannel, AnswersThatGiveNoRecord) {
  // The padding alone is 9 MiB, so the body is too large although the document is valid and the
  // counter comes first.
  std::string huge = R"({"rcodes":{"NOERROR":1},"pad":")" + std::string(9 << 20, 'x') + "\"}";
  std::string limit = R"({"rcodes":{"NOERROR":1},"pad":")";
  // Fills the document up to exactly kBindMaxBody bytes; the 2 leaves room for the closing quote
  // and brace.
  limit += std::string(kBindMaxBody - limit.size() - 2, 'x') + "\"}";
  struct Case {
    std::string name;
    int status;
    std::string body;
  } cases[] = {
      {"204 with a valid document", 204, kFull},
      {"500 with a valid document", 500, kFull},
      {"301", 301, kFull},
      {"garbage", 200, "<html><body>not here</body></html>"},
      {"empty", 200, ""},
      {"9 MiB", 200, huge},
      {"nested 10,000 deep", 200, std::string(10000, '[') + std::string(10000, ']')},
      {"beyond 64 bits", 200, R"({"rcodes":{"NOERROR":99999999999999999999}})"},
      {"negative", 200, R"({"rcodes":{"NOERROR":-3}})"},
      {"no counter groups", 200, R"({"zonestats":{"XfrSuccess":1},"version":"9.18"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reader for each case, since the pause and the last record live in the reader. With a
    // shared one, the good record of one case would hide the failure of the next.
    BindReader reader(server_.url() + "/json/v1");
    answer(c.status, c.body);
    // The server is shared by all cases and its count runs on, so each case measures from here.
    const int before = requests();
    EXPECT_EQ(reader.bind(t(0)), std::nullopt);
    // Even a well-formed document without counter groups starts the long pause: at 299 s there is
    // still just one request.
    EXPECT_EQ(reader.bind(t(299)), std::nullopt);
    EXPECT_EQ(requests(), before + 1);
    answer(200, kFull);
    EXPECT_EQ(reader.bind(t(300)), full());
    EXPECT_EQ(requests(), before + 2);
  }
  // A document of exactly the limit is read.
  answer(200, limit);
  // Calls readBind() directly, which asks every time and knows no pause.
  EXPECT_EQ(BindReader(server_.url() + "/json/v1").readBind()->NoError, 1);
}

TEST(BindReader, NothingListening) {
  BindReader reader("http://127.0.0.1:" + std::to_string(test::closedPort()) + "/json/v1");
  const auto start = std::chrono::steady_clock::now();
  const timefmt::SysTime now(seconds(1'773'480'000));
  // 43 samples from 0 to 294 s, all within the pause that the first refused connection starts.
  for (int s = 0; s < 300; s += 7) EXPECT_EQ(reader.bind(now + seconds(s)), std::nullopt);
  // Real time, unlike the sample times, so that a refused connection is shown to fail quickly and
  // not to wait for the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
}

// A server that takes the request and never answers (or answers a few bytes and stalls):
// the sample waits 3 s at most, gets nothing and does not ask again for 300 s.
TEST(BindReader, AStalledChannelCostsThreeSecondsAtMost) {
  for (const bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "stalls inside the body" : "never answers");
    test::RawServer server([partial](int fd, const std::atomic<bool>& stopping) {
      if (!test::RawServer::readRequest(fd, stopping)) return;
      if (partial) {
        // Promises 1000 bytes and sends 11, so the client has a valid status and is left waiting
        // inside the body.
        test::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"rcodes\":{");
      }
      test::RawServer::drain(fd, stopping);
    });
    BindReader reader(server.url() + "/json/v1");
    const timefmt::SysTime now(seconds(1'773'480'000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.bind(now), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the timeout ended the wait, not an early error; the upper one
    // leaves half a second for a slow machine.
    EXPECT_GE(took, milliseconds(2900));
    EXPECT_LT(took, milliseconds(3500));
    EXPECT_EQ(reader.bind(now + seconds(299)), std::nullopt);
    // One connection for both samples: the second was answered from the recorded failure.
    EXPECT_EQ(server.accepted(), 1);
  }
}

TEST(BindReader, TheChannelIsTheLoopbackPort8653) {
  // The other tests give the reader a URL of their own, so this is the check on the one the
  // default constructor uses.
  EXPECT_EQ(kBindURL, "http://127.0.0.1:8653/json/v1");
}

}  // namespace
}  // namespace qv::metrics
