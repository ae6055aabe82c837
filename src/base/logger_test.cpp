/*
 * Tests the logger in two stages: quoting, attribute text and record layout as plain string
 * results, then real Logger objects writing files in a temporary directory. The fixture passes the
 * descriptor of an ordinary file in place of standard error, so that both destinations can be read
 * back. Each Logger lives in an inner block, and the files are examined after it is destroyed.
 */
#include "base/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace qv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Logger, ValuesAreQuotedOnlyWhenTheyMustBe) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"http://127.0.0.1:8080/agent?x", "http://127.0.0.1:8080/agent?x"},
      {"1m30s", "1m30s"},
      {"back\\slash", "back\\slash"},
      {"caf\u00e9 1.5\u00b5s", "\"caf\u00e9 1.5\u00b5s\""},
      {"\u00b5s", "\u00b5s"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"two\nlines", "\"two\\nlines\""},
      {"del\x7f", "\"del\\x7f\""},
      {"bad \xff byte", "\"bad \\xff byte\""},
      {"\xff", "\"\\xff\""},
      {"no\u00a0break", "\"no\u00a0break\""},
      {"line\u2028sep", "\"line\\u2028sep\""},
      {"ideographic\u3000space", "\"ideographic\u3000space\""},
  };
  // Needing quotes and needing an escape are separate questions. A no-break space forces quotes
  // but is written as itself, U+2028 forces quotes and is escaped, and a lone backslash forces
  // neither.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(logValue(c.in), c.want);
  }
}

TEST(Logger, AttributesRenderTheirValues) {
  const std::string owned = "owned text";
  struct Case {
    Attr attr;
    std::string want;
  } cases[] = {
      {{"s", "text"}, "text"},
      {{"s", owned}, "owned text"},
      {{"s", std::string_view("view")}, "view"},
      {{"n", 42}, "42"},
      {{"n", int64_t{-9000000000}}, "-9000000000"},
      {{"n", size_t{7}}, "7"},
      {{"d", seconds(90)}, "1m30s"},
      {{"d", milliseconds(250)}, "250ms"},
      {{"d", Duration(0)}, "0s"},
      {{"err", Error("connection refused")}, "connection refused"},
  };
  // -9000000000 does not fit in 32 bits, so that row fails if the integer constructor narrows its
  // argument.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.attr.value(), c.want);
  }
}

TEST(Logger, RecordLineHasTimeLevelMessageThenPairsInOrder) {
  const timefmt::SysTime t{std::chrono::nanoseconds(1773480413418123456)};
  const std::vector<Attr> attrs = {{"queued", 12}, {"err", Error("dial tcp: connection refused")}};
  // The expected time comes from localMillis too, so the test holds in any time zone and checks
  // only the layout around it.
  EXPECT_EQ(formatRecord(t, Level::kWarn, "push failed, keeping the queue", attrs),
            "time=" + timefmt::localMillis(t) +
                " level=WARN msg=\"push failed, keeping the queue\" queued=12 "
                "err=\"dial tcp: connection refused\"\n");
  EXPECT_EQ(formatRecord(t, Level::kError, "state", {}),
            "time=" + timefmt::localMillis(t) + " level=ERROR msg=state\n");
  // An empty message keeps its key and shows as "", so the line still has time, level and msg.
  EXPECT_EQ(formatRecord(t, Level::kInfo, "", {}),
            "time=" + timefmt::localMillis(t) + " level=INFO msg=\"\"\n");
}

// A temporary directory and a file standing in for standard error.
class LoggerFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qv-logger-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    errPath_ = dir_ + "/stderr";
    // O_APPEND matters beyond the logger: one test truncates this file between cases, and without
    // the flag the next write would land at the old offset, leaving zero bytes in front.
    errFd_ = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(errFd_, 0);
  }
  void TearDown() override {
    // The Logger only borrows this descriptor, so closing it falls to the fixture.
    if (errFd_ >= 0) ::close(errFd_);
    std::filesystem::remove_all(dir_);
  }

  // The whole content of a file; one that cannot be opened reads as an empty string.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  std::string errPath_;
  int errFd_ = -1;
};

// For regex_match, which has to cover the entire line. The zone may be Z or a numeric offset,
// depending on the host.
const std::regex kLine(
    R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=(INFO|WARN|ERROR) msg=.*)");

TEST_F(LoggerFile, WritesEachLineToStandardErrorAndTheFile) {
  // The kernel clears the umask's bits from the mode given to open. 0640 with 022 cleared is still
  // 0640, but an inherited 077 would give 0600 and fail the mode check at the end.
  const mode_t old = ::umask(022);
  const std::string logPath = dir_ + "/agent.log";
  {
    Logger log(logPath, errFd_);
    EXPECT_TRUE(log.writesFile());
    log.info("agent started", {{"version", "0.0.0-dev"}, {"every", seconds(1)}});
    log.error("not enrolled", {{"hint", "quorvane-agent enrol <join-token>"}});
  }
  ::umask(old);

  const std::string err = slurp(errPath_);
  // Each record is formatted once and the same text goes to both places, so even the timestamps
  // must agree.
  EXPECT_EQ(slurp(logPath), err);
  std::istringstream lines(err);
  std::string first;
  std::string second;
  std::string extra;
  ASSERT_TRUE(std::getline(lines, first));
  ASSERT_TRUE(std::getline(lines, second));
  EXPECT_FALSE(std::getline(lines, extra));
  EXPECT_TRUE(std::regex_match(first, kLine)) << first;
  EXPECT_TRUE(first.ends_with(" level=INFO msg=\"agent started\" version=0.0.0-dev every=1s"))
      << first;
  EXPECT_TRUE(second.ends_with(
      " level=ERROR msg=\"not enrolled\" hint=\"quorvane-agent enrol <join-token>\""))
      << second;

  struct stat st {};
  ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(LoggerFile, AppendsToAnExistingFile) {
  const std::string logPath = dir_ + "/agent.log";
  // The temporary stream is closed at the end of this statement, so its text is in the file before
  // the logger opens it.
  std::ofstream(logPath) << "earlier line\n";
  {
    Logger log(logPath, errFd_);
    log.warn("server dropped samples", {{"dropped", 3}});
  }
  const std::string content = slurp(logPath);
  ASSERT_TRUE(content.starts_with("earlier line\ntime=")) << content;
  EXPECT_TRUE(content.ends_with(" level=WARN msg=\"server dropped samples\" dropped=3\n"))
      << content;
}

// A log_file that is not a regular file reached without a link is never written: the lines
// go to standard error alone, after one line there saying why. The planted link's target
// and a FIFO's reader receive nothing, and nothing is created through a dangling link.
TEST_F(LoggerFile, OnlyARegularFileWithoutALinkIsWritten) {
  const std::string target = dir_ + "/other.conf";
  std::ofstream(target) << "root's file\n";
  std::filesystem::create_symlink(target, dir_ + "/link.log");
  std::filesystem::create_symlink(dir_ + "/created-through-link", dir_ + "/dangling.log");
  ASSERT_EQ(::mkfifo((dir_ + "/fifo.log").c_str(), 0600), 0);
  // A reader on the FIFO: a writer's open would succeed, and the lines would reach it.
  const int fifoReader = ::open((dir_ + "/fifo.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifoReader, 0);

  struct Case {
    std::string path;
    std::string why;  // "" when nothing is said
  };
  const std::vector<Case> cases = {
      {"", ""},
      {dir_ + "/link.log", "\"a symbolic link\""},
      {dir_ + "/dangling.log", "\"a symbolic link\""},
      {dir_ + "/fifo.log", "\"not a regular file\""},
      {"/dev/null", "\"not a regular file\""},
      {dir_, "\"not a regular file\""},
      {dir_ + "/missing/dir/agent.log", "\"no such file or directory\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The same descriptor serves all cases; emptying the file leaves only the lines of the current
    // one.
    ASSERT_EQ(::ftruncate(errFd_, 0), 0);
    {
      Logger log(c.path, errFd_);
      EXPECT_FALSE(log.writesFile());
      log.info("stopping", {{"queued", 0}});
    }
    std::string want;
    // want is a regular expression, so each "/" and "." of the path gets a backslash: /dev/null
    // becomes \/dev\/null. With an empty log_file no warning is expected, only the INFO line.
    if (!c.why.empty()) {
      want = R"(time=\S+ level=WARN msg="log_file not used, logging to standard error only" )"
             "path=" +
             std::regex_replace(c.path, std::regex(R"([/.])"), R"(\$&)") + " err=" + c.why + "\n";
    }
    want += R"(time=\S+ level=INFO msg=stopping queued=0\n)";
    const std::string err = slurp(errPath_);
    EXPECT_TRUE(std::regex_match(err, std::regex(want))) << err;
  }
  EXPECT_EQ(slurp(target), "root's file\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/created-through-link"));
  // O_CREAT makes a file but not its parent directories, so the failed open must leave no trace.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
  // The reader is nonblocking, so read returns at once; a result above 0 would mean that bytes had
  // arrived.
  char buf[64];
  EXPECT_LE(::read(fifoReader, buf, sizeof buf), 0) << "a line reached the FIFO";
  ::close(fifoReader);
}

TEST_F(LoggerFile, LinesOfConcurrentWritersNeverInterleave) {
  const std::string logPath = dir_ + "/agent.log";
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  // Long values make a torn line likely if writes were split.
  const std::string filler(300, 'x');
  {
    Logger log(logPath, errFd_);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run. log and
      // filler can be references, as both outlive the join below.
      threads.emplace_back([&log, &filler, t] {
        for (int i = 0; i < kLines; ++i) {
          log.info("tick", {{"thread", t}, {"i", i}, {"fill", filler}});
        }
      });
    }
    // Must come before the block ends, since that destroys the Logger the threads use.
    for (auto& th : threads) th.join();
  }
  const std::regex whole(R"(time=\S+ level=INFO msg=tick thread=\d i=\d+ fill=x{300})");
  for (const std::string& path : {errPath_, logPath}) {
    SCOPED_TRACE(path);
    std::istringstream lines(slurp(path));
    std::string line;
    std::vector<int> perThread(kThreads, 0);
    while (std::getline(lines, line)) {
      ASSERT_TRUE(std::regex_match(line, whole)) << line;
      // Skips the 7 characters of "thread=" and reads one digit, so kThreads must not exceed 10;
      // the pattern's single \d has the same limit.
      ++perThread[line[line.find("thread=") + 7] - '0'];
    }
    // Exact counts, 300 for each of 4 threads, also catch lines that were lost or written twice.
    EXPECT_EQ(perThread, std::vector<int>(kThreads, kLines));
  }
}

}  // namespace
}  // namespace qv
