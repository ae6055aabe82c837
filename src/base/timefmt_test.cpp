#include "base/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace qv::timefmt {
namespace {

SysTime at(int64_t seconds, int64_t nanos = 0) {
  return SysTime(std::chrono::nanoseconds(seconds * 1000000000 + nanos));
}

TEST(TimeFmt, UtcNanoTrimsTheFraction) {
  EXPECT_EQ(utcNano(at(1773480413)), "2026-03-14T09:26:53Z");
  EXPECT_EQ(utcNano(at(1773480413, 418000000)), "2026-03-14T09:26:53.418Z");
  EXPECT_EQ(utcNano(at(1773480413, 1)), "2026-03-14T09:26:53.000000001Z");
  EXPECT_EQ(utcNano(at(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utcNano(at(-1, 500000000)), "1969-12-31T23:59:59.5Z");
}

TEST(TimeFmt, ParseRfc3339) {
  struct Case {
    std::string_view in;
    std::optional<SysTime> want;
  } cases[] = {
      {"2026-03-14T09:26:53Z", at(1773480413)},
      {"2026-03-14T09:26:53.418Z", at(1773480413, 418000000)},
      {"2026-03-14T10:26:53.000000001+01:00", at(1773480413, 1)},
      {"2024-02-29T00:00:00Z", at(1709164800)},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-03-14 09:26:53Z", std::nullopt},
      {"2026-03-14T09:26:53", std::nullopt},
      {"2026-03-14T09:26:53.Z", std::nullopt},
      {"2026-03-14T09:26:53.1234567890Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},  // beyond 64-bit nanoseconds
      {"2262-04-11T23:47:16.854775807Z", SysTime(std::chrono::nanoseconds(INT64_MAX))},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(parseRfc3339(c.in), c.want);
  }
}

TEST(TimeFmt, LocalForms) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(localMillis(at(1773480413, 418999999)), "2026-03-14T10:26:53.418+01:00");
  EXPECT_EQ(localSeconds(1773480413), "2026-03-14T10:26:53+01:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(localSeconds(1773480413), "2026-03-14T09:26:53Z");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace qv::timefmt
