#include "base/held_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

TEST(HeldFile, AKernelFileIsReadAfreshThroughOneDescriptor) {
  HeldFile uptime(HostFs(), "/proc/uptime");
  std::string first;
  if (!uptime.readInto(first)) GTEST_SKIP() << "/proc/uptime cannot be read here";
  ASSERT_TRUE(uptime.held());
  const size_t descriptors = openDescriptors();
  // The uptime moves every hundredth of a second: a read that returned what the first
  // read saw would be a stale copy, not the kernel's content.
  std::string later = first;
  for (int i = 0; i < 200 && later == first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(uptime.readInto(later));
  }
  EXPECT_NE(later, first);
  EXPECT_EQ(later.back(), '\n');
  EXPECT_EQ(openDescriptors(), descriptors);
}

TEST(HeldFile, AKernelFileLongerThanAPageIsReadToItsEnd) {
  // The kernel ends a read of a many-line file at the last whole line that fits its page:
  // a short read is not the end of the content.
  const std::string whole = HostFs().readFile("/proc/crypto");
  if (whole.size() <= 8192) GTEST_SKIP() << "/proc/crypto is missing or shorter than two pages";
  HeldFile crypto(HostFs(), "/proc/crypto");
  std::string got;
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(crypto.readInto(got));
    EXPECT_EQ(got, whole) << "pass " << pass;
  }
  EXPECT_TRUE(crypto.held());
}

// Writes /proc/stat anew beside it and renames it into place, as a file replaced on disk.
void replace(const test::TempHost& tree, const std::string& content) {
  tree.write("/proc/stat.new", content);
  fs::rename(tree.real("/proc/stat.new"), tree.real("/proc/stat"));
}

TEST(HeldFileOnDisk, IsOpenedForEachReadSoAReplacedFileIsSeen) {
  const test::TempHost tree;
  HeldFile stat(tree.host(), "/proc/stat");
  std::string buffer = "stale";
  EXPECT_FALSE(stat.readInto(buffer));
  EXPECT_EQ(buffer, "");

  const std::string big(10000, 'x');
  replace(tree, big);
  ASSERT_TRUE(stat.readInto(buffer));
  EXPECT_EQ(buffer, big);
  EXPECT_FALSE(stat.held());

  replace(tree, "cpu 1 2 3\n");
  ASSERT_TRUE(stat.readInto(buffer));
  EXPECT_EQ(buffer, "cpu 1 2 3\n");

  tree.remove("/proc/stat");
  EXPECT_FALSE(stat.readInto(buffer));
  EXPECT_EQ(buffer, "");
}

}  // namespace
}  // namespace qv
