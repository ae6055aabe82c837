// The state database against other processes and a hostile file system: a lock held by
// another process, a write limit standing in for a full disk, read-only files and
// directories.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "spool/spool.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace qv::spool {
namespace {

using test::inChild;
using test::query;
using test::TempDir;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Waits up to timeoutMs for a byte on fd; true when one came.
bool readByte(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, timeoutMs) == 1 && ::read(fd, &c, 1) == 1;
}

// A child process that opens the database on its own connection, takes the write lock
// with BEGIN IMMEDIATE, changes "host" inside the transaction and holds the lock until
// released (at most 10 s), then commits.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    if (::pipe(locked_) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(locked_[0]);
      ::close(release_[1]);
      sqlite3* db = nullptr;
      bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
                sqlite3_exec(db, "UPDATE kv SET value = 'child' WHERE key = 'host'", nullptr,
                             nullptr, nullptr) == SQLITE_OK &&
                ::write(locked_[1], "L", 1) == 1;
      readByte(release_[0], 10000);
      ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
      sqlite3_close(db);
      ::_exit(ok ? 0 : 1);
    }
    ::close(locked_[1]);
    ::close(release_[0]);
    locked_[1] = release_[0] = -1;
  }
  ~LockHolder() { (void)release(); }

  bool waitLocked() { return pid_ > 0 && readByte(locked_[0], 10000); }

  // Lets the child commit and returns true when it committed and exited cleanly.
  bool release() {
    if (pid_ <= 0) return false;
    (void)!::write(release_[1], "R", 1);
    for (int fd : {locked_[0], release_[1]}) ::close(fd);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  int locked_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST(OtherProcess, WriteLockHeldPastTheTimeoutGivesBusy) {
  TempDir tmp;
  std::string path = tmp.file("agent.db");
  {
    auto sp = Spool::open(path, 0);
    ASSERT_TRUE(sp) << sp.error().message();
    ASSERT_TRUE((*sp)->set("host", "before"));
  }
  LockHolder holder(path);
  ASSERT_TRUE(holder.waitLocked());

  // Opening needs no write lock; the first write waits out the busy timeout.
  auto sp = Spool::open(path, 0);
  ASSERT_TRUE(sp) << sp.error().message();
  const std::string secret = "cred-5f1e2d";
  auto start = std::chrono::steady_clock::now();
  Status st = (*sp)->set("credential", secret);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(holder.release());

  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorCode::kBusy));
  EXPECT_EQ(st.error().message(), "database is locked");
  EXPECT_EQ(st.error().message().find(secret), std::string::npos);
  EXPECT_GE(waited, 4.5);
  EXPECT_LT(waited, 9.0);

  // The other process's change arrived; the file is whole and writable again.
  EXPECT_EQ((*sp)->get("host"), "child");
  ASSERT_TRUE((*sp)->set("credential", secret));
  EXPECT_EQ((*sp)->get("credential"), secret);
  EXPECT_EQ(query(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// An acknowledgement that cannot take the write lock deletes nothing and stores no time.
TEST(OtherProcess, AckMeetingTheLockChangesNothing) {
  TempDir tmp;
  std::string path = tmp.file("agent.db");
  auto sp = Spool::open(path, 0);
  ASSERT_TRUE(sp) << sp.error().message();
  ASSERT_TRUE((*sp)->set("host", "before"));
  ASSERT_TRUE((*sp)->set(kKeyLastPush, "1700000000"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*sp)->add(i, "row"));
  LockHolder holder(path);
  ASSERT_TRUE(holder.waitLocked());
  Status st = (*sp)->ack({1, 2}, "1700000100");
  EXPECT_TRUE(holder.release());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorCode::kBusy));
  EXPECT_EQ((*sp)->len(), 3);
  EXPECT_EQ((*sp)->get(kKeyLastPush), "1700000000");
  EXPECT_EQ(query(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// A file size limit makes writes fail as on a full disk: adds fail with SQLite's error,
// every add that succeeded before is still there afterwards and the file is intact.
TEST(FileSystem, WriteLimitFailsAddsWithoutDamage) {
  TempDir tmp;
  std::string path = tmp.file("full.db");
  const std::string sample(4000, 's');
  std::string out = inChild([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    auto sp = Spool::open(path, 0);
    if (!sp) return "open: " + sp.error().message();
    rlimit limit{256 * 1024, 256 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    for (int i = 0; i < 1000; ++i) {
      Status st = (*sp)->add(i, sample);
      if (!st) return std::to_string(i) + "|" + st.error().message();
    }
    return "never failed";
  });
  size_t bar = out.find('|');
  ASSERT_NE(bar, std::string::npos) << out;
  int added = std::stoi(out.substr(0, bar));
  std::string message = out.substr(bar + 1);
  EXPECT_GT(added, 10);
  EXPECT_TRUE(message == "disk I/O error" || message == "database or disk is full") << message;

  EXPECT_EQ(query(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  auto sp = Spool::open(path, 0);
  ASSERT_TRUE(sp) << sp.error().message();
  std::vector<int64_t> ids;
  std::vector<std::string> payloads;
  ASSERT_TRUE((*sp)->batch(2000, ids, payloads));
  EXPECT_EQ(static_cast<int>(ids.size()), added);
  for (const auto& p : payloads) ASSERT_EQ(p, sample);
  EXPECT_TRUE((*sp)->add(1, sample));
}

// Fills the filesystem holding dir with a file until a write fails; true when it got full.
bool fillUp(const std::string& dir) {
  const int fd = ::open((dir + "/ballast").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const std::string block(64 * 1024, 'b');
  ssize_t n;
  while ((n = ::write(fd, block.data(), block.size())) > 0) {
  }
  const bool full = n < 0 && errno == ENOSPC;
  ::close(fd);
  return full;
}

// A disk that fills up under a queue the server has not taken yet: adds fail, but the
// acknowledgement of what the server then takes still goes through (the reserve makes its
// room), after which adds work again; the reserve comes back once there is room for it.
TEST(FileSystem, FullDiskStillAcknowledgesAndFreesRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs in a mount namespace";
  TempDir tmp;
  const std::string dir = tmp.file("small");
  fs::create_directories(dir);
  const std::string out = inChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0)
      return std::string("skip: unshare(CLONE_NEWNS): ") + strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("qv-full", dir.c_str(), "tmpfs", 0, "size=6m") != 0) {
      return std::string("skip: mount tmpfs: ") + strerror(errno);
    }
    const std::string path = dir + "/agent.db";
    auto sp = Spool::open(path, 0);
    if (!sp) return "open: " + sp.error().message();
    Spool& spool = **sp;
    std::string got = spool.keepReserve() ? "reserve" : "no reserve";
    const std::string sample(3000, 's');
    for (int i = 0; i < 50; ++i) {
      if (Status st = spool.add(i, sample); !st) return "add: " + st.error().message();
    }
    if (!fillUp(dir)) return got + "|not full";
    Status st;
    for (int i = 0; i < 1000 && st; ++i) st = spool.add(100 + i, sample);
    got += "|add: " + (st ? std::string("never failed") : st.error().message());
    std::vector<int64_t> ids;
    std::vector<std::string> payloads;
    if (Status b = spool.batch(1000, ids, payloads); !b)
      return got + "|batch: " + b.error().message();
    st = spool.ack(ids, "1700000000");
    got += "|ack: " + (st ? std::string("ok") : st.error().message());
    got += "|len " + std::to_string(spool.len()) + "|last_push " + spool.get(kKeyLastPush);
    got += "|reserve " + std::string(fs::exists(path + "-reserve") ? "kept" : "given up");
    got += "|" + query(path, "PRAGMA integrity_check").front();
    st = spool.add(2000, sample);
    got += "|add again: " + (st ? std::string("ok") : st.error().message());
    ::unlink((dir + "/ballast").c_str());
    for (int i = 0; i < 60; ++i) (void)spool.add(3000 + i, sample);
    got += "|reserve " +
           std::string(fs::file_size(path + "-reserve") == kReserveBytes ? "back" : "missing");
    return got;
  });
  if (out.rfind("skip: ", 0) == 0) GTEST_SKIP() << out;
  EXPECT_EQ(out,
            "reserve|add: database or disk is full|ack: ok|len 0|last_push 1700000000|reserve "
            "given up|ok|add again: ok|reserve back");
}

// Runs fn as an unprivileged user when the tests run as root (root ignores file modes),
// after handing the whole temporary tree to that user.
std::string asUnprivileged(const TempDir& tmp, const std::function<std::string()>& fn) {
  bool root = ::geteuid() == 0;
  if (root) {
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
      if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) return "chown failed";
    }
    if (::chown(tmp.path().c_str(), kNobody, kNobody) != 0) return "chown failed";
  }
  return inChild([&]() -> std::string {
    if (root &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      return "setuid failed";
    }
    return fn();
  });
}

TEST(FileSystem, ReadOnlyFilesAndDirectories) {
  struct Case {
    std::string name;
    std::string rel;       // the database path under the temporary directory
    bool create;           // make the database (with "host" set and one row) first
    std::string readOnly;  // this path (relative) loses its write permission
    std::string want;
  } cases[] = {
      {"read-only file", "f/agent.db", true, "f/agent.db",
       "open ok|add: attempt to write a readonly database|set: attempt to write a readonly "
       "database|host=h|len=1"},
      {"read-only directory holding the database", "d/agent.db", true, "d",
       "open: spool: attempt to write a readonly database"},
      {"read-only directory without a database", "e/agent.db", false, "e",
       "open: spool: unable to open database file"},
      {"missing directory under a read-only one", "m/sub/agent.db", false, "m",
       "open: spool: mkdir <tmp>/m/sub: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string path = tmp.file(c.rel);
    if (c.create) {
      fs::create_directories(fs::path(path).parent_path());
      auto sp = Spool::open(path, 0);
      ASSERT_TRUE(sp) << sp.error().message();
      ASSERT_TRUE((*sp)->set("host", "h"));
      ASSERT_TRUE((*sp)->add(1, "row"));
    } else {
      fs::create_directories(tmp.file(c.readOnly));
    }
    fs::permissions(tmp.file(c.readOnly),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    std::string got = asUnprivileged(tmp, [&]() -> std::string {
      auto sp = Spool::open(path, 0);
      if (!sp) return "open: " + sp.error().message();
      Status added = (*sp)->add(2, "new");
      Status set = (*sp)->set("host", "changed");
      return std::string("open ok") + "|add: " + (added ? "ok" : added.error().message()) +
             "|set: " + (set ? "ok" : set.error().message()) + "|host=" + (*sp)->get("host") +
             "|len=" + std::to_string((*sp)->len());
    });
    std::string want = c.want;
    if (size_t at = want.find("<tmp>"); at != std::string::npos) {
      want.replace(at, 5, tmp.path().string());
    }
    EXPECT_EQ(got, want);
    fs::permissions(tmp.file(c.readOnly), fs::perms::owner_write, fs::perm_options::add);
    if (c.create) {
      EXPECT_EQ(query(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
      EXPECT_EQ(query(path, "SELECT value FROM kv WHERE key = 'host'"),
                std::vector<std::string>{"h"});
      EXPECT_EQ(query(path, "SELECT data FROM queue"), std::vector<std::string>{"row"});
    }
  }
}

}  // namespace
}  // namespace qv::spool
