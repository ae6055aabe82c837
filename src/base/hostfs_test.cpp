/*
 * Checks path cleaning and HostFs against small trees built on disk. Each fixture test writes its
 * files first, then points a HostFs at the tree and asks for host paths such as "/proc/stat", so
 * the results show both that the root is applied and that it never appears in what globAll
 * returns. Missing files, directories, dangling links and NUL bytes cover the failure results.
 */
#include "base/hostfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty tree named after the process id, so test processes running at once do
// not share one.
class HostFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("hostfs_test." + std::to_string(::getpid()));
    // Clears what an interrupted run with the same process id may have left.
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& rel, const std::string& content) {
    // The leading slash is dropped because joining a filesystem path with an absolute one would
    // discard root_.
    fs::path p = root_ / rel.substr(1);
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // test reads it.
    std::ofstream(p) << content;
  }
  fs::path root_;
};

// A ".." at the root has nothing to remove and vanishes, while a relative path keeps it: in
// "a/../../b" the first cancels "a" and the second stays.
TEST(CleanPath, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"/proc//stat", "/proc/stat"},
      {"/a/./b/../c", "/a/c"},
      {"/../x", "/x"},
      {"a/../../b", "../b"},
      {"", "."},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST_F(HostFsTest, ReadsWholeFilesUnderTheRoot) {
  // Larger than two 4096-byte chunks, so the content has to be joined from several reads.
  std::string big(10000, 'x');
  write("/proc/big", big);
  write("/proc/stat", "cpu 1 2 3\n");
  HostFs host(root_.string());
  EXPECT_EQ(host.readFile("/proc/stat"), "cpu 1 2 3\n");
  EXPECT_EQ(host.readFile("/proc/../proc//big"), big);
  EXPECT_EQ(host.readFile("/proc/missing"), "");
  std::string buf = "stale";
  EXPECT_FALSE(host.readInto("/proc/missing", buf));
  EXPECT_EQ(buf, "");
  // Opening a directory read-only succeeds; it is the read that fails.
  EXPECT_EQ(host.readFile("/proc"), "");  // a directory reads as empty
}

TEST_F(HostFsTest, ReadsRelativeToAnOpenDirectory) {
  std::string big(10000, 'y');
  write("/proc/7/stat", big);
  HostFs host(root_.string());
  const int dir = ::open(host.real("/proc").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  std::string buf = "stale";
  EXPECT_TRUE(HostFs::readAt(dir, "7/stat", buf));
  EXPECT_EQ(buf, big);
  EXPECT_FALSE(HostFs::readAt(dir, "8/stat", buf));
  EXPECT_EQ(buf, "");
  EXPECT_FALSE(HostFs::readAt(dir, "7", buf)) << "a directory does not read";
  ::close(dir);
  // Relies on nothing having reused the descriptor number since the close.
  EXPECT_FALSE(HostFs::readAt(dir, "7/stat", buf)) << "a closed handle";
}

// The files are created out of order, so the sorted result cannot come from creation order.
TEST_F(HostFsTest, GlobIsSortedPerElementAndStripsTheRoot) {
  for (auto p : {"/sys/hwmon10/temp1_input", "/sys/hwmon1/temp2_input", "/sys/hwmon1/temp1_input",
                 "/sys/hwmon2/name", "/sys/hw-x/temp1_input", "/sys/.hidden/temp1_input"}) {
    write(p, "1");
  }
  HostFs host(root_.string());
  EXPECT_EQ(host.globAll("/sys/hwmon*/temp*_input"),
            (std::vector<std::string>{"/sys/hwmon1/temp1_input", "/sys/hwmon1/temp2_input",
                                      "/sys/hwmon10/temp1_input"}));
  // A leading dot gets no special treatment, unlike in a shell, so "*" matches .hidden, which
  // sorts first.
  EXPECT_EQ(host.globAll("/sys/*/temp1_input"),
            (std::vector<std::string>{"/sys/.hidden/temp1_input", "/sys/hw-x/temp1_input",
                                      "/sys/hwmon1/temp1_input", "/sys/hwmon10/temp1_input"}));
  EXPECT_EQ(host.globAll("/sys/hwmon[0-9]/name"), (std::vector<std::string>{"/sys/hwmon2/name"}));
  EXPECT_TRUE(host.globAll("/sys/hwmon[/name").empty());  // invalid pattern
  EXPECT_TRUE(host.globAll("/nothing/*").empty());
  EXPECT_EQ(host.globAll("/sys/hwmon2/name"), (std::vector<std::string>{"/sys/hwmon2/name"}));
  // A literal element after a listed one is looked up: only hwmon2 has a name file.
  EXPECT_EQ(host.globAll("/sys/hwmon*/name"), (std::vector<std::string>{"/sys/hwmon2/name"}));
}

TEST_F(HostFsTest, RealPathsAreCleanedUnderTheRoot) {
  HostFs host(root_.string() + "/");
  const std::string r = root_.string();
  EXPECT_EQ(host.real("/proc/stat"), r + "/proc/stat");
  EXPECT_EQ(host.real("/proc//./net/../stat/"), r + "/proc/stat");
  // Surplus ".." elements stop at the host's root and cannot climb out of the fixture tree.
  EXPECT_EQ(host.real("/../../etc/passwd"), r + "/etc/passwd");
  EXPECT_EQ(host.real("/"), r + "/");
  EXPECT_EQ(HostFs().real("/proc/x/.."), "/proc");
  write("/proc/stat", "cpu 1\n");
  EXPECT_EQ(host.readFile("/proc/./stat"), "cpu 1\n");
  // The 600-letter element is cancelled by ".." before the system call; passed on as written, it
  // would exceed the limit for one name.
  EXPECT_EQ(host.readFile("/proc/" + std::string(600, 'a') + "/../stat"), "cpu 1\n");
}

TEST_F(HostFsTest, ANulBytePathNamesNothingOutsideTheRoot) {
  write("/outside", "secret");
  write("/inner/inside", "mine");
  // The root is the inner directory, which leaves /outside one level above it as the file that
  // must stay unreachable.
  HostFs host((root_ / "inner").string());
  using namespace std::string_literals;
  EXPECT_FALSE(host.exists("/..\0"s)) << "cut at the NUL, this was the root's parent";
  EXPECT_TRUE(host.globAll("/..\0/*"s).empty());
  EXPECT_TRUE(host.globAll("/*\0x"s).empty());
  // Cut at the NUL, this would name /inside and return "mine".
  EXPECT_EQ(host.readFile("/inside\0/../../outside"s), "");
  EXPECT_EQ(host.real("/..\0"s), "");
  // The same tree without a NUL does list its file, so the empty results above are not due to an
  // empty directory.
  EXPECT_EQ(host.globAll("/*"), (std::vector<std::string>{"/inside"}));
}

TEST_F(HostFsTest, LinksAndExistence) {
  write("/sys/dev/real", "");
  // The target does not exist in the tree: readLink returns its text unresolved, and exists looks
  // at the link itself.
  fs::create_directory_symlink("../../devices/platform/coretemp.0", root_ / "sys/dev/device");
  HostFs host(root_.string());
  EXPECT_EQ(host.readLink("/sys/dev/device"), "../../devices/platform/coretemp.0");
  EXPECT_TRUE(host.exists("/sys/dev/device"));  // dangling, but present
  EXPECT_EQ(host.readLink("/sys/dev/real"), "");
  EXPECT_FALSE(host.exists("/sys/dev/none"));
}

}  // namespace
}  // namespace qv
