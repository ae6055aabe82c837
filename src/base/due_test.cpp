/*
 * Drives Due with made-up steady times instead of waiting, checking the spacing of passes and the
 * effect of a reset.
 */
#include "base/due.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qv {
namespace {

using std::chrono::seconds;

TEST(Due, OncePerPeriodFromTheFirstPass) {
  const SteadyTime t0{seconds(1000)};
  Due d(seconds(10));
  EXPECT_TRUE(d.take(t0));  // the first pass is due at once
  struct C {
    seconds at;
    bool want;
  };
  // Offsets count from t0, but a taken pass moves the mark: after 10, offsets 15 and 19 are only 5
  // and 9 seconds old, and 20 is due again.
  const C cases[] = {{seconds(0), false}, {seconds(9), false}, {seconds(10), true},
                     {seconds(15), false}, {seconds(19), false}, {seconds(20), true}};
  for (const C& c : cases) {
    SCOPED_TRACE(c.at.count());
    EXPECT_EQ(d.take(t0 + c.at), c.want);
  }
}

TEST(Due, ResetMakesTheNextPassDue) {
  const SteadyTime t0{seconds(1000)};
  Due d(seconds(60));
  ASSERT_TRUE(d.take(t0));
  EXPECT_FALSE(d.due(t0 + seconds(1)));
  d.reset();
  EXPECT_TRUE(d.take(t0 + seconds(1)));
  EXPECT_FALSE(d.due(t0 + seconds(2)));
  EXPECT_EQ(d.last(), t0 + seconds(1));
}

}  // namespace
}  // namespace qv
