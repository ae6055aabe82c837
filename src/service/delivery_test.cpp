/*
 * Tests how queued rows become the body of a push and what follows from the server's answer. Two
 * helpers supply realistic rows and, by decoding and encoding each of them, the body to expect;
 * the pushBody and deliver tests both compare against it byte for byte. The deliver test takes the
 * whole path: rows go into a queue on disk, over HTTP to a local server, and its status decides
 * whether they leave the queue. The remaining tests call the batch limit, backoff, push period and
 * fingerprint functions directly with tables of values.
 */
#include "service/delivery.h"

#include <gtest/gtest.h>

#include <limits>

#include "protocol/protocol.h"
#include "testing/golden.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace qv::service {
namespace {

using namespace std::chrono_literals;

// Queued rows as the sampler writes them: the golden samples (every member set, none set,
// and the sample command's on a fixture host), and one with an "extra" of every kind of text.
std::vector<std::string> realRows() {
  std::vector<std::string> rows = {test::golden("sample_full.json"),
                                   test::golden("sample_empty.json")};
  for (std::string& row : rows) row.pop_back();  // the golden file's last newline
  // Decoded and encoded again to get the form encodeSample gives a queued row. The check is an
  // EXPECT followed by an if because ASSERT cannot be used in a function that returns a value.
  Result<protocol::Sample> command = protocol::decodeSample(test::golden("sample_command.json"));
  EXPECT_TRUE(command) << command.error().message();
  if (command) rows.push_back(protocol::encodeSample(*command));
  protocol::Sample odd;
  // The final 1 is a single nanosecond, lost if the time passes through a coarser unit or a
  // double.
  odd.TS = timefmt::SysTime(std::chrono::nanoseconds(1773480413000000001));
  odd.CPU = -1;
  odd.TCP6 = protocol::Sockets{0, 0, 0, 0, 0};
  // Escapes and numbers such as 1e3 have other spellings of the same value, so the bodies match
  // only if both ways of building them treat this text alike.
  odd.Extra = R"({"users":[{"name":"w\u00e9b \"1\"","cpu":1e3}],"k":[null,true,-0.5]})";
  rows.push_back(protocol::encodeSample(odd));
  return rows;
}

// The body as pushes were built before the queued row became the wire form: every row
// decoded, the decoded samples encoded again.
std::string decodedAndEncoded(const std::vector<std::string>& rows,
                              const hostinfo::Description* info) {
  protocol::Push push;
  // Version and interval must equal what the tests pass to pushBody and Delivery (1.2.3 and 5 s),
  // or no body matches.
  push.Version = "1.2.3";
  push.Interval = 5;
  for (const std::string& row : rows) {
    Result<protocol::Sample> s = protocol::decodeSample(row);
    // A row that fails to decode is skipped without an error, as is expected of pushBody.
    if (s) push.Samples.push_back(std::move(*s));
  }
  if (info != nullptr) push.Info = *info;
  return protocol::encode(push);
}

TEST(PushBody, JoinsTheRowsIntoTheBodyTheirDecodedSamplesWouldEncodeTo) {
  const std::vector<std::string> real = realRows();
  // Only real[0] and real[3] decode, hence the 2 samples expected below. Index 3 needs realRows to
  // return all four of its rows.
  std::vector<std::string> mixed = {
      "{", real[0], "", R"({"ts":"yesterday"})", real[3], R"({"cpu":1} {"cpu":2})", "null"};
  // Values are raw JSON text: a string brings its own quotes, a number has none.
  const hostinfo::Description info = {{"os", R"("debian")"}, {"cpus", "8"}};
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    const hostinfo::Description* info;
    size_t samples;  // rows that go into the body
  } cases[] = {
      {"real samples", real, nullptr, real.size()},
      {"real samples with the description", real, &info, real.size()},
      {"no rows: samples null", {}, nullptr, 0},
      {"rows that do not decode are left out", mixed, nullptr, 2},
      {"only rows that do not decode", {"{", "[]"}, &info, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = pushBody("1.2.3", 5s, c.rows, c.info);
    EXPECT_EQ(body, decodedAndEncoded(c.rows, c.info));
    // Counting the samples catches what the comparison cannot: both ways of building the body
    // leaving out the same good row.
    protocol::Push back;
    ASSERT_TRUE(protocol::decode(body, back));
    EXPECT_EQ(back.Samples.size(), c.samples);
  }
}

// One push through deliver against a loopback server, on a real queue: the body sent, what
// the queue keeps, the time of the push from the loop's clock, the server's Retry-After.
TEST(Deliver, PushesTheQueuedRowsAndStampsTheLoopsWallTime) {
  struct FixedClock final : LoopClock {
    LoopTimePoint now() const override { return LoopTimePoint(); }
    timefmt::SysTime wall() const override {
      // At 999 ms past the second, the expected 1773480413 shows that the stored time is cut to
      // whole seconds, not rounded up.
      return timefmt::SysTime(std::chrono::milliseconds(1773480413999));
    }
  } clock;
  // The 500 answer sends a Retry-After of 7 as well, yet zero is expected; for 503 and 429 the
  // value is passed on.
  struct Case {
    const char* name;
    int status;
    std::string retryAfter;
    bool accepted;
    std::chrono::seconds wantRetryAfter;
    int64_t left;          // rows still queued
    std::string lastPush;  // "" when none was stored
  } cases[] = {
      {"accepted", 200, "", true, 0s, 0, "1773480413"},
      {"busy with Retry-After", 503, "7", false, 7s, 6, ""},
      {"too many with Retry-After", 429, "120", false, 120s, 6, ""},
      {"a failure without Retry-After", 500, "7", false, 0s, 6, ""},
  };
  const std::vector<std::string> real = realRows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own queue, so a last push stored by one cannot show up in the next.
    // Declared before the spool, the directory outlives it.
    test::TempDir dir;
    auto spool = spool::Spool::open(dir.file("queue.db"), 0);
    ASSERT_TRUE(spool) << spool.error().message();
    std::vector<std::string> rows = real;
    // With these two undecodable rows six are queued, and the body carries four. A failed push
    // keeps all six; an accepted one removes the undecodable ones too, which would otherwise come
    // up again in later batches.
    rows.insert(rows.begin() + 1, "{not a sample");
    rows.push_back("[]");
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_TRUE((*spool)->add(static_cast<int64_t>(i), rows[i]));
    }
    test::HttpServer server([&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (!c.retryAfter.empty()) res.set_header("Retry-After", c.retryAfter);
      res.set_content(c.status == 200 ? R"({"stored":4,"dropped":0})" : "", "application/json");
    });
    transport::Client client(server.url());
    test::LogCapture log;
    const Delivery to{log.log(), client, **spool, "cred", 5s, "1.2.3"};
    const PushResult result = deliver(Context(), to, nullptr, clock);
    EXPECT_EQ(result.accepted, c.accepted);
    EXPECT_FALSE(result.fullBatch);
    EXPECT_EQ(result.retryAfter, c.wantRetryAfter);
    const std::vector<test::Seen> seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, decodedAndEncoded(rows, nullptr));
    EXPECT_EQ((*spool)->len(), c.left);
    EXPECT_EQ((*spool)->get(spool::kKeyLastPush), c.lastPush);
  }
}

// Sizes add up from the first row: for 4, 4, 4, 1 and a limit of 10 the third would make 12, so
// two rows stay, and the last is not pulled forward although it would fit. An oversized first row
// still goes, or it would block the queue.
TEST(FitBatch, CutsAtTheFirstRowPastTheLimitButKeepsOneRow) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    size_t limit;
    size_t kept;
  } cases[] = {
      {"all fit", {3, 3, 4}, 10, 3},
      {"exactly the limit", {5, 5}, 10, 2},
      {"third row crosses", {4, 4, 4, 1}, 10, 2},
      {"single oversized row alone", {20}, 10, 1},
      {"oversized first row goes alone", {20, 1}, 10, 1},
      {"oversized second row is cut", {1, 20, 1}, 10, 1},
      {"empty batch", {}, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> ids;
    std::vector<std::string> payloads;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      ids.push_back(static_cast<int64_t>(i) + 1);
      payloads.emplace_back(c.sizes[i], 'x');
    }
    fitBatch(ids, payloads, c.limit);
    EXPECT_EQ(ids.size(), c.kept);
    EXPECT_EQ(payloads.size(), c.kept);
    // Ids and payloads are paired by index, so both must lose the same rows, from the end.
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<int64_t>(i) + 1);
  }
}

// 4194303 + 1 bytes meet the limit exactly and both rows stay; one byte more cuts the second.
TEST(FitBatch, DefaultLimitIsFourMebibytes) {
  std::vector<int64_t> ids{1, 2};
  std::vector<std::string> payloads{std::string(4194304 - 1, 'a'), std::string(1, 'b')};
  fitBatch(ids, payloads);
  EXPECT_EQ(ids.size(), 2u);
  payloads.back() = "bc";
  ids = {1, 2};
  fitBatch(ids, payloads);
  EXPECT_EQ(ids.size(), 1u);
}

TEST(Backoff, DoublesFromOneSecondUpToThirty) {
  std::vector<std::chrono::nanoseconds> seen;
  std::chrono::nanoseconds b{0};
  for (int i = 0; i < 8; ++i) {
    b = nextBackoff(b);
    seen.push_back(b);
  }
  EXPECT_EQ(seen, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  // Doubling would give 600 ms, so one second is also the lower bound.
  EXPECT_EQ(nextBackoff(300ms), 1s);
}

// The drawn wait: b/2 for the smallest draw, b for the largest, never more unless the
// server asked for longer, and then at most ten minutes.
TEST(Backoff, JitteredWaitIsDrawnFromTheUpperHalf) {
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  // The draws fit b/2 + bits % (b - b/2 + 1). For 3 ns that is 1 + 2 % 3 = 3, so an odd backoff
  // still reaches its full length. The largest Retry-After does not fit in nanoseconds and has to
  // be capped before it is converted.
  struct Case {
    const char* name;
    std::chrono::nanoseconds backoff;
    std::chrono::seconds retryAfter;
    uint64_t bits;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"smallest draw", 1s, 0s, 0, 500ms},
      {"largest draw", 1s, 0s, 500000000, 1s},
      {"wraps past the span", 1s, 0s, 500000001, 500ms},
      {"middle", 30s, 0s, 7500000000, 22500ms},
      {"odd nanoseconds", 3ns, 0s, 2, 3ns},
      {"shorter Retry-After", 16s, 5s, 0, 8s},
      {"longer Retry-After", 16s, 90s, top, 90s},
      {"Retry-After past ten minutes", 30s, 3600s, 0, 600s},
      {"largest Retry-After", 30s, std::chrono::seconds(std::numeric_limits<int64_t>::max()), 0,
       600s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jitteredWait(c.backoff, c.retryAfter, c.bits), c.want);
  }
  for (uint64_t bits : {uint64_t{0}, uint64_t{12345678901}, top}) {
    const auto w = jitteredWait(30s, 0s, bits);
    EXPECT_GE(w, 15s);
    EXPECT_LE(w, 30s);
  }
}

TEST(PushPeriod, IsThePushAtLeastTheIntervalAndAtLeastOneSecond) {
  struct Case {
    std::chrono::nanoseconds push, interval, want;
  } cases[] = {
      {30s, 10s, 30s}, {5s, 10s, 10s},  {0s, 1s, 1s},
      {-5s, 2s, 2s},   {10s, 10s, 10s}, {500ms, 200ms, 1s},
  };
  for (const auto& c : cases) EXPECT_EQ(pushPeriod(c.push, c.interval), c.want);
}

// The loop compares fingerprints to decide whether a description is sent again, so equal text must
// give equal digits.
TEST(Fingerprint, IsTheFirstEightBytesOfTheSha256InHex) {
  // SHA-256("") = e3b0c44298fc1c14 9afbf4c8996fb924...
  EXPECT_EQ(fingerprint(""), "e3b0c44298fc1c14");
  // SHA-256("abc") = ba7816bf8f01cfea 414140de5dae2223...
  EXPECT_EQ(fingerprint("abc"), "ba7816bf8f01cfea");
  EXPECT_NE(fingerprint(R"({"a":1})"), fingerprint(R"({"a":2})"));
}

}  // namespace
}  // namespace qv::service
