#include "spool/spool.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "base/fd.h"
#include "base/saturating.h"
#include "base/text.h"

namespace qv::spool {
namespace {

constexpr char kSchema[] =
    "\nCREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS queue (id INTEGER PRIMARY KEY, ts INTEGER NOT NULL, data TEXT "
    "NOT NULL);\n";

// Applied to the connection right after it opens. The busy timeout comes first so that
// switching the journal mode also waits for another process's lock instead of failing.
// Debian builds SQLite with secure delete on, which zeroes every deleted row and writes its
// pages again: each acknowledged sample would cost its size in writes a second time. FAST
// only clears what is written anyway; it changes nothing in the file format.
constexpr const char* kSettings[] = {
    "PRAGMA busy_timeout(5000)",
    "PRAGMA journal_mode(WAL)",
    "PRAGMA synchronous(NORMAL)",
    "PRAGMA secure_delete(FAST)",
};

constexpr char kReserveSuffix[] = "-reserve";
// While the reserve is missing, adds try to make it again this often.
constexpr int kReserveRetryAdds = 60;

// The most pages one row's insert can add beside its own bytes: a new leaf and the splits of
// the levels above it, with room to spare.
constexpr int64_t kRowPagesBound = 16;
// The used size is measured at least once in this many adds.
constexpr int kMeasureEveryAdds = 60;

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// The SQL of each statement, in the order of Spool::Stmt.
constexpr const char* kStatements[] = {
    "SELECT value FROM kv WHERE key = ?",
    "INSERT INTO kv (key, value) VALUES (?,?) ON CONFLICT (key) DO UPDATE SET value = "
    "excluded.value",
    "DELETE FROM kv WHERE key = ?",
    "INSERT INTO queue (ts, data) VALUES (?,?)",
    "PRAGMA page_count",
    "PRAGMA freelist_count",
    "PRAGMA page_size",
    "DELETE FROM queue WHERE id IN (SELECT id FROM queue ORDER BY id LIMIT (SELECT COUNT(*)/10+1 "
    "FROM queue))",
    "SELECT id, data FROM queue ORDER BY id LIMIT ?",
    "DELETE FROM queue WHERE id = ?",
    "SELECT COUNT(*) FROM queue",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
};

constexpr char kClosed[] = "database is closed";

ErrorCode codeFor(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? ErrorCode::kBusy
                                                            : ErrorCode::kGeneric;
}

// The directory part of path: what comes before its last slash, without the slashes that
// end it; "/" for a file in the root, "" when path names a file in the working directory.
std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  return end == 0 ? "/" : path.substr(0, end);
}

// mkdir -p with mode 0700 for every directory it creates; existing ones stay as they are.
Status makeDirs(const std::string& dir) {
  if (dir.empty()) return Status::ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::ok();
    return errnoError("mkdir", dir, ENOTDIR);
  }
  std::string parent = parentDir(dir);
  if (!parent.empty() && parent != dir) {
    if (Status s = makeDirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime (or dir ends in "." or "..").
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::ok();
    return errnoError("mkdir", dir, err);
  }
  return Status::ok();
}

// Binds text or bytes without copying; the statement is reset and its bindings cleared
// before the caller's buffer goes away. A non-null pointer keeps "" from binding as NULL.
int bindText(sqlite3_stmt* s, int i, std::string_view v) {
  return sqlite3_bind_text64(s, i, v.empty() ? "" : v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
}
int bindBlob(sqlite3_stmt* s, int i, std::string_view v) {
  return sqlite3_bind_blob64(s, i, v.empty() ? "" : v.data(), v.size(), SQLITE_STATIC);
}

// Resets a statement and drops its bindings when the scope ends, so the next use starts
// clean whatever path this one took.
class Reset {
 public:
  explicit Reset(sqlite3_stmt* s) : s_(s) {}
  ~Reset() {
    if (s_ != nullptr) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Reset(const Reset&) = delete;
  Reset& operator=(const Reset&) = delete;

 private:
  sqlite3_stmt* s_;
};

}  // namespace

std::string fileUri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  uri.reserve(uri.size() + path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    // "//" right after "file:" would start an authority.
    bool authority = i == 0 && c == '/' && path.size() > 1 && path[1] == '/';
    if (c == '%' || c == '?' || c == '#' || authority) {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xf];
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri;
}

Result<std::unique_ptr<Spool>> Spool::open(const std::string& path, int64_t maxSize) {
  // The URI would silently end at a NUL and name another file.
  if (path.find('\0') != std::string::npos) return Error("spool: database path holds a NUL byte");
  if (Status s = makeDirs(parentDir(path)); !s) return s.error().wrap("spool: ");

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      fileUri(path).c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc), codeFor(rc));
    sqlite3_close_v2(db);
    return e.wrap("spool: ");
  }
  sqlite3_extended_result_codes(db, 1);
  // From here on the destructor closes the connection on every failure path.
  std::unique_ptr<Spool> sp(new Spool(db, path, maxSize > 0 ? maxSize : kDefaultMaxSize));

  for (const char* sql : kSettings) {
    rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return sp->lastError(rc).wrap("spool: ");
  }
  rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sp->lastError(rc).wrap("spool: ");

  // The write-ahead log holds the same data as the file (the credential among it), so it
  // gets the same mode. A file system that refuses modes is no reason to fail.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    (void)::chmod((path + suffix).c_str(), kFileMode);
  }

  for (int i = 0; i < kStmtCount; ++i) {
    rc = sqlite3_prepare_v3(db, kStatements[i], -1, SQLITE_PREPARE_PERSISTENT, &sp->stmts_[i],
                            nullptr);
    if (rc != SQLITE_OK) return sp->lastError(rc).wrap("spool: ");
  }
  return sp;
}

Spool::~Spool() { (void)close(); }

Status Spool::close() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Status::ok();
  for (sqlite3_stmt*& s : stmts_) {
    sqlite3_finalize(s);
    s = nullptr;
  }
  int rc = sqlite3_close_v2(db_);
  Status result;
  if (rc != SQLITE_OK) result = lastError(rc);
  db_ = nullptr;
  return result;
}

sqlite3_stmt* Spool::stmt(Stmt which) { return db_ == nullptr ? nullptr : stmts_[which]; }

Error Spool::lastError(int rc) {
  if (db_ == nullptr) return Error(kClosed);
  lastFailure_ = rc & 0xff;
  return Error(sqlite3_errmsg(db_), codeFor(rc));
}

Status Spool::run(Stmt which) {
  sqlite3_stmt* s = stmt(which);
  if (s == nullptr) return Error(kClosed);
  Reset reset(s);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return lastError(rc);
  return Status::ok();
}

int64_t Spool::scalar(Stmt which) {
  sqlite3_stmt* s = stmt(which);
  if (s == nullptr) return 0;
  Reset reset(s);
  return sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
}

std::string Spool::getLocked(std::string_view key) {
  sqlite3_stmt* s = stmt(kGet);
  if (s == nullptr) return "";
  Reset reset(s);
  if (bindText(s, 1, key) != SQLITE_OK || sqlite3_step(s) != SQLITE_ROW) return "";
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  if (text == nullptr) return "";
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(s, 0)));
}

std::string Spool::get(std::string_view key) {
  std::lock_guard lock(mu_);
  return getLocked(key);
}

Status Spool::setLocked(std::string_view key, std::string_view value) {
  sqlite3_stmt* s = stmt(value.empty() ? kDelete : kUpsert);
  if (s == nullptr) return Error(kClosed);
  Reset reset(s);
  int rc = bindText(s, 1, key);
  if (rc == SQLITE_OK && !value.empty()) rc = bindText(s, 2, value);
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return lastError(rc);
  // The key is in the table and in its index.
  grewBy(key.size() + value.size());
  grewBy(key.size() + value.size());
  return Status::ok();
}

Status Spool::set(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  return setLocked(key, value);
}

int64_t Spool::usedSizeLocked() {
  pageSize_ = scalar(kPageSize);
  return (scalar(kPageCount) - scalar(kFreelistCount)) * pageSize_;
}

void Spool::grewBy(size_t bytes) {
  sizeBound_ = addSat(sizeBound_, int64_t(bytes) + kRowPagesBound * pageSize_);
}

bool Spool::overCapLocked(size_t bytes) {
  grewBy(bytes);
  if (measuredSize_ >= 0 && ++addsSinceMeasure_ < kMeasureEveryAdds &&
      addSat(measuredSize_, sizeBound_) <= maxSize_) {
    return false;
  }
  measuredSize_ = usedSizeLocked();
  sizeBound_ = 0;
  addsSinceMeasure_ = 0;
  return measuredSize_ > maxSize_;
}

void Spool::countDroppedLocked(int64_t removed) {
  int64_t before = text::parseInt(getLocked(kKeyDropped)).value_or(0);
  (void)setLocked(kKeyDropped, std::to_string(addSat(before, removed)));
}

Status Spool::add(int64_t ts, std::string_view sample) {
  std::lock_guard lock(mu_);
  {
    sqlite3_stmt* s = stmt(kInsert);
    if (s == nullptr) return Error(kClosed);
    Reset reset(s);
    int rc = sqlite3_bind_int64(s, 1, ts);
    if (rc == SQLITE_OK) rc = bindBlob(s, 2, sample);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) return lastError(rc);
  }
  if (reserving_ && ++addsSinceReserveTry_ >= kReserveRetryAdds) (void)keepReserveLocked();
  if (!overCapLocked(sample.size())) return Status::ok();
  measuredSize_ = -1;  // the trim frees pages; measure again at the next add
  if (Status s = run(kTrim); !s) return s;
  int64_t removed = sqlite3_changes64(db_);
  if (removed > 0) countDroppedLocked(removed);
  return Status::ok();
}

Status Spool::batch(int n, std::vector<int64_t>& ids, std::vector<std::string>& payloads) {
  ids.clear();
  payloads.clear();
  std::lock_guard lock(mu_);
  sqlite3_stmt* s = stmt(kBatch);
  if (s == nullptr) return Error(kClosed);
  if (n <= 0) return Status::ok();
  Reset reset(s);
  int rc = sqlite3_bind_int(s, 1, n);
  if (rc != SQLITE_OK) return lastError(rc);
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    int64_t id = sqlite3_column_int64(s, 0);
    const void* data = sqlite3_column_blob(s, 1);
    int size = sqlite3_column_bytes(s, 1);
    // An empty payload also reads as a null pointer; only the error code tells them apart.
    if (data == nullptr && sqlite3_errcode(db_) == SQLITE_NOMEM) return lastError(SQLITE_NOMEM);
    ids.push_back(id);
    payloads.emplace_back(static_cast<const char*>(data), data == nullptr ? 0 : size);
  }
  if (rc != SQLITE_DONE) return lastError(rc);
  return Status::ok();
}

bool Spool::keepReserve() {
  std::lock_guard lock(mu_);
  reserving_ = true;
  return keepReserveLocked();
}

bool Spool::keepReserveLocked() {
  addsSinceReserveTry_ = 0;
  const std::string reserve = path_ + kReserveSuffix;
  struct stat st;
  if (::stat(reserve.c_str(), &st) == 0 && st.st_blocks * 512 >= kReserveBytes) return true;
  Fd fd(::open(reserve.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (!fd.valid()) return false;
  // Blocks really taken (not a sparse file), or none: a partial reserve only costs room.
  const bool whole = ::posix_fallocate(fd.get(), 0, kReserveBytes) == 0;
  fd.reset();
  if (!whole) ::unlink(reserve.c_str());
  return whole;
}

void Spool::makeRoomLocked() {
  ::unlink((path_ + kReserveSuffix).c_str());
  addsSinceReserveTry_ = 0;
  (void)sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

Status Spool::ack(const std::vector<int64_t>& ids, std::string_view lastPush) {
  std::lock_guard lock(mu_);
  lastFailure_ = 0;
  Status st = ackLocked(ids, lastPush);
  // A full disk must not keep the server's rows queued (and sent again) for ever: deleting
  // them is what frees room, so the reserve goes to this.
  if (!st && lastFailure_ == SQLITE_FULL && db_ != nullptr) {
    makeRoomLocked();
    st = ackLocked(ids, lastPush);
  }
  return st;
}

Status Spool::ackLocked(const std::vector<int64_t>& ids, std::string_view lastPush) {
  if (ids.empty()) {
    if (!lastPush.empty()) (void)setLocked(kKeyLastPush, lastPush);
    return Status::ok();
  }
  if (Status s = run(kBegin); !s) return s;
  sqlite3_stmt* del = stmt(kAckDelete);
  for (int64_t id : ids) {
    Reset reset(del);
    int rc = sqlite3_bind_int64(del, 1, id);
    if (rc == SQLITE_OK) rc = sqlite3_step(del);
    if (rc != SQLITE_DONE) {
      Error err = lastError(rc);
      sqlite3_reset(del);
      (void)run(kRollback);
      return err;
    }
  }
  // A failed store of the time is no failure of the acknowledgement, unless it took the
  // transaction with it (as a full disk or an I/O error does).
  if (!lastPush.empty()) {
    Status stored = setLocked(kKeyLastPush, lastPush);
    if (!stored && sqlite3_get_autocommit(db_) != 0) return stored;
  }
  Status committed = run(kCommit);
  // A commit that fails can leave the transaction open; it must not stay open on the
  // connection that the next add and set share.
  if (!committed && sqlite3_get_autocommit(db_) == 0) (void)run(kRollback);
  return committed;
}

int64_t Spool::len() {
  std::lock_guard lock(mu_);
  return scalar(kLen);
}

int64_t Spool::dropped() {
  std::lock_guard lock(mu_);
  return text::parseInt(getLocked(kKeyDropped)).value_or(0);
}

}  // namespace qv::spool
