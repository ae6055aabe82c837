#include "service/delivery_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stop_token>
#include <string>
#include <vector>

namespace qv::service {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// One loop's time, virtual: the clock is a number that the waits move on. The sampler ticks
// every interval (the first tick one interval after the start), each tick late by the next
// of the jitter's values when there are some, and posts a wake signal each time; the stop
// comes at stopAt, or when a step requests it. The waits for a signal hold one that comes
// sooner than the loop's notBefore until then, as the service's do, unless told to take
// it at once, as a driver that ignores notBefore does.
class VirtualTime final : public LoopClock, public LoopSleeper {
 public:
  VirtualTime(nanoseconds interval, nanoseconds stopAt) : interval_(interval), stopAt_(stopAt) {}

  LoopTimePoint now() const override { return LoopTimePoint() + now_; }
  timefmt::SysTime wall() const override { return timefmt::SysTime() + now_; }
  nanoseconds elapsed() const { return now_; }
  // Time spent inside a step (a push that takes long); the stop may fall inside it.
  void pass(nanoseconds d) { moveTo(now_ + d); }
  // The ticks so far.
  int64_t ticks() const {
    const int64_t k = now_ / interval_;
    return k > 0 && tickAt(k) > now_ ? k - 1 : k;
  }
  void setJitter(std::vector<nanoseconds> jitter) { jitter_ = std::move(jitter); }
  void setHoldSignals(bool hold) { holdSignals_ = hold; }
  std::stop_token stopToken() const { return stop_.get_token(); }
  void stop() { stop_.request_stop(); }

  struct Slept {
    bool wake;
    nanoseconds length;
  };
  const std::vector<Slept>& sleeps() const { return sleeps_; }

  bool sleep(nanoseconds d) override {
    sleeps_.push_back({false, d});
    if (stop_.stop_requested()) return false;
    return moveTo(now_ + d);
  }

  bool waitWake(nanoseconds d, nanoseconds notBefore) override {
    sleeps_.push_back({true, d});
    if (stop_.stop_requested()) return false;
    const nanoseconds start = now_;
    if (ticks() <= taken_) {  // no signal is waiting
      if (!moveTo(std::min(start + d, tickAt(ticks() + 1)))) return false;
    }
    if (holdSignals_ && now_ < start + notBefore && !moveTo(start + notBefore)) return false;
    taken_ = ticks();
    return true;
  }

 private:
  // When tick k (from 1) comes.
  nanoseconds tickAt(int64_t k) const {
    const nanoseconds late =
        jitter_.empty() ? nanoseconds::zero() : jitter_[static_cast<size_t>(k) % jitter_.size()];
    return k * interval_ + late;
  }

  bool moveTo(nanoseconds t) {
    if (t >= stopAt_) {
      now_ = std::max(now_, stopAt_);
      stop_.request_stop();
      return false;
    }
    now_ = t;
    return true;
  }

  nanoseconds interval_;
  nanoseconds stopAt_;
  nanoseconds now_{0};
  int64_t taken_ = 0;
  std::vector<nanoseconds> jitter_;  // each below the interval
  bool holdSignals_ = true;
  std::stop_source stop_;
  std::vector<Slept> sleeps_;
};

// How the server answers one push.
enum class Answer { kAccept, kRefuse, k5xx, kTimeOut, kCancel };

struct Pushed {
  milliseconds at;  // virtual time of the push
  bool info;        // the description went along
  int64_t rows;     // rows in the batch
  bool accepted;
};

// A host in virtual time: the queue fills at every tick; the server answers pushes from a
// script (then accepts); the description is rebuilt from a list of fingerprints.
struct Host {
  Host(nanoseconds interval, nanoseconds stopAt) : time(interval, stopAt) {}

  VirtualTime time;
  std::vector<Answer> script;
  std::chrono::seconds retryAfter{0};  // sent with every refusal of a 5xx
  int64_t preloaded = 0;               // rows queued before the start
  std::vector<std::string> fingerprints = {"first"};
  std::vector<Pushed> pushes;
  int64_t acked = 0;
  size_t described = 0;
  std::optional<Context> lastContext;

  int64_t queued() const { return preloaded + time.ticks() - acked; }

  PushResult push(const Context& ctx, const hostinfo::Description* info) {
    lastContext = ctx;
    const size_t i = pushes.size();
    const Answer answer = i < script.size() ? script[i] : Answer::kAccept;
    const int64_t rows = std::min<int64_t>(queued(), kBatchRows);
    pushes.push_back({std::chrono::duration_cast<milliseconds>(time.elapsed()), info != nullptr,
                      rows, answer == Answer::kAccept});
    PushResult result;
    result.fullBatch = rows >= kBatchRows;
    switch (answer) {
      case Answer::kAccept:
        result.accepted = true;
        acked += rows;
        break;
      case Answer::k5xx:
        result.retryAfter = retryAfter;
        break;
      case Answer::kTimeOut:
        time.pass(30s);
        break;
      case Answer::kCancel:
        time.stop();
        break;
      case Answer::kRefuse:
        break;
    }
    return result;
  }

  LoopSteps steps() {
    return {
        [this](const Context& ctx, const hostinfo::Description* info) { return push(ctx, info); },
        [this] { return queued(); },
        [this] {
          const std::string& fp = fingerprints[std::min(described, fingerprints.size() - 1)];
          ++described;
          return DescribedHost{hostinfo::Description(), fp};
        },
    };
  }

  // Runs the loop to its stop, then the last push.
  void run(LoopSettings settings) {
    DeliveryLoop loop(settings, steps(), time, Context().withStop(time.stopToken()));
    loop.run(time);
    loop.lastPush();
  }

  std::vector<milliseconds> times() const {
    std::vector<milliseconds> out;
    for (const Pushed& p : pushes) out.push_back(p.at);
    return out;
  }
  std::vector<int> infos() const {
    std::vector<int> out;
    for (const Pushed& p : pushes) out.push_back(p.info ? 1 : 0);
    return out;
  }
  std::vector<int64_t> rows() const {
    std::vector<int64_t> out;
    for (const Pushed& p : pushes) out.push_back(p.rows);
    return out;
  }
};

LoopSettings exact(nanoseconds period = 1s, nanoseconds describe = 1h) {
  return {period, describe, BackoffMode::kExact, 1};
}

// Push times (the last one is the push at stop), whether the description went along, and
// the rows of each batch, for the server's answers, in virtual time.
TEST(DeliveryLoop, PushesFollowTheServersAnswers) {
  struct Case {
    const char* name;
    nanoseconds interval, period;
    std::vector<Answer> script;
    int64_t preloaded;
    nanoseconds stopAt;
    std::vector<int> times;  // ms
    std::vector<int> infos;
    std::vector<int64_t> rows;
    BackoffMode mode = BackoffMode::kExact;
    std::chrono::seconds retryAfter{0};  // with every refusal of a 5xx
    std::vector<int> jitter = {};        // ms each tick comes late, in turn
  } cases[] = {
      // clang-format off
      {"accepted: one push a second, the description with the first only",
       1s, 1s, {}, 0, 4500ms,
       {1000, 2000, 3000, 4000, 4500}, {1, 0, 0, 0, 0}, {1, 1, 1, 1, 0}},
      {"push period above the interval: a push period apart, several samples each",
       1s, 3s, {}, 0, 10500ms,
       {1000, 4000, 7000, 10000, 10500}, {1, 0, 0, 0, 0}, {1, 3, 3, 3, 0}},
      {"server errors: extra waits of 1, 2, 4, 8, 16 and 30 s, then reset",
       1s, 1s, {Answer::k5xx, Answer::k5xx, Answer::k5xx, Answer::k5xx, Answer::k5xx,
                Answer::k5xx}, 0, 69500ms,
       {1000, 3000, 6000, 11000, 20000, 37000, 68000, 69000, 69500},
       {1, 1, 1, 1, 1, 1, 1, 0, 0}, {1, 3, 6, 11, 20, 37, 68, 1, 0}},
      {"refused credential: the same pace, nothing taken",
       1s, 1s, {Answer::kRefuse, Answer::kRefuse, Answer::kRefuse}, 0, 12500ms,
       {1000, 3000, 6000, 11000, 12000, 12500}, {1, 1, 1, 1, 0, 0}, {1, 3, 6, 11, 1, 0}},
      {"a push that times out: the waits count from its end",
       1s, 1s, {Answer::kTimeOut}, 0, 33500ms,
       {1000, 32000, 33000, 33500}, {1, 1, 0, 0}, {1, 32, 1, 0}},
      {"cancelled by the stop: the loop ends, the last push follows",
       1s, 1s, {Answer::kCancel}, 0, 60s,
       {1000, 1000}, {1, 0}, {1, 1}},
      {"a long queue drains 200 ms apart while a batch or more is left",
       1s, 1s, {}, 2500, 2500ms,
       {1000, 1200, 2000, 2500}, {1, 0, 0, 0}, {1000, 1000, 502, 0}},
      {"a refused drain push ends the drain without a backoff",
       1s, 1s, {Answer::kAccept, Answer::k5xx}, 2500, 2700ms,
       {1000, 1200, 2000, 2700}, {1, 0, 0, 0}, {1000, 1000, 1000, 502}},
      {"the stop during a backoff: no attempt, only the last push",
       1s, 1s, {Answer::k5xx, Answer::k5xx, Answer::k5xx}, 0, 9s,
       {1000, 3000, 6000, 9000}, {1, 1, 1, 0}, {1, 3, 6, 9}},
      {"a drain push answered with Retry-After: the next push waits it, without a backoff",
       1s, 1s, {Answer::kAccept, Answer::k5xx}, 2500, 9500ms,
       {1000, 1200, 7000, 8000, 9000, 9500}, {1, 0, 0, 0, 0, 0}, {1000, 1000, 1000, 508, 1, 0},
       BackoffMode::kJittered, 5s},
      {"a drain push answered with a Retry-After past ten minutes waits ten minutes",
       1s, 1s, {Answer::kAccept, Answer::k5xx}, 2500, 603s,
       {1000, 1200, 602000, 602200, 603000}, {1, 0, 0, 0, 0}, {1000, 1000, 1000, 1000, 103},
       BackoffMode::kJittered, 3600s},
      // The first wait ends at the push period, before the first tick; every later tick
      // comes before the push may go.
      {"ticks late by varying amounts: the pushes keep a period apart",
       1s, 1s, {}, 0, 6500ms,
       {1000, 2000, 3000, 4000, 5000, 6000, 6500}, {1, 0, 0, 0, 0, 0, 0}, {0, 1, 1, 2, 0, 1, 1},
       BackoffMode::kExact, 0s, {0, 50, 10, 30}},
      {"ticks late, push period above the interval",
       1s, 3s, {}, 0, 10500ms,
       {1050, 4050, 7050, 10050, 10500}, {1, 0, 0, 0, 0}, {1, 3, 3, 3, 0},
       BackoffMode::kExact, 0s, {0, 50, 10, 30}},
      {"ticks late, server errors",
       1s, 1s, {Answer::k5xx, Answer::k5xx}, 0, 7500ms,
       {1000, 3000, 6000, 7000, 7500}, {1, 1, 1, 0, 0}, {0, 2, 5, 1, 1},
       BackoffMode::kExact, 0s, {0, 50, 10, 30}},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same pushes whether the waits hold a signal until the push may go or not.
    for (const bool hold : {true, false}) {
      SCOPED_TRACE(hold ? "signals held until notBefore" : "signals taken at once");
      Host host(c.interval, c.stopAt);
      host.script = c.script;
      host.preloaded = c.preloaded;
      host.retryAfter = c.retryAfter;
      std::vector<nanoseconds> jitter;
      for (int ms : c.jitter) jitter.emplace_back(milliseconds(ms));
      host.time.setJitter(jitter);
      host.time.setHoldSignals(hold);
      host.run({c.period, 1h, c.mode, 1});
      std::vector<milliseconds> want;
      for (int ms : c.times) want.emplace_back(ms);
      EXPECT_EQ(host.times(), want);
      EXPECT_EQ(host.infos(), c.infos);
      EXPECT_EQ(host.rows(), c.rows);
    }
  }
}

TEST(DeliveryLoop, TheLastPushRunsUnderAFreshDeadlineTheStopDoesNotEnd) {
  Host host(1s, 2500ms);
  host.run(exact());
  ASSERT_TRUE(host.lastContext.has_value());
  EXPECT_FALSE(host.lastContext->stopped());
  ASSERT_TRUE(host.lastContext->deadline().has_value());
  const auto left = *host.lastContext->deadline() - Context::Clock::now();
  EXPECT_GT(left, 0s);
  EXPECT_LE(left, kLastPushDeadline);
  EXPECT_FALSE(host.pushes.back().info);
}

TEST(DeliveryLoop, PushesDuringTheRunAreCutShortByTheStop) {
  Host host(1s, 1500ms);
  std::vector<bool> stoppable;
  LoopSteps steps = host.steps();
  steps.push = [&](const Context& ctx, const hostinfo::Description* info) {
    stoppable.push_back(ctx.stopToken().stop_possible());
    return host.push(ctx, info);
  };
  DeliveryLoop loop(exact(), std::move(steps), host.time,
                    Context().withStop(host.time.stopToken()));
  loop.run(host.time);
  loop.lastPush();
  EXPECT_EQ(stoppable, (std::vector<bool>{true, false}));
}

// The description is rebuilt every describe period once none is pending; it goes along only
// when it differs from the one last accepted, and again with every push until one is.
TEST(DeliveryLoop, ARebuiltDescriptionGoesAlongOnlyWhenItChanged) {
  struct Case {
    const char* name;
    std::vector<std::string> fingerprints;  // of the first build, then of each rebuild
    std::vector<Answer> script;
    std::vector<int> infos;
    size_t builds;
  } cases[] = {
      {"unchanged", {"a", "a"}, {}, {1, 0, 0, 0, 0, 0, 0}, 3},
      {"changed once", {"a", "b", "b"}, {}, {1, 0, 1, 0, 0, 0, 0}, 3},
      // The push at 3 s fails with the new description; it goes again at 5 s.
      {"changed, its push failed",
       {"a", "b"},
       {Answer::kAccept, Answer::kAccept, Answer::k5xx},
       {1, 0, 1, 1, 0, 0},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(1s, 6500ms);
    host.fingerprints = c.fingerprints;
    host.script = c.script;
    // Pushes at 1, 2, ... 6 s: rebuilds at the first push after 2.5 s, then 2.5 s after that.
    host.run(exact(1s, 2500ms));
    EXPECT_EQ(host.infos(), c.infos);
    EXPECT_EQ(host.described, c.builds);
  }
}

// The waits a run of failures takes, with the backoff drawn in [b/2, b].
std::vector<nanoseconds> backoffSleeps(uint64_t seed, std::chrono::seconds retryAfter,
                                       int failures) {
  Host host(1s, 2h);
  host.script.assign(static_cast<size_t>(failures), Answer::k5xx);
  host.retryAfter = retryAfter;
  // Stopped at the first accepted push.
  LoopSteps steps = host.steps();
  steps.push = [&](const Context& ctx, const hostinfo::Description* info) {
    PushResult r = host.push(ctx, info);
    if (r.accepted) host.time.stop();
    return r;
  };
  DeliveryLoop loop({1s, 1h, BackoffMode::kJittered, seed}, std::move(steps), host.time,
                    Context().withStop(host.time.stopToken()));
  loop.run(host.time);
  // Pushes fall on ticks, so each failure is followed by the push period and the wait.
  std::vector<nanoseconds> out;
  for (size_t i = 1; i < host.pushes.size(); ++i) {
    out.push_back(host.pushes[i].at - host.pushes[i - 1].at - 1s);
  }
  return out;
}

TEST(DeliveryLoop, JitteredBackoffStaysWithinHalfAndAllOfTheDoubledWait) {
  const std::vector<nanoseconds> doubled = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  std::vector<nanoseconds> firstWaits;
  for (uint64_t seed = 1; seed <= 50; ++seed) {
    SCOPED_TRACE(seed);
    const std::vector<nanoseconds> waits = backoffSleeps(seed, 0s, 8);
    ASSERT_EQ(waits.size(), doubled.size());
    for (size_t i = 0; i < waits.size(); ++i) {
      EXPECT_GE(waits[i], doubled[i] / 2) << i;
      EXPECT_LE(waits[i], doubled[i]) << i;
    }
    firstWaits.push_back(waits[5]);
    // The same seed draws the same waits.
    EXPECT_EQ(backoffSleeps(seed, 0s, 8), waits);
  }
  // The draws spread: at least 40 different waits among 50 seeds, both halves of [15, 30] s.
  std::sort(firstWaits.begin(), firstWaits.end());
  EXPECT_GE(std::unique(firstWaits.begin(), firstWaits.end()) - firstWaits.begin(), 40);
  EXPECT_LT(firstWaits.front(), 22500ms);
  EXPECT_GT(firstWaits.back(), 22500ms);
}

TEST(DeliveryLoop, ALongerRetryAfterIsWaitedUpToTenMinutes) {
  struct Case {
    std::chrono::seconds retryAfter;
    nanoseconds low, high;  // the wait after the first failure
  } cases[] = {
      {0s, 500ms, 1s},     {1s, 1s, 1s},  // not longer than the draw's highest: waited as asked
      {120s, 120s, 120s},  {600s, 600s, 600s},
      {3600s, 600s, 600s}, {std::chrono::seconds(std::numeric_limits<int64_t>::max()), 600s, 600s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retryAfter.count());
    const std::vector<nanoseconds> waits = backoffSleeps(7, c.retryAfter, 1);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_GE(waits[0], c.low);
    EXPECT_LE(waits[0], c.high);
  }
}

TEST(DeliveryLoop, TheExactBackoffIgnoresRetryAfter) {
  Host host(1s, 2h);
  host.script = {Answer::k5xx};
  host.retryAfter = 120s;
  host.run(exact());
  ASSERT_GE(host.pushes.size(), 2u);
  EXPECT_EQ(host.pushes[1].at, 3000ms);
}

}  // namespace
}  // namespace qv::service
