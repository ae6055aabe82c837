/*
 * Runs tables of text and nanosecond counts through parseDuration and formatDuration. One table
 * gives accepted text with its value, one gives text that must yield nothing, and the last gives
 * values with their printed form, each of which is then parsed again. That last loop ties the two
 * functions together: a change to the notation on one side alone fails there.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qv {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The two ends differ in magnitude by one: 9223372036854775808 is accepted after a minus sign and
// refused without one.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The sign covers the whole text, so "-2m3.4s" is -(120 + 3.4) s = -123400 ms, and units may come
// in any order: "10.5s4m" is 10.5 + 240 = 250.5 s. The long run of 3s in hours lies just under
// 1200000000000 ns, so cutting it exactly to whole nanoseconds would miss the expected 20 minutes
// by one.
TEST(Duration, ParsesEveryUnitFractionAndSign) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"0s", Duration(0)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},  // micro sign
      {"12\u03bcs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"14s", seconds(14)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"1.5h", minutes(90)},
      {"1.5us", nanoseconds(1500)},
      {"3h30m", minutes(210)},
      {"10.5s4m", milliseconds(250500)},
      {"-2m3.4s", milliseconds(-123400)},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"0.3333333333333333333h", minutes(20)},
      // Fraction digits beyond 63 bits add no precision but are accepted.
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      {"2562047h", hours(2562047)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseDuration(c.in);
    // Stops the test at the first refused text, since reading through an empty optional is
    // undefined.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->count(), c.want.count());
  }
}

// The range applies to the sum as well as to each part: 9223372036854ms775us808ns has parts that
// fit but totals one nanosecond over the maximum. Likewise 2562047h fits and 2562048h does not.
TEST(Duration, RejectsMalformedAndOutOfRangeText) {
  const char* cases[] = {
      "",
      "30",  // a bare number has no unit
      "-",
      "+",
      "s",
      ".",
      "-.",
      ".s",
      "+.s",
      "1d",
      "1 s",
      " 1s",
      "1s ",
      "1.1.1s",
      "1h-1m",
      "1sec",
      "\x85\x85",
      "\xff\xff",
      "hello \xff\xff world",
      "2562048h",
      "9223372036854775808ns",
      "9223372036854775.808us",
      "9223372036854ms775us808ns",
      "-9223372036854775809ns",
      "99999999999999999999s",
      "-100000000000000000000ns",
  };
  for (const char* in : cases) {
    // PrintToString quotes the text and escapes the invalid bytes, so empty or space-padded cases
    // stay readable in a failure.
    SCOPED_TRACE(testing::PrintToString(std::string(in)));
    EXPECT_EQ(parseDuration(in), std::nullopt);
  }
}

// The smallest value matters because its magnitude does not fit in int64_t, so simply negating it
// would overflow.
TEST(Duration, FormatsInTheCompactNotation) {
  struct Case {
    Duration in;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(250), "250ms"},
      {milliseconds(500), "500ms"},
      {milliseconds(999), "999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3300), "3.3s"},
      {seconds(90), "1m30s"},
      {seconds(245), "4m5s"},
      {milliseconds(245001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(2), "2h0m0s"},
      {minutes(61), "1h1m0s"},
      {minutes(-1), "-1m0s"},
      {hours(24), "24h0m0s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.in), c.want);
    // What is printed reads back as the same value.
    auto back = parseDuration(formatDuration(c.in));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->count(), c.in.count());
  }
}

}  // namespace
}  // namespace qv
