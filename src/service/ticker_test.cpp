#include "service/ticker.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::service {
namespace {

using namespace std::chrono_literals;
using Clock = Ticker::Clock;

// Offsets from the start, in ms, of the ticks handled when each takes the given time.
std::vector<int64_t> ticksHandled(std::vector<std::chrono::milliseconds> durations) {
  const Clock::time_point start{};
  Ticker ticker(start, 1s);
  Clock::time_point now = start;
  std::vector<int64_t> out;
  for (auto took : durations) {
    if (now < ticker.due()) now = ticker.due();  // wait for the tick
    out.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(ticker.due() - start).count());
    now += took;
    ticker.handled(now);
  }
  return out;
}

TEST(Ticker, TicksEveryIntervalFromOneIntervalAfterTheStart) {
  EXPECT_EQ(ticksHandled({10ms, 10ms, 10ms}), (std::vector<int64_t>{1000, 2000, 3000}));
}

TEST(Ticker, OneMissedTickWaitsAndTheRestAreDropped) {
  // The tick at 1 s takes 2.5 s: the tick at 2 s waited and is handled at once (3.5 s);
  // the one at 3 s was dropped; then the grid resumes at 4 s.
  EXPECT_EQ(ticksHandled({2500ms, 10ms, 10ms}), (std::vector<int64_t>{1000, 2000, 4000}));
}

TEST(Ticker, TheWaitingTickCanItselfOverrun) {
  // 1 s takes 1.5 s (to 2.5 s): 2 s waited and is taken at 2.5 s. It takes 2 s (to 4.5 s):
  // 3 s fell due after 2 s was taken, so it waited; 4 s found it waiting and was dropped.
  // 3 s is quick: back on the grid at 5 s.
  EXPECT_EQ(ticksHandled({1500ms, 2000ms, 10ms, 10ms}),
            (std::vector<int64_t>{1000, 2000, 3000, 5000}));
}

TEST(Ticker, ALongStallIsNotMadeUp) {
  EXPECT_EQ(ticksHandled({100s, 10ms, 10ms}), (std::vector<int64_t>{1000, 2000, 102000}));
}

}  // namespace
}  // namespace qv::service
