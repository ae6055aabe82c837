#include "metrics/site_logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace qv::metrics {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const timefmt::SysTime kStart = timefmt::SysTime(seconds(1'700'000'000));

std::string okLine(int status = 200, int bytes = 10) {
  return "192.0.2.1 - - [10/Oct/2024:13:55:36 +0000] \"GET / HTTP/1.1\" " +
         std::to_string(status) + " " + std::to_string(bytes) + " \"-\" \"curl\"\n";
}

std::string lines(int n, int status = 200) {
  std::string s;
  for (int i = 0; i < n; ++i) s += okLine(status);
  return s;
}

// Log files in a temporary directory, a logger writing to a file there, and a follower on
// them whose passes the test drives.
class SiteLogsTest : public ::testing::Test {
 public:
  ~SiteLogsTest() override { ::close(logFd_); }
  std::string path(const std::string& name) const { return dir_.file(name); }
  void append(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary | std::ios::app) << text;
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << text;
  }

 protected:
  std::unique_ptr<LogFollower> follow(std::vector<SiteFiles> sites,
                                      LogFollower::StoredSites stored = nullptr) {
    return std::make_unique<LogFollower>(HostFs(), std::move(sites), std::move(stored), &log_,
                                         kStart);
  }
  // The log lines written so far.
  std::string logged() const {
    std::ifstream in(logPath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static SiteCounts of(const std::vector<SiteTraffic>& got, const std::string& site) {
    for (const SiteTraffic& s : got) {
      if (s.Site == site) return s.Counts;
    }
    return {};
  }

  test::TempDir dir_;
  std::string logPath_ = dir_.file("agent.log");
  int logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  Logger log_{"", logFd_};
};

// Every way a log is rotated. Each case runs: 7 lines of history, the follower starts, 5
// lines, a pass, 2 lines, the rotation, a pass, the case's late lines, 3 lines into the
// path, two passes. want is every line written after the start that the rotation leaves
// readable, each once.
struct RotationCase {
  const char* name;
  std::function<void(SiteLogsTest&)> rotate;
  std::function<void(SiteLogsTest&)> late;  // between the second and third pass
  int64_t want;
};

TEST_F(SiteLogsTest, RotationCountsEveryLineOnce) {
  const auto a = [](SiteLogsTest& t) { return t.path("a.log"); };
  const auto nothing = [](SiteLogsTest&) {};
  const std::vector<RotationCase> cases = {
      {"rename, the server writes on, then reopens",
       [&](SiteLogsTest& t) {
         fs::rename(a(t), a(t) + ".1");
         t.append("a.log.1", lines(3));
         t.write("a.log", lines(2));
       },
       nothing, 5 + 2 + 3 + 2 + 3},
      {"rename, a pass before the new file exists",
       [&](SiteLogsTest& t) { fs::rename(a(t), a(t) + ".1"); }, nothing, 5 + 2 + 3},
      {"rename and create, the server reopens only after the next pass",
       [&](SiteLogsTest& t) {
         fs::rename(a(t), a(t) + ".1");
         t.write("a.log", "");
       },
       [](SiteLogsTest& t) { t.append("a.log.1", lines(4)); }, 5 + 2 + 4 + 3},
      {"copytruncate, fewer bytes after it than before",
       [&](SiteLogsTest& t) {
         fs::copy_file(a(t), a(t) + ".1");
         ASSERT_EQ(::truncate(a(t).c_str(), 0), 0);
         t.append("a.log", lines(1));
       },
       // The 2 lines before the copy went into the copy, after the last pass.
       nothing, 5 + 1 + 3},
      {"copytruncate, more bytes after it than before",
       [&](SiteLogsTest& t) {
         ASSERT_EQ(::truncate(a(t).c_str(), 0), 0);
         t.append("a.log", lines(40, 404));
       },
       nothing, 5 + 40 + 3},
      {"delete and recreate",
       [&](SiteLogsTest& t) {
         fs::remove(a(t));
         t.write("a.log", lines(4, 500));
       },
       nothing, 5 + 2 + 4 + 3},
      {"deleted while open and still written",
       [&](SiteLogsTest& t) {
         std::ofstream held(a(t), std::ios::binary | std::ios::app);
         fs::remove(a(t));
         held << lines(6);
       },
       nothing, 5 + 2 + 6 + 3},
  };
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path("a.log"));
    fs::remove(path("a.log.1"));
    write("a.log", lines(7));
    auto f = follow({{"a", path("a.log"), ""}});
    append("a.log", lines(5));
    int64_t counted = of(f->pass(), "a").req;
    EXPECT_EQ(counted, 5);
    append("a.log", lines(2));
    c.rotate(*this);
    counted += of(f->pass(), "a").req;
    c.late(*this);
    append("a.log", lines(3));
    counted += of(f->pass(), "a").req;
    counted += of(f->pass(), "a").req;
    EXPECT_EQ(counted, c.want);
    EXPECT_EQ(of(f->pass(), "a").req, 0);
  }
}

}  // namespace
}  // namespace qv::metrics
