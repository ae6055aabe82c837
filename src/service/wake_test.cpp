#include "service/wake.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::service {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A wait's outcome, and that a signal coming within notBefore is taken no sooner. Only
// lower bounds are checked on the time: the machine may be slow.
TEST(Wake, TakesASignalNoSoonerThanNotBefore) {
  struct Case {
    const char* name;
    bool postedBefore;  // a signal waits when the wait begins
    bool postedDuring;  // another thread posts once the wait began
    nanoseconds d, notBefore;
    bool want;
    nanoseconds atLeast;
  } cases[] = {
      {"a waiting signal is taken at once", true, false, 10s, 0ms, true, 0ms},
      {"a waiting signal is held until notBefore", true, false, 10s, 40ms, true, 40ms},
      {"no signal: the wait lasts d", false, false, 40ms, 0ms, false, 40ms},
      {"no signal, notBefore within d: d still", false, false, 40ms, 20ms, false, 40ms},
      {"a signal during the wait", false, true, 10s, 0ms, true, 0ms},
      {"a signal during the wait, held until notBefore", false, true, 10s, 40ms, true, 40ms},
      {"notBefore beyond d counts as d", true, false, 40ms, 10s, true, 40ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wake wake;
    std::stop_source stop;
    if (c.postedBefore) wake.post();
    std::jthread poster;
    if (c.postedDuring) poster = std::jthread([&wake] { wake.post(); });
    const auto start = Wake::Clock::now();
    EXPECT_EQ(wake.waitFor(c.d, c.notBefore, stop.get_token()), c.want);
    EXPECT_GE(Wake::Clock::now() - start, c.atLeast);
  }
}

TEST(Wake, TheStopEndsTheWaitAndTheSignalIsTakenOnce) {
  Wake wake;
  std::stop_source stop;
  std::jthread stopper([&stop] { stop.request_stop(); });
  // Ends at the stop, not after an hour; no signal was posted.
  EXPECT_FALSE(wake.waitFor(1h, 1h, stop.get_token()));
  wake.post();
  wake.post();  // absorbed by the one waiting
  std::stop_source none;
  EXPECT_TRUE(wake.waitFor(10s, 0ms, none.get_token()));
  EXPECT_FALSE(wake.waitFor(10ms, 0ms, none.get_token()));
}

}  // namespace
}  // namespace qv::service
