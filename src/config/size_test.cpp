#include "config/size.h"

#include <gtest/gtest.h>

namespace qv::config {
namespace {

TEST(Size, ParsesNumbersWithUnits) {
  struct Case {
    const char* in;
    Size want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+5", 5},
      {"4096", 4096},
      {"4096 B", 4096},
      {"1b", 1},
      {"64 kb", 65536},
      {"8KB", 8192},
      {"1 kB", 1024},
      {"256MB", 268435456},
      {"256 mb", 268435456},
      {"1GB", 1073741824},
      {"1\tgb", 1073741824},
      {"  2 GB  ", 2147483648},
      {"\u00a03KB\u3000", 3072},  // Unicode white space around the value
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775807B", INT64_MAX},
      {"8589934591GB", (int64_t{8589934591}) << 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseSize(c.in), c.want);
  }
}

TEST(Size, RejectsOtherText) {
  const char* cases[] = {
      "",
      "   ",
      "B",
      "GB",
      "1.5GB",
      "256M",
      "2 GiB",
      "1 G B",
      "1KBB",
      "-1MB",
      "-1",
      "0x10",
      "1_000",
      "12abc",
      "9223372036854775808",  // beyond 63 bits
      "8589934592GB",         // the product is beyond 63 bits
      "9007199254740992KB",
      "18446744073709551616",  // beyond 64 bits
  };
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(parseSize(in), std::nullopt);
  }
}

}  // namespace
}  // namespace qv::config
