/*
 * Runs a program in its own process group and captures its output until it has exited and its
 * pipes have ended, or until a time limit or the context cuts it short. lookPath finds the file,
 * SpawnSetup prepares the child's side, and run() then loops on poll over the pipes, an eventfd
 * for stop requests and a pidfd for the exit. A failure to start comes back as an Error; the way a
 * started program ended is kept in RunResult, from which failure() derives an error.
 */
#include "base/run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stop_token>

#include "base/fd.h"
#include "base/text.h"

extern char** environ;

namespace qv {

namespace {

// Stands in only when PATH is unset. A PATH that is set but empty is searched as it is and finds
// nothing.
constexpr std::string_view kDefaultPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// One execute bit of the three is enough, whoever it applies to, so a file can pass here and still
// be refused by posix_spawn.
bool executableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// A pipe whose two ends are closed on exec in this process; the child gets its copies
// through dup2, which clears that flag on the copy only.
Status makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe: " + errnoText(errno));
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  // Only the read end is made nonblocking, so that drain() cannot hang. The write end stays
  // blocking, as programs expect of their standard output.
  const int flags = ::fcntl(fds[0], F_GETFL);
  if (flags < 0 || ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error("pipe: " + errnoText(errno));
  }
  return Status::ok();
}

// posix_spawn attributes and file actions, destroyed with the object.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  // A copy would make two objects destroy the same attributes and file actions.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }

  // Own process group (so a kill reaches the program's children too), every signal at its
  // default disposition and none blocked: the agent blocks signals in its threads and its
  // children must not inherit that.
  int configure(int outFd, int errFd) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    // These functions return the error number and do not use errno. rc keeps the first failure,
    // and the steps after it are skipped.
    int rc = ::posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 gives the child a new group numbered by its own pid, which is what lets run() signal
    // -pid.
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    // The child performs the file actions in the order added. Closing from 3 upwards has to be
    // last, because the dup2 steps still need the pipe descriptors.
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, outFd, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, errFd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors some library opened without close-on-exec stay out of the child too.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
    return rc;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// One captured stream.
struct Stream {
  Fd fd;
  std::string* text = nullptr;
  bool open = false;
};

// Reads once what is available (one read per wake-up, so a program that never stops
// writing cannot keep the wait from seeing its limit); false once the stream reached its
// end or failed.
bool drain(Stream& s, size_t maxOutput, bool& cut) {
  char buf[65536];
  ssize_t n;
  do {
    n = ::read(s.fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // Nothing to read just now is not an end: the stream stays open.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  if (n == 0) return false;
  // With maxOutput 100 and 90 bytes held, a read of 30 keeps 10 and sets cut. The excess is still
  // read, so the program does not block on a full pipe. The inner min keeps the unsigned
  // subtraction from wrapping.
  const size_t room = maxOutput - std::min(maxOutput, s.text->size());
  const size_t keep = std::min(room, static_cast<size_t>(n));
  s.text->append(buf, keep);
  if (keep < static_cast<size_t>(n)) cut = true;
  return true;
}

// A descriptor that becomes readable when the program exits, or an invalid one on kernels
// without pidfd_open (the wait loop then looks every few milliseconds instead).
Fd openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return Fd(static_cast<int>(fd));
  }
#else
  (void)pid;
#endif
  return Fd();
}

void recordStatus(RunResult& r, int status) {
  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
}

// Whole seconds print as such, 2000 ms as "2s"; anything else stays in milliseconds, 1500 as
// "1500ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// The system's description in lower case, "killed" for SIGKILL, or the bare number when there is
// none.
std::string signalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return fmt::format("signal {}", sig);
  std::string s = d;
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

Result<std::string> lookPath(std::string_view name) {
  const auto notFound = [&] {
    return Error(fmt::format("exec: {}: executable file not found in $PATH", text::quote(name)),
                 ErrorCode::kNotFound);
  };
  if (name.empty()) return notFound();
  // A name with a slash is taken as a path, and PATH is not consulted.
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (executableFile(path)) return path;
    return Error(fmt::format("exec: {}: no executable file there", text::quote(name)),
                 ErrorCode::kNotFound);
  }
  const char* env = std::getenv("PATH");
  const std::string_view dirs = env != nullptr ? std::string_view(env) : kDefaultPath;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    const std::string_view dir = dirs.substr(start, end - start);
    start = end + 1;
    // Empty and relative entries are skipped, so the search through PATH does not depend on the
    // working directory.
    if (dir.empty() || dir[0] != '/') continue;
    std::string path(dir);
    if (path.back() != '/') path.push_back('/');
    path.append(name);
    if (executableFile(path)) return path;
  }
  return notFound();
}

// The order matters: a program killed at its limit normally has signal set as well, and "signal:
// killed" would hide the timeout if it were tested first.
std::optional<Error> RunResult::failure() const {
  if (ended) return ended;
  if (timedOut) return Error("timed out after " + durationText(limit), ErrorCode::kDeadline);
  if (signal != 0) return Error("signal: " + signalName(signal));
  if (exitCode != 0) return Error(fmt::format("exit status {}", exitCode));
  return std::nullopt;
}

Result<RunResult> run(const Context& ctx, std::string_view name,
                      const std::vector<std::string>& args, const RunOptions& options) {
  Result<std::string> path = lookPath(name);
  if (!path) return path.error();
  // Checked after the lookup, so a missing program is reported as such even when the context has
  // already ended.
  if (std::optional<Error> e = ctx.err()) return *e;

  Stream out;
  Stream err;
  Fd outWrite;
  Fd errWrite;
  if (Status s = makePipe(out.fd, outWrite); !s) return s.error();
  // With combined output there is no second pipe: descriptor 2 becomes a copy of the first pipe's
  // write end, and both streams collect in r.out.
  if (!options.combinedOutput) {
    if (Status s = makePipe(err.fd, errWrite); !s) return s.error();
  }
  // The stop callback below wakes the wait through this descriptor.
  Fd wake;
  if (ctx.stopToken().stop_possible()) {
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return Error("eventfd: " + errnoText(errno));
  }

  SpawnSetup setup;
  if (int rc =
          setup.configure(outWrite.get(), options.combinedOutput ? outWrite.get() : errWrite.get());
      rc != 0) {
    return Error("posix_spawn: " + errnoText(rc));
  }
  // posix_spawn wants pointers to non-const char, hence the copies. They must not change once argv
  // points into them. The program sees the name as given, while the resolved path selects the
  // file.
  std::vector<char*> argv;
  std::string argv0(name);
  std::vector<std::string> argsCopy = args;
  argv.push_back(argv0.data());
  for (std::string& a : argsCopy) argv.push_back(a.data());
  argv.push_back(nullptr);

  RunResult r;
  r.limit = options.timeout;
  pid_t pid = 0;
  if (int rc =
          ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), argv.data(), environ);
      rc != 0) {
    return Error(fmt::format("fork/exec {}: {}", *path, errnoText(rc)));
  }
  r.pid = pid;
  // While this process held a write end, the read ends would never report end of file and the loop
  // below could not finish.
  outWrite.reset();
  errWrite.reset();
  out.text = &r.out;
  out.open = true;
  err.text = &r.err;
  err.open = !options.combinedOutput;

  using Clock = Context::Clock;
  std::optional<Clock::time_point> limitAt;
  if (options.timeout.count() > 0) limitAt = Clock::now() + options.timeout;
  const std::optional<Clock::time_point> ctxAt = ctx.deadline();

  // Declared after wake, so destroyed before it: the destructor waits for a callback running in
  // another thread, and the descriptor is still open for its write.
  std::stop_callback onStop(ctx.stopToken(), [&wake] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  });

  Fd pidFd = openPidFd(pid);
  bool reaped = false;
  int status = 0;
  enum class End { kNone, kLimit, kContext } end = End::kNone;

  // Exit alone does not end the wait, since output may still sit in the pipes or come from the
  // program's children. Closed pipes do not either, as the program may run on.
  while (out.open || err.open || !reaped) {
    if (ctx.stopped()) {
      end = End::kContext;
      break;
    }
    const Clock::time_point now = Clock::now();
    if (limitAt && now >= *limitAt) {
      end = End::kLimit;
      break;
    }
    if (ctxAt && now >= *ctxAt) {
      end = End::kContext;
      break;
    }
    int waitMs = -1;
    for (const auto& at : {limitAt, ctxAt}) {
      if (!at) continue;
      // Rounded up, because 0.4 ms cut to 0 would make poll return at once and the loop spin. The
      // cap of a minute keeps the value within int; the loop then simply waits again.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*at - now).count();
      const int capped = static_cast<int>(std::min<int64_t>(ms, 60'000));
      waitMs = waitMs < 0 ? capped : std::min(waitMs, capped);
    }
    if (!reaped && !pidFd.valid()) waitMs = waitMs < 0 ? 10 : std::min(waitMs, 10);

    pollfd fds[4];
    nfds_t n = 0;
    int outIdx = -1, errIdx = -1;
    if (out.open) {
      outIdx = static_cast<int>(n);
      fds[n++] = {out.fd.get(), POLLIN, 0};
    }
    if (err.open) {
      errIdx = static_cast<int>(n);
      fds[n++] = {err.fd.get(), POLLIN, 0};
    }
    if (wake.valid()) fds[n++] = {wake.get(), POLLIN, 0};
    // Left out once the child is reaped: a pidfd stays readable after the exit and would wake
    // every poll.
    if (!reaped && pidFd.valid()) fds[n++] = {pidFd.get(), POLLIN, 0};

    if (::poll(fds, n, waitMs) < 0 && errno != EINTR) {
      end = End::kLimit;  // cannot wait any more: treat as the limit, so nothing is left
      break;
    }
    // Any event counts, not only POLLIN: a closed pipe can show as POLLHUP alone, and it takes a
    // read to see the end.
    if (outIdx >= 0 && fds[outIdx].revents != 0 && !drain(out, options.maxOutput, r.outputCut)) {
      out.open = false;
      out.fd.reset();
    }
    if (errIdx >= 0 && fds[errIdx].revents != 0 && !drain(err, options.maxOutput, r.outputCut)) {
      err.open = false;
      err.fd.reset();
    }
    if (!reaped) {
      pid_t w;
      do {
        // WNOHANG, because the wake-up may have been for output while the program still runs;
        // waitpid then gives 0 and the loop goes on.
        w = ::waitpid(pid, &status, WNOHANG);
      } while (w < 0 && errno == EINTR);
      if (w == pid) {
        recordStatus(r, status);
        reaped = true;
      } else if (w < 0) {
        reaped = true;  // ECHILD: reaped elsewhere (SIGCHLD ignored); the status is unknown
      }
    }
  }

  if (end != End::kNone) {
    // The whole group: the program and whatever it started that still holds our pipes.
    ::kill(-pid, SIGKILL);
    // After the kill a blocking wait is in order, and it keeps the child from staying a zombie. A
    // child reaped earlier keeps the status already recorded.
    if (!reaped) {
      pid_t w;
      do {
        w = ::waitpid(pid, &status, 0);
      } while (w < 0 && errno == EINTR);
      if (w == pid) recordStatus(r, status);
    }
    if (end == End::kLimit) {
      r.timedOut = true;
    } else {
      // The fallback makes sure that ended is set on this path, so failure() reports the context
      // as the cause.
      r.ended = ctx.err().value_or(Error("context canceled", ErrorCode::kCanceled));
    }
  }
  return r;
}

}  // namespace qv
