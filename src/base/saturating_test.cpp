/*
 * Checks that addSat, subSat and mulSat stop at the nearest end of int64_t on overflow and stay
 * exact for small operands.
 */
#include "base/saturating.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(SaturatingArithmetic, Ends) {
  EXPECT_EQ(addSat(kMax, 1), kMax);
  EXPECT_EQ(addSat(kMin, -1), kMin);
  EXPECT_EQ(addSat(2, 3), 5);
  EXPECT_EQ(subSat(kMin, 1), kMin);
  EXPECT_EQ(subSat(kMax, -1), kMax);
  EXPECT_EQ(subSat(5, 7), -2);
  EXPECT_EQ(mulSat(kMax, 2), kMax);
  EXPECT_EQ(mulSat(kMax, -2), kMin);
  // The exact product is kMax + 1, since kMin has no positive counterpart.
  EXPECT_EQ(mulSat(kMin, -1), kMax);
  EXPECT_EQ(mulSat(-3, 4), -12);
}

}  // namespace
}  // namespace qv
