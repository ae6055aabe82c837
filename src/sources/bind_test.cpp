/*
 * Tests the decoding of the statistics document, the pace at which BindReader asks for it, and the
 * rule that decides whose listener is believed. Most reader tests run against a loopback HTTP
 * server and name the channel's listener through BindSeams, so the kernel's answer does not matter
 * to them. Sample times are passed in as arguments, which lets a test cross a pause of 300 seconds
 * without waiting. kFull and full() belong together: a change to a counter in one needs the same
 * change in the other. The tests that listen as another account or need files of several owners
 * are skipped without root.
 */
#include "sources/bind.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/hostfs.h"
#include "base/json_scan.h"
#include "base/logger.h"
#include "sources/bind_internal.h"
#include "testing/http_server.h"
#include "testing/socket_tables.h"
#include "testing/temp_dir.h"
#include "transport/http.h"

namespace qv::sources {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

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

// The record expected from kFull. Counters split by address family are added up: NotifyIn is 14 +
// 1 = 15, SOAOut 16 + 2 = 18, AXFRReq 17 + 3 = 20 and IXFRReq 18 + 4 = 22. Zones is 3 because the
// two zones of _bind do not count, and BootTS is 2026-03-14 09:26:53 UTC with the fraction
// dropped.
BindStats full() {
  BindStats b;
  b.NoError = 1, b.NXDomain = 2, b.Refused = 3, b.ServFail = 4, b.FormErr = 5;
  b.Queries = 6, b.Updates = 7, b.Notifies = 8;
  b.ReqV4 = 9, b.ReqV6 = 10, b.ReqTCP = 11, b.AuthRej = 12, b.RecRej = 13;
  b.NotifyIn = 15, b.NotifyRej = 15, b.SOAOut = 18, b.AXFRReq = 20, b.IXFRReq = 22;
  b.XfrSuccess = 19, b.XfrFail = 20;
  b.Version = "9.18.49-1~deb12u3-Debian";
  b.BootTS = 1773480413;
  b.Zones = 3;
  return b;
}

// Joins the two steps the reader's result depends on. Nothing comes back both when the text does
// not decode and when the decoded document gives no record, so the cases below do not tell these
// apart.
std::optional<BindStats> decode(std::string_view text) {
  std::optional<BindDoc> doc = decodeBindDoc(text);
  return doc ? fromBindDoc(*doc) : std::nullopt;
}

// The lists sit inside the outer object, which is a level of its own: nested(kMaxDepth - 1) is
// kMaxDepth levels deep in all.
std::string nested(int depth) {
  return R"({"rcodes":{"NOERROR":1},"deep":)" + std::string(depth, '[') + std::string(depth, ']') +
         "}";
}

// Addresses in network order. Their length matters, since socketOf takes the family from it.
const std::vector<uint8_t> kLoopback = {127, 0, 0, 1};
const std::vector<uint8_t> kAny4 = {0, 0, 0, 0};
const std::vector<uint8_t> kAny6(16, 0);
const std::vector<uint8_t> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
const std::vector<uint8_t> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A TCP socket as the kernel reports it; listening unless the state says otherwise.
BoundSocket socketOf(const std::vector<uint8_t>& address, uint16_t port, uid_t uid, uint64_t inode,
                     int state = 10) {
  BoundSocket s;
  // 4 bytes make an IPv4 socket and any other length an IPv6 one. The copy below fills only as
  // many bytes as are given, so the other 12 of an IPv4 address stay zero, as the kernel's answer
  // is kept too.
  s.family = address.size() == 4 ? AF_INET : AF_INET6;
  std::copy(address.begin(), address.end(), s.address.begin());
  s.port = port;
  s.state = state;
  s.uid = uid;
  s.inode = inode;
  return s;
}

// A reader's seams that show one listener of the channel, owned by uid.
BindSeams listenedBy(uid_t uid, uint64_t inode = 4242) {
  // The port asked for is ignored, so the listener shows on whatever port the test server got. The
  // default inode 4242 is the one that the processes in OnlyTheDnsServersChannelCounts are made to
  // hold.
  return BindSeams{.listeners = [=](uint16_t) { return std::vector<Listener>{{uid, inode}}; }};
}

// The sample at secs seconds after the first: the wall clock's time and the steady clock's.
std::optional<BindStats> bindAt(BindReader& r, double secs) {
  // Goes through a duration of double so that a test can name a moment such as 29.999 s; the cast
  // gives the whole nanoseconds that are added to both clocks.
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(secs));
  // Both clocks move by the same amount from fixed starting points, so a test that uses this
  // helper cannot tell which of them sets the pace. TheWallClockDecidesNothing moves them apart
  // for that.
  return r.bind(timefmt::SysTime(seconds(1'773'480'000)) + d, SteadyTime(seconds(5000)) + d);
}

// Three outcomes are told apart: a record with values, a record of zeros and no record. One of the
// groups opcodes, rcodes or nsstats is enough for a record, even when empty; null groups or
// zonestats alone are not. A value of the wrong type in a member the decoder reads spoils the
// whole document, while members it does not read may have any shape.
TEST(BindDoc, Decodes) {
  BindStats onlyZero;
  BindStats noerror1;
  noerror1.NoError = 1;
  // Builds an expected record from the default one. The comparison covers the whole record, so a
  // counter that a case does not set must come out at its default.
  auto with = [](auto set) {
    BindStats b;
    set(b);
    return b;
  };
  // In the case with several views the count is 6: 3 zones from _default, 1 from _BIND, since the
  // name left out is matched with its case, and 2 from _bind2, where a null zone counts as well.
  // _bind adds nothing, and neither do views that are empty, null or without zones. In the case of
  // the sum held at 64 bits, INT64_MAX + 9 stays at INT64_MAX instead of wrapping to a negative
  // number, whereas a single counter of 2^63 is refused.
  struct Case {
    std::string name;
    std::string text;
    // Nothing means no record at all, which differs from onlyZero, a record whose counters are all
    // 0.
    std::optional<BindStats> want;
  } cases[] = {
      {"every counter", kFull, full()},
      {"a real server's document", fixture("stats.json"), with([](BindStats& b) {
         // These values are those of the stored document stats.json and have to change along with
         // it.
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
    EXPECT_EQ(decode(c.text), c.want);
  }
}

// The decoded document holds more than the record made from it: counters that kFull does not have,
// a counter at 0, the zones of _bind and the boot time as text with its fraction. What the record
// leaves out is dropped by fromBindDoc, not by the decoder.
TEST(BindDoc, KeepsTheGroupsAsWritten) {
  std::optional<BindDoc> doc = decodeBindDoc(fixture("stats-1082-zones.json"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Views.at("_default"), 1082);
  EXPECT_EQ(doc->Views.at("_bind"), 4);
  // The groups are optional, so their presence is asserted before they are dereferenced; an absent
  // one ends the test here.
  ASSERT_TRUE(doc->Rcodes && doc->Opcodes && doc->NSStats && doc->ZoneStats);
  EXPECT_EQ(doc->Rcodes->at("NOERROR"), 5);
  EXPECT_EQ(doc->Rcodes->at("BADCOOKIE"), 0);
  EXPECT_EQ(doc->ZoneStats->at("NotifyOutv4"), 151);
  EXPECT_EQ(doc->BootTime, "2026-12-15T07:37:10.959Z");
}

// The statistics channel as a loopback server whose answer the test changes between samples.
class BindChannel : public ::testing::Test {
 protected:
  // Status and body change under one lock, so the server's thread never sends the new status with
  // the old body. Requests handled after this returns get the new answer.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Counts from the start of the fixture and is never set back, so a test with several readers
  // compares it with an earlier count.
  int requests() { return static_cast<int>(server_.seen().size()); }

  // The order of these members matters. The lock, status and body come before the server whose
  // handler uses them, so they exist before its first request and outlive it. The reader comes
  // last because it needs the host and the server's address.
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = kFull;
  test::HttpServer server_{[this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    res.status = status_;
    res.set_content(body_, "application/json");
  }};
  const test::TempHost host_;
  // The channel's listener belongs to root.
  BindReader reader_{host_.host(), nullptr, server_.url() + "/json/v1", listenedBy(0)};
};

// The samples run from 0 to 24 s, one each second, and those between two requests carry the record
// kept from the last one. The last request is made at 20 s, so the next is due at 30 s, which
// 29.999 s misses by a millisecond.
TEST_F(BindChannel, OneRequestPerTenSecondsWhileTheServerAnswers) {
  for (int s = 0; s < 25; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(bindAt(reader_, s), full());
  }
  EXPECT_EQ(requests(), 3);  // at 0, 10 and 20 s
  const std::vector<test::Seen> seen = server_.seen();
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/json/v1");
  EXPECT_FALSE(seen[0].hasAuthorization);

  // Just short of 10 s after the last request: none; at 10 s: one.
  EXPECT_TRUE(bindAt(reader_, 29.999));
  EXPECT_EQ(requests(), 3);
  // The new answer can only be seen through a fresh request, so the value 42 shows that the sample
  // at 30 s did ask.
  answer(200, R"({"rcodes":{"NOERROR":42}})");
  EXPECT_EQ(bindAt(reader_, 30)->NoError, 42);
  EXPECT_EQ(requests(), 4);
}

// The pause is counted from the failed attempt, not from the last success: a failure at 10 s puts
// the next attempt at 310 s, and a second failure there puts the one after at 610 s. All the while
// the record from 0 s is given out unchanged.
TEST_F(BindChannel, AfterAFailureTheLastRecordStaysAndNoRequestFor300Seconds) {
  EXPECT_EQ(bindAt(reader_, 0), full());
  answer(500, kFull);
  EXPECT_EQ(bindAt(reader_, 10), full());  // failed: the old record goes on
  EXPECT_EQ(requests(), 2);
  for (double s : {11.0, 100.0, 309.9}) EXPECT_EQ(bindAt(reader_, s), full());
  EXPECT_EQ(requests(), 2);
  EXPECT_EQ(bindAt(reader_, 310), full());  // the next attempt, failing again
  EXPECT_EQ(requests(), 3);
  // The channel is well again from here on, yet the sample at 609 s still carries the old record,
  // since recovery is noticed only by the attempt at 610 s.
  answer(200, R"({"opcodes":{"QUERY":1}})");
  EXPECT_EQ(bindAt(reader_, 609), full());
  EXPECT_EQ(requests(), 3);
  EXPECT_EQ(bindAt(reader_, 610)->Queries, 1);
  EXPECT_EQ(requests(), 4);
}

// The pace counts on the steady clock: the wall clock set back or forward asks nothing.
TEST_F(BindChannel, TheWallClockDecidesNothing) {
  const timefmt::SysTime wall(seconds(1'773'480'000));
  const SteadyTime steady(seconds(5000));
  EXPECT_TRUE(reader_.bind(wall, steady));
  EXPECT_EQ(requests(), 1);
  answer(200, R"({"opcodes":{"QUERY":5}})");
  // One second has passed on the steady clock while the wall clock jumps back an hour, then ahead.
  // A pace kept on the wall clock would take the jump ahead for an overdue request and return the
  // new document.
  EXPECT_EQ(reader_.bind(wall - std::chrono::hours(1), steady + seconds(1)), full());
  EXPECT_EQ(reader_.bind(wall + std::chrono::hours(1), steady + seconds(2)), full());
  EXPECT_EQ(requests(), 1);
  // The wall clock now stands two hours before the first sample, but 10 s have passed on the
  // steady clock, so the request is due.
  EXPECT_EQ(reader_.bind(wall - std::chrono::hours(2), steady + seconds(10))->Queries, 5);
  EXPECT_EQ(requests(), 2);
}

// Each failing answer must cost exactly one request and then 300 s of silence, whatever the
// reason: a status other than 200, a body too large, or a document without a record. The status is
// checked on its own, as the first three cases carry a valid document.
TEST_F(BindChannel, AnswersThatGiveNoRecord) {
  // The padding alone is 9 x 1,048,576 = 9,437,184 bytes. The document is otherwise valid, so only
  // its size can be the reason for getting nothing.
  std::string huge = R"({"rcodes":{"NOERROR":1},"pad":")" + std::string(9 << 20, 'x') + "\"}";
  std::string limit = R"({"rcodes":{"NOERROR":1},"pad":")";
  // The 2 taken off leave room for the closing quote and brace, so the finished document is
  // exactly kBindMaxBody bytes long.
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
    // A new reader for each case, because the pause after a failure belongs to the reader and
    // would carry over into the next case. The server is shared, hence the count taken before.
    BindReader reader(host_.host(), nullptr, server_.url() + "/json/v1", listenedBy(0));
    answer(c.status, c.body);
    const int before = requests();
    EXPECT_EQ(bindAt(reader, 0), std::nullopt);
    EXPECT_EQ(bindAt(reader, 299), std::nullopt);
    EXPECT_EQ(requests(), before + 1);
    // The good answer is in place before 300 s, so the sample at that time shows that the pause
    // has ended and that the earlier failure leaves nothing behind.
    answer(200, kFull);
    EXPECT_EQ(bindAt(reader, 300), full());
    EXPECT_EQ(requests(), before + 2);
  }
  // A document of exactly the limit is read.
  answer(200, limit);
  EXPECT_EQ(BindReader(host_.host(), nullptr, server_.url() + "/json/v1", listenedBy(0))
                .readBind()
                ->NoError,
            1);
}

// The seam claims a listener of root's, so the reader gets past the question of ownership and
// meets the closed port itself.
TEST(BindReader, NothingListening) {
  BindReader reader(HostFs(), nullptr,
                    "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/json/v1",
                    listenedBy(0));
  const auto start = std::chrono::steady_clock::now();
  // 43 samples, from 0 to 294 s, all inside the pause that follows the failure of the first. The
  // time limit is on the real clock and covers them together.
  for (int s = 0; s < 300; s += 7) EXPECT_EQ(bindAt(reader, s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
}

// A server that takes the request and never answers (or answers a few bytes and stalls):
// the sample waits for the exchange's bound at most, gets nothing and does not ask again for
// 300 s.
TEST(BindReader, AStalledChannelCostsTheExchangesBoundAtMost) {
  // Both kinds of stall are tried, since a bound on the wait for the first byte alone would not
  // end an exchange that stops in the middle of the body.
  for (const bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "stalls inside the body" : "never answers");
    test::RawServer server([partial](int fd, const std::atomic<bool>& stopping) {
      if (!test::RawServer::readRequest(fd, stopping)) return;
      if (partial) {
        // The header promises 1000 bytes and 11 follow, so the client has reason to go on waiting
        // for the rest.
        test::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"rcodes\":{");
      }
      test::RawServer::drain(fd, stopping);
    });
    const test::TempHost host;
    BindReader reader(host.host(), nullptr, server.url() + "/json/v1", listenedBy(0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(bindAt(reader, 0), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - start;
    // Not before the bound (less a timer's rounding), and within it with room for a loaded
    // machine.
    EXPECT_GE(took, kBindTimeout - milliseconds(50));
    EXPECT_LT(took, 3 * kBindTimeout);
    EXPECT_EQ(bindAt(reader, 299), std::nullopt);
    // One connection in all: the sample at 299 s fell inside the pause and did not reach the
    // server.
    EXPECT_EQ(server.accepted(), 1);
  }
}

// Works on lists made by hand, so it needs neither the kernel nor any rights. The expected
// listeners stand in the order of the input, since channelListeners keeps it.
TEST(BindChannelOwner, ListenersOfTheChannel) {
  constexpr uint16_t kPort = 8653;
  struct Case {
    std::string name;
    std::vector<BoundSocket> sockets;
    std::vector<Listener> want;
  } cases[] = {
      {"root on 127.0.0.1", {socketOf(kLoopback, kPort, 0, 11)}, {{0, 11}}},
      {"a customer on 0.0.0.0", {socketOf(kAny4, kPort, 1001, 12)}, {{1001, 12}}},
      {"nothing listening", {}, {}},
      {"another port", {socketOf(kLoopback, 8654, 1001, 13)}, {}},
      {"a connection, not a listener",
       {socketOf(kLoopback, kPort, 1001, 14, 1), socketOf(kLoopback, kPort, 0, 15)},
       {{0, 15}}},
      {"another address", {socketOf({127, 0, 0, 2}, kPort, 1001, 16)}, {}},
      {"127.0.0.1 is preferred to the wildcards",
       {socketOf(kAny4, kPort, 1001, 17), socketOf(kLoopback, kPort, 0, 18),
        socketOf(kAny6, kPort, 1002, 19)},
       {{0, 18}}},
      {"without it every wildcard may answer",
       {socketOf(kAny4, kPort, 0, 20), socketOf(kAny6, kPort, 1002, 21),
        socketOf(kMapped, kPort, 1003, 22), socketOf(kLoopback6, kPort, 1004, 23)},
       {{0, 20}, {1002, 21}, {1003, 22}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(channelListeners(c.sockets, kPort), c.want);
  }
}

// The kernel's own answer: a listener of this process on 127.0.0.1 is found with its owner
// and inode; another port's is not.
TEST(BindChannelOwner, TheKernelsListeners) {
  // Where the tables cannot be asked, the query returns an empty list just as it does when nothing
  // listens, so the test is skipped instead of failing.
  if (const std::string missing = test::socketTablesMissing(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  test::HttpServer server(test::HttpServer::canned(200, kFull));
  const auto port = static_cast<uint16_t>(server.port());
  const std::vector<Listener> found = queryChannelListeners(port);
  // Asserted, not merely expected, as the lines below index the first element.
  ASSERT_EQ(found.size(), 1u);
  // The server runs in this process, so its socket belongs to the effective user of the test,
  // whoever that is.
  EXPECT_EQ(found[0].uid, ::geteuid());
  EXPECT_NE(found[0].inode, 0u);
  EXPECT_TRUE(queryChannelListeners(static_cast<uint16_t>(test::closedPort())).empty());
}

TEST(BindChannelOwner, WhoseAnswerCounts) {
  // Inode 7 is held by the DNS server's program; 8 is not.
  auto dns = [](const Listener& l) { return l.inode == 7; };
  struct Case {
    std::string name;
    std::vector<Listener> listeners;
    std::optional<std::string> want;  // nothing: taken
  } cases[] = {
      {"root", {{0, 1}}, std::nullopt},
      {"a system account, held by the DNS server", {{110, 7}}, std::nullopt},
      {"root and the DNS server's socket", {{0, 1}, {110, 7}}, std::nullopt},
      {"a customer",
       {{1001, 7}},
       "the listener belongs to uid 1001, an account of the host's users"},
      {"the first user account",
       {{1000, 7}},
       "the listener belongs to uid 1000, an account of the host's users"},
      {"nobody", {{65534, 7}}, "the listener belongs to uid 65534, an account of the host's users"},
      {"a system account, not held by the DNS server",
       {{33, 8}},
       "the listener belongs to uid 33 and is not held by the DNS server's program"},
      {"root and a customer beside it",
       {{0, 1}, {1001, 2}},
       "the listener belongs to uid 1001, an account of the host's users"},
      {"nothing listening", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the reason word for word. Nothing listening yields an empty text, which is still a
    // refusal and not the same as nothing.
    EXPECT_EQ(distrust(c.listeners, dns), c.want);
  }
}

TEST(BindChannelOwner, TheDnsServersProgram) {
  // A zeroed stat has uid 0, so both the file and the directory start out as root's with mode
  // 0755, which is the accepted state.
  struct stat rootFile {};
  rootFile.st_mode = S_IFREG | 0755;
  struct stat rootDir {};
  rootDir.st_mode = S_IFDIR | 0755;
  // Takes the stat by value, so a change made for one case does not reach the next.
  auto with = [](struct stat st, auto change) {
    change(st);
    return st;
  };
  // The modes show which bits count: 0775 fails through the group's write bit alone, and 01777
  // fails although the sticky bit is set. The path must end in exactly "named", so named-checkconf
  // does not pass, while the directory it lies in may be anywhere.
  struct Case {
    std::string name;
    ProgramFile program;
    bool want;
  } cases[] = {
      {"named", {"/usr/sbin/named", rootFile, rootDir, true}, true},
      {"named elsewhere, root's", {"/opt/bind/sbin/named", rootFile, rootDir, true}, true},
      {"another program", {"/usr/bin/python3", rootFile, rootDir, true}, false},
      {"a longer name", {"/usr/sbin/named-checkconf", rootFile, rootDir, true}, false},
      {"not the file the process runs", {"/usr/sbin/named", rootFile, rootDir, false}, false},
      {"a customer's copy",
       {"/home/alice/named", with(rootFile, [](struct stat& s) { s.st_uid = 1001; }), rootDir,
        true},
       false},
      {"root's file in a customer's directory",
       {"/home/alice/named", rootFile, with(rootDir, [](struct stat& s) { s.st_uid = 1001; }),
        true},
       false},
      {"a file others may write",
       {"/usr/sbin/named", with(rootFile, [](struct stat& s) { s.st_mode = S_IFREG | 0777; }),
        rootDir, true},
       false},
      {"a file its group may write",
       {"/usr/sbin/named", with(rootFile, [](struct stat& s) { s.st_mode = S_IFREG | 0775; }),
        rootDir, true},
       false},
      {"a directory anyone may write (/tmp)",
       {"/tmp/named", rootFile, with(rootDir, [](struct stat& s) { s.st_mode = S_IFDIR | 01777; }),
        true},
       false},
      {"not a regular file",
       {"/usr/sbin/named", with(rootFile, [](struct stat& s) { s.st_mode = S_IFLNK | 0777; }),
        rootDir, true},
       false},
      {"no path", {"", rootFile, rootDir, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isDnsServerProgram(c.program), c.want);
  }
}

// The host's processes say whose the channel is: the one that holds the listening socket
// must run the DNS server's program. The answer is always a valid document.
TEST_F(BindChannel, OnlyTheDnsServersChannelCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files owned by root and others";
  namespace fs = std::filesystem;
  struct Process {
    // The name of the directory under /proc, which must be a number for the search to look into
    // it.
    std::string pid;
    std::string program;  // host path of the file it runs
    uint64_t socket;      // the inode of the socket it holds
  };
  struct Case {
    std::string name;
    uid_t owner;
    std::vector<Process> processes;
    bool taken;
    // The text expected after "the listener belongs to" in the log line; it may be just the
    // beginning of the reason.
    std::string why;
  } cases[] = {
      {"root", 0, {}, true, ""},
      {"a system account, held by named", 110, {{"731", "/usr/sbin/named", 4242}}, true, ""},
      {"named from a package elsewhere",
       110,
       {{"731", "/opt/bind/sbin/named", 4242}},
       true,
       ""},
      {"www-data, a program that calls itself named",
       33,
       {{"731", "/usr/bin/python3", 4242}},
       false,
       "uid 33 and is not held by the DNS server's program"},
      {"www-data's own copy of named",
       33,
       {{"731", "/var/www/named", 4242}},
       false,
       "uid 33 and is not held by the DNS server's program"},
      {"named runs but holds another socket",
       110,
       {{"731", "/usr/sbin/named", 99}},
       false,
       "uid 110 and is not held by the DNS server's program"},
      {"no process holds it", 110, {}, false, "uid 110 and is not held"},
      {"a customer running named", 1001, {{"731", "/usr/sbin/named", 4242}}, false,
       "uid 1001, an account of the host's users"},
      {"nobody", 65534, {}, false, "uid 65534, an account of the host's users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host tree for each case, so processes from an earlier case cannot hold the socket in
    // this one.
    const test::TempHost host;
    for (const std::string file : {"/usr/sbin/named", "/opt/bind/sbin/named", "/usr/bin/python3",
                                   "/var/www/named"}) {
      // The content plays no part in the decision, which rests on path, type, owner and mode; the
      // file only has to exist. Made by root, it is root's, so www-data's copy is refused because
      // of the owner of its directory.
      host.write(file, "\x7f" "ELF");
      // Set explicitly because the mode of a new file depends on the umask, and a write bit for
      // the group would turn the accepted cases into refusals.
      fs::permissions(host.real(file), fs::perms(0755));
    }
    // www-data's directory.
    ASSERT_EQ(::chown(host.real("/var/www").c_str(), 33, 33), 0);
    for (const Process& p : c.processes) {
      const std::string proc = "/proc/" + p.pid;
      fs::create_directories(host.real(proc + "/fd"));
      // As the kernel shows them: the program's path in the process's root, which here is
      // the machine's own.
      fs::create_symlink(host.real(p.program), host.real(proc + "/exe"));
      fs::create_symlink("/", host.real(proc + "/root"));
      // A descriptor that is no socket, so the search has to go on past it to find the one below.
      fs::create_symlink("/dev/null", host.real(proc + "/fd/0"));
      // The link leads nowhere, which does no harm: the search reads its text and does not follow
      // it. With 99 in place of 4242 the text differs and the process does not count as the
      // holder.
      fs::create_symlink("socket:[" + std::to_string(p.socket) + "]", host.real(proc + "/fd/5"));
    }
    // Makes /proc exist also in cases without processes, and adds a process without an exe link
    // that the search must pass over.
    fs::create_directories(host.real("/proc/1/fd"));
    test::TempDir dir;
    const int before = requests();
    {
      // The logger lives in an inner scope, so it is gone before the log file is read below.
      Logger log(dir.file("log"), -1);
      BindReader reader(host.host(), &log, server_.url() + "/json/v1", listenedBy(c.owner));
      // Two samples 300 s apart, far enough for a second attempt even after a failure. An accepted
      // channel is thus asked twice, and a refused one has a second chance to be asked or logged
      // again.
      EXPECT_EQ(bindAt(reader, 0), c.taken ? std::optional(full()) : std::nullopt);
      EXPECT_EQ(bindAt(reader, 300), c.taken ? std::optional(full()) : std::nullopt);
    }
    // A refused channel is not even asked.
    EXPECT_EQ(requests() - before, c.taken ? 2 : 0);
    // The refusal is logged once, with its reason.
    const std::string logged = HostFs().readFile(dir.file("log"));
    if (c.taken) {
      EXPECT_EQ(logged, "");
    } else {
      // A single line break after two refused samples: the second refusal adds no line.
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
      EXPECT_NE(logged.find("level=WARN msg=\"leaving out the DNS statistics: the channel is not "
                            "the DNS server's\" address=127.0.0.1:" +
                            std::to_string(server_.port()) + " why=\"the listener belongs to " +
                            c.why),
                std::string::npos)
          << logged;
    }
  }
}

// A proxy named by the environment is never asked for the statistics.
TEST_F(BindChannel, NeverThroughAProxy) {
  // The proxy would answer with a valid document of its own, so a request sent through it would
  // show both in the record and in the proxy's count.
  test::HttpServer proxy(test::HttpServer::canned(200, R"({"rcodes":{"NOERROR":666}})"));
  struct Env {
    std::string name;
    std::optional<std::string> old;
  } env[] = {{"http_proxy", {}},
             {"HTTP_PROXY", {}},
             {"all_proxy", {}},
             {"no_proxy", {}},
             {"NO_PROXY", {}}};
  for (Env& e : env) {
    // The value is copied into a string, since the pointer from getenv may not survive the changes
    // made below.
    if (const char* v = std::getenv(e.name.c_str())) e.old = v;
  }
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) {
    ::setenv(name, proxy.url().c_str(), 1);
  }
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  const std::optional<BindStats> got = reader_.readBind();
  // The environment belongs to the whole process, so it is put back before anything is checked. A
  // variable that was not set before is removed instead of being left empty.
  for (const Env& e : env) {
    if (e.old) {
      ::setenv(e.name.c_str(), e.old->c_str(), 1);
    } else {
      ::unsetenv(e.name.c_str());
    }
  }
  EXPECT_EQ(got, full());
  EXPECT_EQ(requests(), 1);
  EXPECT_EQ(proxy.seen().size(), 0u);
}

// A channel whose answers the test holds back until it lets them go.
class HeldChannel {
 public:
  HeldChannel()
      : server_([this](const httplib::Request&, httplib::Response& res) {
          std::unique_lock lock(mu_);
          // Counted and announced before the wait, so waitAsked can return while the answer is
          // still held. The wait gives up the lock, which lets release and further requests in.
          ++asked_;
          cv_.notify_all();
          // released_ is never set back, so once it is true later requests are answered at once.
          cv_.wait(lock, [&] { return released_; });
          res.set_content(kFull, "application/json");
        }) {}
  // Without this a handler still waiting when a test ends early would keep the server from
  // shutting down.
  ~HeldChannel() { release(); }
  // Waits until n requests have reached the server.
  void waitAsked(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return asked_ >= n; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  test::HttpServer& server() { return server_; }

 private:
  // The server is declared last, so it is destroyed first, while the lock and the condition its
  // handlers use still exist.
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int asked_ = 0;
  test::HttpServer server_;
};

// Once the reader's thread runs, a sample waits for an answer a short while at most: a
// slower answer comes with a later sample, and the samples in between carry the last good
// record without waiting.
TEST(BindReader, ASlowAnswerDoesNotHoldTheSamples) {
  HeldChannel channel;
  const test::TempHost host;
  BindSeams seams = listenedBy(0);
  seams.answerWait = milliseconds(100);
  BindReader reader(host.host(), nullptr, channel.server().url() + "/json/v1", seams);
  // From here on a request no longer runs inside the sample that asks for it, which is what makes
  // the bound on the wait possible.
  reader.start();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(bindAt(reader, 0), std::nullopt);
  // It waited its bound (the answer is held back), and not much more: room for a loaded
  // machine.
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, milliseconds(100));
  EXPECT_LT(waited, seconds(30));
  // The request has reached the server, which holds its answer back.
  channel.waitAsked(1);
  // There has been no good answer yet, so these samples have no earlier record to carry and return
  // nothing.
  for (int s = 1; s < 20; ++s) EXPECT_EQ(bindAt(reader, s), std::nullopt);
  channel.release();
  // The answer is let go before this, so the reader's thread can finish, and the record is in
  // place when the sample at 20 s is taken.
  reader.waitIdle();
  EXPECT_EQ(bindAt(reader, 20), full());
  // The attempt counted from the sample that asked for it: the next is due now.
  EXPECT_EQ(bindAt(reader, 21), full());
  reader.waitIdle();
  // The held request and one more; the samples from 1 to 19 s started none of their own.
  EXPECT_EQ(channel.server().seen().size(), 2u);
  reader.stop();
  // Stopped, the reader asks the channel itself again.
  EXPECT_EQ(bindAt(reader, 40), full());
  EXPECT_EQ(channel.server().seen().size(), 3u);
}

// An answer within the wait comes with the sample that asked for it, the first one after
// the start included. The wait here is long enough that the answer always comes within it:
// the sample ends when the answer comes, not when the wait does.
TEST(BindReader, TheSampleThatAsksCarriesTheAnswer) {
  // Guards the body, which the test changes while the server's thread may be reading it.
  std::mutex mu;
  std::string body = kFull;
  test::HttpServer server([&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(body, "application/json");
  });
  const test::TempHost host;
  BindSeams seams = listenedBy(0);
  seams.answerWait = std::chrono::hours(1);
  BindReader reader(host.host(), nullptr, server.url() + "/json/v1", seams);
  reader.start();
  EXPECT_EQ(bindAt(reader, 0), full());
  {
    std::lock_guard lock(mu);
    body = R"({"rcodes":{"NOERROR":42}})";
  }
  EXPECT_EQ(bindAt(reader, 5), full());  // not due: no request
  // The body has been different since before the sample at 5 s, but only this one is due and
  // fetches it, and it returns the new value itself instead of leaving it to the next sample.
  EXPECT_EQ(bindAt(reader, 10)->NoError, 42);
  EXPECT_EQ(server.seen().size(), 2u);
}

// A listener bound by another account serving a forged document on a loopback port:
// refused on the real host, though it answers. www-data is a system account, and its
// process calls itself named as any process may.
TEST(BindReader, AChannelOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
  // The two accounts are refused on different grounds: 65534 is not below kFirstUserUid, while 33
  // is a system account whose socket is held by a process that runs this test's program and not
  // the DNS server's.
  for (const uid_t uid : {uid_t{65534}, uid_t{33}}) {
    SCOPED_TRACE(uid);
    // Made before the fork: the child only makes system calls.
    const std::string forged = R"({"rcodes":{"NOERROR":666},"version":"forged"})";
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(forged.size()) + "\r\n\r\n" + forged;
    // The child chooses its port only after the fork, so it sends the number back through this
    // pipe.
    int ports[2];
    ASSERT_EQ(::pipe(ports), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves this block: it ends through _exit or is killed, so it does not go on
    // to run the tests of the parent. The group is given up before the user, because without root
    // it could no longer be changed.
    if (child == 0) {
      ::close(ports[0]);
      // The socket is made after the switch, so it is the account's.
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      ::prctl(PR_SET_NAME, "named", 0, 0, 0);
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The port stays 0, so the kernel picks a free one at bind, and getsockname then tells
      // which.
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::_exit(1);
      }
      const uint16_t port = ntohs(a.sin_port);
      if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(1);
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        test::sendAll(c, answer);
        ::close(c);
      }
    }
    ::close(ports[1]);
    uint16_t port = 0;
    // The parent has closed its own writing end first, so if the child exits early this read meets
    // the end of the pipe and returns 0 instead of waiting for ever.
    const bool gotPort = ::read(ports[0], &port, sizeof port) == sizeof port;
    ::close(ports[0]);
    // Kills and reaps the child however the scope is left. It stands before the first assertion
    // that could return, since otherwise a failure would leave the child accepting connections.
    struct Reap {
      pid_t pid;
      ~Reap() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } reap{child};
    ASSERT_TRUE(gotPort) << "the child could not listen as uid " << uid;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/json/v1";
    // It answers with a document that would give a record, and it is called named.
    transport::Http http;
    // Proves first that the document can be fetched and would give a record. Without this a
    // refusal below could be mistaken for a channel that simply does not work.
    Result<transport::HttpReply> reply = http.get(Context(), url, kBindMaxBody);
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_EQ(reply->status, 200);
    ASSERT_TRUE(decodeBindDoc(reply->body) && fromBindDoc(*decodeBindDoc(reply->body)));
    // The kernel adds the line break. The name set by prctl shows here, but /proc/<pid>/exe still
    // leads to the test's program, and that is what the check goes by.
    EXPECT_EQ(HostFs().readFile("/proc/" + std::to_string(child) + "/comm"), "named\n");
    // The reader does not take it.
    BindReader reader(HostFs(), nullptr, url);
    EXPECT_EQ(reader.readBind(), std::nullopt);
  }
}

// A channel of root's is taken as the kernel reports it, without looking at processes.
TEST(BindReader, AChannelOfRootIsTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a listener of root's";
  if (const std::string missing = test::socketTablesMissing(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  test::HttpServer server(test::HttpServer::canned(200, kFull));
  // The host root does not exist, so a search for the holder of the socket would find no process.
  // A full record therefore shows that uid 0 was enough.
  BindReader reader(HostFs("/nonexistent-host-root"), nullptr, server.url() + "/json/v1");
  EXPECT_EQ(reader.readBind(), full());
}

TEST(BindReader, TheChannelIsTheLoopbackPort8653) {
  // Pins the address that the reader is meant to ask, port and path included.
  EXPECT_EQ(kBindURL, "http://127.0.0.1:8653/json/v1");
}

}  // namespace
}  // namespace qv::sources
