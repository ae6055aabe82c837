#include "service/delivery.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv::service {
namespace {

using namespace std::chrono_literals;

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
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<int64_t>(i) + 1);
  }
}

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
  EXPECT_EQ(nextBackoff(300ms), 1s);
}

// The drawn wait: b/2 for the smallest draw, b for the largest, never more unless the
// server asked for longer, and then at most ten minutes.
TEST(Backoff, JitteredWaitIsDrawnFromTheUpperHalf) {
  const uint64_t top = std::numeric_limits<uint64_t>::max();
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

TEST(Fingerprint, IsTheFirstEightBytesOfTheSha256InHex) {
  // SHA-256("") = e3b0c44298fc1c14 9afbf4c8996fb924...
  EXPECT_EQ(fingerprint(""), "e3b0c44298fc1c14");
  // SHA-256("abc") = ba7816bf8f01cfea 414140de5dae2223...
  EXPECT_EQ(fingerprint("abc"), "ba7816bf8f01cfea");
  EXPECT_NE(fingerprint(R"({"a":1})"), fingerprint(R"({"a":2})"));
}

}  // namespace
}  // namespace qv::service
