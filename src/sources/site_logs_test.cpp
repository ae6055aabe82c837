#include "sources/site_logs.h"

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

namespace qv::sources {

using metrics::kMaxLogLine;
using metrics::SiteCounts;
using metrics::SiteTraffic;

void PrintTo(const SiteCounts& c, std::ostream* os) {
  *os << "{req " << c.req << ", 2xx " << c.s2xx << ", 3xx " << c.s3xx << ", 4xx " << c.s4xx
      << ", 5xx " << c.s5xx << ", bytes " << c.bytes << ", bad " << c.bad << ", errors " << c.errors
      << "}";
}

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const timefmt::SysTime kWall = timefmt::SysTime(seconds(1'700'000'000));
const SteadyTime kStart = SteadyTime(seconds(1'000));

std::string okLine(int status = 200, int bytes = 10) {
  return "192.0.2.1 - - [10/Oct/2024:13:55:36 +0000] \"GET / HTTP/1.1\" " + std::to_string(status) +
         " " + std::to_string(bytes) + " \"-\" \"curl\"\n";
}

// Whether this process can have an inotify instance (the user's limit on instances may be
// met by others).
bool haveInotify() { return LogWatch().works(); }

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
                                         kStart, maxWatches_);
  }
  // Idle sites' logs in the directory, each with a file (before the sites the test follows:
  // the safety net's slices start at the front of the list, so a test's own path in the last
  // place is looked at only for its events over the first passes).
  std::vector<SiteFiles> idleSites(int n) const {
    std::vector<SiteFiles> sites;
    for (int i = 0; i < n; ++i) {
      const std::string name = "idle" + std::to_string(i);
      write(name + ".log", lines(1));
      sites.push_back({name + ".example", path(name + ".log"), ""});
    }
    return sites;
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

  size_t maxWatches_ = LogWatch::kNoLimit;
  test::TempDir dir_;
  std::string logPath_ = dir_.file("agent.log");
  int logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  Logger log_{"", logFd_};
};

// Every way a log is rotated. Each case runs: 7 lines of history, the follower starts, 5
// lines, a pass, 2 lines, the rotation, a pass, the case's late lines, 3 lines into the
// path, two passes. want is every line written after the start that the rotation leaves
// readable, each once. Each case runs with every watch (the passes see the log only through
// its events: 59 idle logs come before it, so the safety net's slices do not reach it), with
// no watch (every path is looked at every pass), and with one watch (the directory's; the
// files are looked at every pass).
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
  std::vector<SiteFiles> sites = idleSites(59);
  sites.push_back({"a", path("a.log"), ""});
  for (const size_t watches : {LogWatch::kNoLimit, size_t{0}, size_t{1}}) {
    for (const RotationCase& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE("watches: " + std::to_string(watches));
      maxWatches_ = watches;
      fs::remove(path("a.log"));
      fs::remove(path("a.log.1"));
      write("a.log", lines(7));
      auto f = follow(sites);
      if (haveInotify()) {
        EXPECT_EQ(f->watched(), watches == LogWatch::kNoLimit ? sites.size() : 0);
      }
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
      // A deleted file is let go once a pass finds nothing new in it: its space comes back.
      for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        EXPECT_FALSE(target.starts_with(dir_.path().string()) && target.ends_with(" (deleted)"))
            << target;
      }
    }
  }
}

// 58 idle logs and one site's two: a pass looks at the two paths of its slice (60 paths, one
// in 30 each pass) and at what the watches name, and nothing that happens to other names in
// the directory changes that.
TEST_F(SiteLogsTest, EventsDriveThePassesAndUnrelatedFilesChangeNothing) {
  if (!haveInotify()) GTEST_SKIP() << "needs an inotify instance (inotify_init1 failed)";
  std::vector<SiteFiles> sites = idleSites(58);
  write("a.log", "");
  sites.push_back({"a", path("a.log"), path("a.err")});  // a.err appears later
  auto f = follow(sites);
  EXPECT_EQ(f->watched(), 60u);
  EXPECT_TRUE(f->pass().empty());
  EXPECT_EQ(f->lookedAt(), 2u);

  append("a.log", lines(3));
  EXPECT_EQ(of(f->pass(), "a").req, 3);
  EXPECT_EQ(f->lookedAt(), 3u);

  // A customer floods the directory: files created, written, renamed in, removed.
  for (int i = 0; i < 3000; ++i) write("junk" + std::to_string(i), lines(1));
  for (int i = 0; i < 100; ++i) {
    fs::rename(path("junk" + std::to_string(i)), path("moved" + std::to_string(i)));
    fs::remove(path("junk" + std::to_string(i + 100)));
  }
  EXPECT_TRUE(f->pass().empty());
  EXPECT_EQ(f->lookedAt(), 2u);

  // The error log created, then a file with lines renamed onto the access log: each read
  // from its start.
  write("a.err", "2024/10/10 13:55:36 [error] 1#1: x\n");
  EXPECT_EQ(of(f->pass(), "a"), (SiteCounts{.errors = 1}));
  EXPECT_EQ(f->lookedAt(), 3u);
  write("junk2999", lines(2, 404));
  fs::rename(path("junk2999"), path("a.log"));
  EXPECT_EQ(of(f->pass(), "a"), (SiteCounts{.req = 2, .s4xx = 2, .bytes = 20}));
  append("a.log", lines(1));
  EXPECT_EQ(of(f->pass(), "a").req, 1);
  EXPECT_TRUE(f->pass().empty());
  EXPECT_EQ(f->lookedAt(), 2u);
  EXPECT_EQ(logged().find("inotify"), std::string::npos) << logged();
}

// The queue of events overflows (two logs written in turn, so that no event merges with the
// one before it): the next pass looks at every path once, and counts every line.
TEST_F(SiteLogsTest, ALostQueueLooksAtEveryPathOnce) {
  if (!haveInotify()) GTEST_SKIP() << "needs an inotify instance (inotify_init1 failed)";
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  int64_t limit = 0;
  if (!(limitFile >> limit) || limit <= 0 || limit > 1'000'000) {
    GTEST_SKIP() << "needs /proc/sys/fs/inotify/max_queued_events at most 1000000";
  }
  std::vector<SiteFiles> sites = idleSites(58);
  write("a.log", "");
  write("b.log", "");
  sites.push_back({"a", path("a.log"), ""});
  sites.push_back({"b", path("b.log"), ""});
  auto f = follow(sites);
  const int a = ::open(path("a.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const int b = ::open(path("b.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const std::string line = okLine();
  const int64_t each = limit / 2 + 100;
  for (int64_t i = 0; i < each; ++i) {
    ASSERT_EQ(::write(a, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ASSERT_EQ(::write(b, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  ::close(a);
  ::close(b);
  const std::vector<SiteTraffic> got = f->pass();
  EXPECT_EQ(f->lookedAt(), 60u);
  EXPECT_EQ(of(got, "a").req, each);
  EXPECT_EQ(of(got, "b").req, each);
  EXPECT_TRUE(f->pass().empty());
  EXPECT_EQ(f->lookedAt(), 2u);
}

// Without watches (the limit met at once, or after some): the paths without one are looked at
// every pass, and the service says so once.
TEST_F(SiteLogsTest, PathsWithoutAWatchAreLookedAtEveryPass) {
  if (!haveInotify()) GTEST_SKIP() << "needs an inotify instance (inotify_init1 failed)";
  struct Case {
    size_t maxWatches;
    size_t watched;  // the directory's watch and a file's each take one
  };
  for (const Case& c : std::vector<Case>{{0, 0}, {3, 2}}) {
    SCOPED_TRACE(c.maxWatches);
    maxWatches_ = c.maxWatches;
    std::vector<SiteFiles> sites = idleSites(10);
    auto f = follow(sites);
    EXPECT_EQ(f->watched(), c.watched);
    for (int pass = 0; pass < 3; ++pass) {
      append("idle9.log", lines(2));
      EXPECT_EQ(of(f->pass(), "idle9.example").req, 2);
      // Every path without a watch, and the slice's one path when it has a watch.
      EXPECT_GE(f->lookedAt(), 10 - c.watched);
      EXPECT_LE(f->lookedAt(), 10 - c.watched + (c.watched > 0 ? 1 : 0));
    }
    const std::string text = logged();
    const std::string line =
        "level=WARN msg=\"site logs without an inotify watch are checked every pass\" "
        "err=\"no space left on device\"";
    const size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "logged twice";
    ASSERT_EQ(::ftruncate(logFd_, 0), 0);
  }
}

// The directory of a log moved away and made anew (the web server writes on into the moved
// file until it reopens): the moved file is read to its end, the new one from its start, and
// the new directory is watched.
TEST_F(SiteLogsTest, ADirectoryMovedAwayIsWatchedAnew) {
  if (!haveInotify()) GTEST_SKIP() << "needs an inotify instance (inotify_init1 failed)";
  fs::create_directory(path("logs"));
  write("logs/a.log", lines(1));
  std::vector<SiteFiles> sites = idleSites(59);
  sites.push_back({"a", path("logs/a.log"), ""});
  auto f = follow(sites);
  EXPECT_EQ(f->watched(), 60u);
  append("logs/a.log", lines(2));
  EXPECT_EQ(of(f->pass(), "a").req, 2);
  fs::rename(path("logs"), path("logs.old"));
  fs::create_directory(path("logs"));
  write("logs/a.log", lines(4));
  append("logs.old/a.log", lines(1));
  EXPECT_EQ(of(f->pass(), "a").req, 5);
  append("logs/a.log", lines(3));
  EXPECT_EQ(of(f->pass(), "a").req, 3);
  EXPECT_TRUE(f->pass().empty());
  EXPECT_EQ(f->lookedAt(), 2u);
  EXPECT_EQ(f->watched(), 60u);
}

TEST_F(SiteLogsTest, HistoryAndPartialLinesWait) {
  write("a.log", lines(3) + "192.0.2.1 - - [d] \"GET /hist");  // history ending mid-line
  auto f = follow({{"a", path("a.log"), ""}});
  append("a.log", "ory\" 200 1\n" + lines(2));
  EXPECT_EQ(of(f->pass(), "a"), (SiteCounts{.req = 2, .s2xx = 2, .bytes = 20}));
  append("a.log", "h - - [d] \"GET /\" 200");
  EXPECT_EQ(of(f->pass(), "a").req, 0);
  append("a.log", " 5\n");
  EXPECT_EQ(of(f->pass(), "a"), (SiteCounts{.req = 1, .s2xx = 1, .bytes = 5}));
}

TEST_F(SiteLogsTest, FileAppearingLaterIsReadFromItsStart) {
  auto f = follow({{"a", path("a.log"), path("a.err")}});
  EXPECT_TRUE(f->pass().empty());
  write("a.log", lines(4, 301));
  write("a.err", "2024/10/10 13:55:36 [error] 1#1: x\n2024/10/10 13:55:36 [warn] 1#1: y\n");
  EXPECT_EQ(of(f->pass(), "a"), (SiteCounts{.req = 4, .s3xx = 4, .bytes = 40, .errors = 1}));
  const std::string log = logged();
  EXPECT_NE(log.find("level=WARN msg=\"site log unreadable\" site=a path=" + path("a.log") +
                     " err=\"no such file or directory\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("level=INFO msg=\"site log readable again\" site=a path=" + path("a.err")),
            std::string::npos)
      << log;
}

TEST_F(SiteLogsTest, LongLinesCountOnceAsUnparsable) {
  write("a.log", "");
  write("a.err", "");
  auto f = follow({{"a", path("a.log"), path("a.err")}});
  const std::string big(100 * 1024, 'x');
  append("a.log", big + "\n" + okLine());
  append("a.err", "[error] " + big + "\n");
  EXPECT_EQ(of(f->pass(), "a"), (SiteCounts{.req = 2, .s2xx = 1, .bytes = 10, .bad = 1}));
  // One long line over two passes: the first sees its start, the second its end.
  append("a.log", big);
  EXPECT_EQ(of(f->pass(), "a"), (SiteCounts{.req = 1, .bad = 1}));
  append("a.log", big + "\n" + okLine());
  EXPECT_EQ(of(f->pass(), "a"), (SiteCounts{.req = 1, .s2xx = 1, .bytes = 10}));
  // At the limit: an ordinary line, here one that parses.
  std::string longest = okLine();
  longest.insert(longest.size() - 1, kMaxLogLine + 1 - longest.size(), 'y');
  append("a.log", longest);
  append("a.err", "[error] " + std::string(kMaxLogLine - 8, 'y') + "\n");
  EXPECT_EQ(of(f->pass(), "a"), (SiteCounts{.req = 1, .s2xx = 1, .bytes = 10, .errors = 1}));
}

TEST_F(SiteLogsTest, APassReadsAtMost64MiBOfAFile) {
  write("a.log", "");
  auto f = follow({{"a", path("a.log"), ""}});
  // 70 MiB of zeros (sparse, no newline) and then a line.
  ASSERT_EQ(::truncate(path("a.log").c_str(), 70 << 20), 0);
  append("a.log", "\n" + okLine());
  EXPECT_EQ(of(f->pass(), "a"), (SiteCounts{.req = 1, .bad = 1}));
  EXPECT_EQ(of(f->pass(), "a"), (SiteCounts{.req = 1, .s2xx = 1, .bytes = 10}));
}

TEST_F(SiteLogsTest, WhatIsNoLogIsNeverReadAndLoggedOnce) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directory(path("dir"));
  fs::create_symlink("/proc/self/status", path("proc"));
  fs::create_symlink("/dev/zero", path("zero"));
  struct Case {
    const char* site;
    std::string file;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"fifo", path("fifo"), "not a regular file"},
      {"dir", path("dir"), "not a regular file"},
      // Links below /tmp, which every account may write.
      {"proc", path("proc"), "a link that an account other than root could have planted"},
      {"zero", path("zero"), "a link that an account other than root could have planted"},
      // Named by the configuration itself: /proc and /sys are never read, whatever the way.
      {"status", "/proc/self/status", "a file of the kernel, not a log"},
      {"shadow", "/proc/self/root/etc/shadow", "a file of the kernel, not a log"},
      {"sys", "/sys/kernel/uevent_seqnum", "a file of the kernel, not a log"},
  };
  std::vector<SiteFiles> sites;
  for (const Case& c : cases) sites.push_back({c.site, c.file, ""});
  // A relative path names no file (the list's rules): not followed at all.
  sites.push_back({"relative", "logs/access.log", ""});
  auto f = follow(sites);
  EXPECT_EQ(f->followed(), cases.size());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(f->pass().empty());
  const std::string log = logged();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    const std::string line = "msg=\"site log unreadable\" site=" + std::string(c.site);
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged twice";
    EXPECT_NE(log.find(c.why, at), std::string::npos) << log;
  }
}

// Links a customer may plant at a log path in a directory they can write, and links that
// root made. The host root is a private directory of root's, so only the directories the
// case makes decide.
TEST(SiteLogLinks, OnlyRootsLinksAreFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the links and directories belong to root";
  constexpr uid_t kCustomer = 65534;
  constexpr const char* kPlanted = "a link that an account other than root could have planted";
  struct Case {
    std::string name;
    std::function<void(const test::TempHost&)> make;  // the log path is /logs/a.log
    int64_t want;                                     // lines counted from the 3 appended
    const char* why;                                  // logged, or null
  };
  const auto customerDir = [](const test::TempHost& t, const std::string& dir) {
    fs::create_directories(t.real(dir));
    ASSERT_EQ(::chown(t.real(dir).c_str(), kCustomer, kCustomer), 0);
  };
  const std::vector<Case> cases = {
      {"a root link in root's directories, relative",
       [](const test::TempHost& t) {
         fs::create_directories(t.real("/logs"));
         fs::create_symlink("../var/log/victim.log", t.real("/logs/a.log"));
       },
       3, nullptr},
      {"root links to directories, absolute, then a relative one",
       [](const test::TempHost& t) {
         fs::create_directories(t.real("/srv"));
         fs::create_symlink("/var/log", t.real("/srv/log"));
         fs::create_symlink("/srv/log", t.real("/logs"));
         fs::create_symlink("victim.log", t.real("/var/log/a.log"));
       },
       3, nullptr},
      {"a customer's link to another's log",
       [&](const test::TempHost& t) {
         customerDir(t, "/logs");
         fs::create_symlink("/var/log/victim.log", t.real("/logs/a.log"));
       },
       0, kPlanted},
      {"a root-owned link in a directory a customer may write",
       [&](const test::TempHost& t) {
         fs::create_directories(t.real("/logs"));
         ASSERT_EQ(::chmod(t.real("/logs").c_str(), 0777), 0);
         fs::create_symlink("/var/log/victim.log", t.real("/logs/a.log"));
       },
       0, kPlanted},
      {"a link below a customer's directory",
       [&](const test::TempHost& t) {
         customerDir(t, "/home/alice");
         fs::create_directories(t.real("/home/alice/sub"));
         fs::create_symlink("/home/alice/sub", t.real("/logs"));
         fs::create_symlink("/var/log/victim.log", t.real("/home/alice/sub/a.log"));
       },
       0, kPlanted},
      {"a customer's link into /proc",
       [&](const test::TempHost& t) {
         customerDir(t, "/logs");
         fs::create_symlink("/proc/self/root/etc/shadow", t.real("/logs/a.log"));
       },
       0, kPlanted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHost t;
    t.write("/var/log/victim.log", lines(100));
    c.make(t);
    test::TempDir logDir;
    const std::string logPath = logDir.file("agent.log");
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    Logger log("", logFd);
    LogFollower f(t.host(), {{"a.example", "/logs/a.log", ""}}, nullptr, &log, kStart);
    std::ofstream(t.real("/var/log/victim.log"), std::ios::app) << lines(3);
    int64_t req = 0;
    for (const SiteTraffic& s : f.pass()) req += s.Counts.req;
    EXPECT_EQ(req, c.want);
    std::ifstream in(logPath);
    const std::string logged(std::istreambuf_iterator<char>(in), {});
    if (c.why != nullptr) {
      EXPECT_NE(logged.find(c.why), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
    ::close(logFd);
  }
}

// A customer flips their own log path between a plain file and a link to another's log:
// the other log is never counted, however often the path flips.
TEST_F(SiteLogsTest, FlippingLinkAndFileNeverCountsTheTarget) {
  write("victim.log", lines(1000));
  write("a.log", "");
  auto f = follow({{"a", path("a.log"), ""}});
  int64_t written = 0;
  int64_t counted = 0;
  for (int flip = 0; flip < 4; ++flip) {
    SCOPED_TRACE(flip);
    fs::remove(path("a.log"));
    fs::create_symlink(path("victim.log"), path("a.log"));
    append("victim.log", lines(10));
    counted += of(f->pass(), "a").req;
    fs::remove(path("a.log"));
    write("a.log", lines(2));
    written += 2;
    counted += of(f->pass(), "a").req;
  }
  EXPECT_EQ(counted, written);
}

TEST_F(SiteLogsTest, BinaryJunkIsUnparsable) {
  write("a.log", "");
  auto f = follow({{"a", path("a.log"), ""}});
  append("a.log", std::string("\x00\x01\"\xff\n\xfe\n", 7) + okLine(503));
  EXPECT_EQ(of(f->pass(), "a"), (SiteCounts{.req = 3, .s5xx = 1, .bytes = 10, .bad = 2}));
}

TEST_F(SiteLogsTest, ASharedFileIsReadOnceForTheFirstSite) {
  write("shared.log", "");
  write("a.err", "");
  auto f = follow({{"b.example", path("shared.log"), ""},
                   {"a.example", path("shared.log"), path("a.err")},
                   {"c.example", path("shared.log"), ""}});
  EXPECT_EQ(f->followed(), 2u);
  append("shared.log", lines(3));
  append("a.err", "2024/10/10 13:55:36 [crit] 1#1: x\n");
  const std::vector<SiteTraffic> got = f->pass();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Site, "b.example");
  EXPECT_EQ(got[0].Also, (std::vector<std::string>{"a.example", "c.example"}));
  EXPECT_EQ(got[0].Counts.req, 3);
  EXPECT_EQ(got[1].Site, "a.example");
  EXPECT_EQ(got[1].Counts, (SiteCounts{.errors = 1}));
}

TEST_F(SiteLogsTest, StoredSitesAreAskedOnceAMinuteAndSharedInListOrder) {
  write("shared.log", lines(2));
  write("b.log", lines(2));
  // The first in the list claims the shared file, whatever its name.
  std::string stored = config::encodeSiteFiles(
      {{"m.example", path("shared.log"), ""}, {"a.example", path("shared.log"), ""}});
  int asked = 0;
  auto f = follow({}, [&] {
    ++asked;
    return stored;
  });
  EXPECT_EQ(asked, 1);
  const auto at = [](int s) { return kStart + seconds(s); };
  EXPECT_TRUE(f->siteTraffic(kWall, at(5)).empty());  // within 10 s of the start: no pass
  append("shared.log", lines(1));
  std::vector<SiteTraffic> got = f->siteTraffic(kWall, at(10));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Site, "m.example");
  EXPECT_EQ(got[0].Also, std::vector<std::string>{"a.example"});

  stored =
      config::encodeSiteFiles({{"m.example", path("shared.log"), ""}, {"b", path("b.log"), ""}});
  append("b.log", lines(1));
  EXPECT_TRUE(f->siteTraffic(kWall, at(20)).empty());  // not asked again yet
  EXPECT_EQ(asked, 1);
  append("b.log", lines(1));
  EXPECT_TRUE(f->siteTraffic(kWall, at(60)).empty());  // asked: b starts at its end
  EXPECT_EQ(asked, 2);
  append("b.log", lines(5));
  append("shared.log", lines(1));
  got = f->siteTraffic(kWall, at(70));
  EXPECT_EQ(of(got, "b").req, 5);
  EXPECT_EQ(of(got, "m.example").req, 1);
  EXPECT_EQ(asked, 2);
}

// A list that names more files than are followed (a customer's configuration that declares
// 20,000 sites): the first files in the list's order are followed, with one log line.
TEST_F(SiteLogsTest, FollowsAtMostTheBound) {
  std::vector<SiteFiles> sites;
  for (size_t i = 0; i < LogFollower::kMaxFollowed + 10'000; ++i) {
    sites.push_back({.Site = "s" + std::to_string(i) + ".example",
                     .Access = path("s" + std::to_string(i) + ".log")});
  }
  write("s0.log", "");
  auto f = follow(sites);
  EXPECT_EQ(f->followed(), LogFollower::kMaxFollowed);
  append("s0.log", lines(2));
  EXPECT_EQ(of(f->pass(), "s0.example").req, 2);
  const std::string text = logged();
  EXPECT_NE(text.find("too many site logs: only the first are followed"), std::string::npos);
  EXPECT_NE(text.find("followed=10000 named=20000"), std::string::npos);
}

}  // namespace
}  // namespace qv::sources
