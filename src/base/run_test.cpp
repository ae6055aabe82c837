#include "base/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The processes of a process group that are still alive (zombies waiting for their
// parent do not count: they run nothing and hold no pipe).
std::vector<int> liveMembers(int pgid) {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    std::optional<int64_t> pid = text::parseInt(name);
    if (!pid) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the command name: state, ppid, pgrp.
    std::vector<std::string_view> f = text::fields(std::string_view(stat).substr(close + 1));
    if (f.size() < 3 || f[0] == "Z" || f[0] == "X") continue;
    if (text::intOr0(f[2]) == pgid) pids.push_back(static_cast<int>(*pid));
  }
  return pids;
}

// Waits briefly for SIGKILL to take effect, then reports what is left of the group.
std::vector<int> leftAfterKill(int pgid) {
  const auto until = Clock::now() + std::chrono::seconds(2);
  std::vector<int> left = liveMembers(pgid);
  while (!left.empty() && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(20));
    left = liveMembers(pgid);
  }
  return left;
}

// The run's child was reaped: no zombie of ours remains.
void expectReaped(int pid) {
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

RunResult mustRun(const Context& ctx, std::string_view name, const std::vector<std::string>& args,
                  const RunOptions& options = {}) {
  Result<RunResult> r = run(ctx, name, args, options);
  if (!r) {
    ADD_FAILURE() << "run " << name << ": " << r.error().message();
    return RunResult{};
  }
  return *std::move(r);
}

TEST(Run, CapturesOutputAndExitStatus) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool combined;
    std::string out, err;
    int exitCode, signal;
    std::string failure;  // "" when the run succeeds
  };
  const std::vector<Case> cases = {
      {"separate streams", {"-c", "echo out; echo err >&2"}, false, "out\n", "err\n", 0, 0, ""},
      {"combined in order", {"-c", "echo a; echo b >&2; echo c"}, true, "a\nb\nc\n", "", 0, 0, ""},
      {"exit status",
       {"-c", "echo partial; exit 3"},
       false,
       "partial\n",
       "",
       3,
       0,
       "exit status 3"},
      {"ended by a signal",
       {"-c", "kill -TERM $$"},
       false,
       "",
       "",
       -1,
       SIGTERM,
       "signal: terminated"},
      {"arguments verbatim, no shell",
       {"-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", "*", ""},
       false,
       "a b|$HOME|*||",
       "",
       0,
       0,
       ""},
      {"stdin is /dev/null",
       {"-c", "cat; readlink /proc/self/fd/0"},
       false,
       "/dev/null\n",
       "",
       0,
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.combinedOutput = c.combined;
    options.timeout = milliseconds(10'000);
    RunResult r = mustRun(Context(), "sh", c.args, options);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(r.ended.has_value());
    std::optional<Error> failure = r.failure();
    EXPECT_EQ(failure ? failure->message() : "", c.failure);
    expectReaped(r.pid);
  }
}

TEST(Run, ReadsBothStreamsWithoutDeadlock) {
  // More than a pipe buffer on stderr before anything on stdout: a reader that waited for
  // the end of stdout first would hang here until the limit.
  RunOptions options;
  options.timeout = milliseconds(10'000);
  RunResult r = mustRun(Context(), "sh",
                        {"-c", "head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero"}, options);
  EXPECT_EQ(r.err.size(), 300000u);
  EXPECT_EQ(r.out.size(), 200000u);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Run, KeepsAtMostMaxOutputAndLetsTheProgramFinish) {
  RunOptions options;
  options.timeout = milliseconds(10'000);
  options.maxOutput = 1000;
  RunResult r = mustRun(Context(), "head", {"-c", "300000", "/dev/zero"}, options);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.outputCut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.timedOut);
}

TEST(Run, LimitHoldsAgainstEndlessOutput) {
  // A program that never stops writing must not keep the reader busy past the limit.
  RunOptions options;
  options.timeout = milliseconds(300);
  options.maxOutput = 1000;
  const auto start = Clock::now();
  RunResult r = mustRun(Context(), "cat", {"/dev/zero"}, options);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.outputCut);
  EXPECT_EQ(r.out, std::string(1000, '\0'));
}

TEST(Run, ChildGetsNoInheritedDescriptors) {
  // A descriptor opened without close-on-exec, as some libraries do.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  RunResult r = mustRun(Context(), "sh", {"-c", "ls /proc/$$/fd"});
  ::close(leaked);
  std::vector<std::string_view> fds = text::fields(r.out);
  EXPECT_EQ(fds, (std::vector<std::string_view>{"0", "1", "2"})) << r.out;
}

TEST(Run, UnblocksSignalsInTheChild) {
  // The agent blocks signals in its threads; a program started from one must not inherit
  // that mask (it could not be stopped with SIGTERM).
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  RunResult r = mustRun(Context(), "grep", {"SigBlk", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(text::trim(r.out), "SigBlk:\t0000000000000000");
}

TEST(Run, LimitKillsTheWholeGroup) {
  struct Case {
    std::string name;
    std::string script;
    std::string out;
    int exitCode;  // the program's own status when it exited before the limit
  };
  const std::vector<Case> cases = {
      // The program and a background child both outlive the limit.
      {"grandchild and child", "echo started; sleep 30 & sleep 30", "started\n", -1},
      // The program exits at once, but a grandchild keeps the output pipe open: reading
      // stops at the limit and the grandchild goes too.
      {"grandchild holds the pipe", "(sleep 30 &); echo done", "done\n", 0},
      // Output closed, program still running: the wait for its exit is bounded too.
      {"closed output", "exec >&- 2>&-; sleep 30", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.timeout = milliseconds(300);
    const auto start = Clock::now();
    RunResult r = mustRun(Context(), "sh", {"-c", c.script}, options);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, c.exitCode);
    if (c.exitCode < 0) {
      EXPECT_EQ(r.signal, SIGKILL);
    }
    std::optional<Error> failure = r.failure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message(), "timed out after 300ms");
    EXPECT_TRUE(failure->is(ErrorCode::kDeadline));
    EXPECT_EQ(leftAfterKill(r.pid), std::vector<int>{});
    expectReaped(r.pid);
  }
}

TEST(Run, ContextEndsTheRun) {
  {
    SCOPED_TRACE("stop requested while running");
    std::stop_source stop;
    std::jthread stopper([&stop] {
      std::this_thread::sleep_for(milliseconds(200));
      stop.request_stop();
    });
    const auto start = Clock::now();
    RunResult r =
        mustRun(Context().withStop(stop.get_token()), "sh", {"-c", "sleep 30 & sleep 30"});
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(r.ended.has_value());
    EXPECT_TRUE(r.ended->is(ErrorCode::kCanceled));
    EXPECT_EQ(r.failure()->message(), "context canceled");
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(leftAfterKill(r.pid), std::vector<int>{});
    expectReaped(r.pid);
  }
  {
    SCOPED_TRACE("context deadline before the limit");
    RunOptions options;
    options.timeout = milliseconds(20'000);
    RunResult r =
        mustRun(Context().withTimeout(milliseconds(200)), "sh", {"-c", "sleep 30"}, options);
    ASSERT_TRUE(r.ended.has_value());
    EXPECT_TRUE(r.ended->is(ErrorCode::kDeadline));
    EXPECT_EQ(r.ended->message(), "context deadline exceeded");
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(leftAfterKill(r.pid), std::vector<int>{});
  }
  {
    SCOPED_TRACE("already canceled: nothing starts");
    std::stop_source stop;
    stop.request_stop();
    Result<RunResult> r = run(Context().withStop(stop.get_token()), "sh", {"-c", "exit 0"});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorCode::kCanceled));
  }
}

// PATH replaced for one test and restored afterwards.
class PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("run_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    const char* old = std::getenv("PATH");
    hadPath_ = old != nullptr;
    if (old != nullptr) oldPath_ = old;
  }
  void TearDown() override {
    if (hadPath_) {
      ::setenv("PATH", oldPath_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    fs::remove_all(dir_);
  }
  void file(const std::string& rel, fs::perms perms) {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\necho " << rel << "\n";
    fs::permissions(p, perms);
  }
  fs::path dir_;
  std::string oldPath_;
  bool hadPath_ = false;
};

TEST_F(PathTest, LookPath) {
  file("bin/tool", fs::perms::owner_all);
  file("bin/plain", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir_ / "bin/adir");
  file("later/tool", fs::perms::owner_all);
  file("later/only-later", fs::perms::owner_all);
  const std::string bin = (dir_ / "bin").string();
  const std::string later = (dir_ / "later").string();
  ::setenv("PATH", ("relative:" + std::string() + ":" + bin + ":" + later).c_str(), 1);

  struct Case {
    std::string name;
    std::string want;  // "" when not found
  } cases[] = {
      {"tool", bin + "/tool"},                // first directory wins
      {"only-later", later + "/only-later"},  // later directories are searched
      {"plain", ""},                          // no execute bit
      {"adir", ""},                           // a directory is no program
      {"missing", ""},                        //
      {"", ""},                               //
      {later + "/tool", later + "/tool"},     // a path is taken as it is
      {dir_.string() + "/bin/none", ""},      //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = lookPath(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(got.error().is(ErrorCode::kNotFound));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(PathTest, RelativePathEntriesAreNotSearched) {
  file("bin/tool", fs::perms::owner_all);
  ::setenv("PATH", "bin", 1);
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  Result<std::string> got = lookPath("tool");
  fs::current_path(old);
  EXPECT_FALSE(got.has_value());
}

TEST_F(PathTest, RunReportsAProgramNotFound) {
  ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  Result<RunResult> r = run(Context(), "qv-no-such-program", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorCode::kNotFound));
  EXPECT_EQ(r.error().message(),
            "exec: \"qv-no-such-program\": executable file not found in $PATH");
}

TEST_F(PathTest, RunFindsProgramsOnPath) {
  file("bin/hello", fs::perms::owner_all);
  ::setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  RunResult r = mustRun(Context(), "hello", {});
  EXPECT_EQ(r.out, "bin/hello\n");
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
}  // namespace qv
