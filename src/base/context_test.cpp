/*
 * Checks that a sleep runs to its end on a plain context and is cut short by a stop or a deadline,
 * with err() then giving the matching code and text.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Context, SleepRunsItsCourse) {
  Context ctx;
  EXPECT_TRUE(ctx.sleep(10ms));
  EXPECT_FALSE(ctx.err());
}

TEST(Context, StopEndsASleepAtOnce) {
  std::stop_source src;
  Context ctx = Context().withStop(src.get_token());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  auto start = Context::Clock::now();
  EXPECT_FALSE(ctx.sleep(10s));
  // The bound lies far below the 10s asked for, so only an early wake passes, with room for a slow
  // machine.
  EXPECT_LT(Context::Clock::now() - start, 2s);
  t.join();
  ASSERT_TRUE(ctx.err());
  EXPECT_EQ(ctx.err()->code(), ErrorCode::kCanceled);
  EXPECT_EQ(ctx.err()->message(), "context canceled");
}

TEST(Context, DeadlineCutsASleepAndTheEarlierOneWins) {
  // The later 10s timeout must not replace the 30ms one; if it did, the sleep would break the 2s
  // bound.
  Context ctx = Context().withTimeout(30ms).withTimeout(10s);
  auto start = Context::Clock::now();
  EXPECT_FALSE(ctx.sleep(10s));
  EXPECT_LT(Context::Clock::now() - start, 2s);
  ASSERT_TRUE(ctx.err());
  EXPECT_EQ(ctx.err()->code(), ErrorCode::kDeadline);
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
}

}  // namespace
}  // namespace qv
