/*
 * Keeps the receiver's hosts and everything they send in one SQLite connection, and supplies the
 * hashing, credential and name helpers that go with it. A host is enrolled under the hash of a
 * credential; later requests are matched by that hash, and the id found ties pushes, descriptions
 * and inventories to the host. Operations on an open store hold the mutex from start to end, so
 * transactions on the shared connection cannot interleave. Multi-row writes run inside a
 * transaction that is rolled back on the first error. After close() the null handle makes each
 * operation fail early.
 */
#include "store.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>

namespace qv::receiver {

namespace {

// IF NOT EXISTS lets the same script run on a new and on an existing file without touching kept
// rows. infos.push_id may be null because a description can also arrive with enrolment, before
// there is a push.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS hosts (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  credential_sha256 TEXT NOT NULL UNIQUE,
  version TEXT NOT NULL,
  enrolled_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pushes (
  id INTEGER PRIMARY KEY,
  host_id INTEGER NOT NULL REFERENCES hosts(id),
  received_at INTEGER NOT NULL,
  samples INTEGER NOT NULL,
  has_info INTEGER NOT NULL,
  body_bytes INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS samples (
  id INTEGER PRIMARY KEY,
  push_id INTEGER NOT NULL REFERENCES pushes(id),
  ts TEXT NOT NULL,
  json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS infos (
  id INTEGER PRIMARY KEY,
  host_id INTEGER NOT NULL REFERENCES hosts(id),
  push_id INTEGER REFERENCES pushes(id),
  received_at INTEGER NOT NULL,
  json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS inventories (
  id INTEGER PRIMARY KEY,
  host_id INTEGER NOT NULL REFERENCES hosts(id),
  received_at INTEGER NOT NULL,
  json TEXT NOT NULL
);
)sql";

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A prepared statement, finalized on every path.
class Statement {
 public:
  // rc_ carries the first failure through the whole chain: a failed prepare turns the binds and
  // step() into no-ops, so callers check error() once at the end.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Statement& bind(int i, std::string_view v) {
    if (rc_ == SQLITE_OK) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive this call.
      rc_ = sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    return *this;
  }
  Statement& bindNull(int i) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_null(stmt_, i);
    return *this;
  }
  // True when a row is ready; false at the end or on an error (see error()).
  bool step() {
    if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW && rc_ != SQLITE_DONE) return false;
    rc_ = sqlite3_step(stmt_);
    return rc_ == SQLITE_ROW;
  }
  int64_t integer(int i) { return sqlite3_column_int64(stmt_, i); }
  std::string text(int i) {
    const auto* p = sqlite3_column_text(stmt_, i);
    // Column memory is valid only until the next step or finalize, hence the copy. SQL NULL
    // becomes "".
    return p == nullptr ? "" : std::string(reinterpret_cast<const char*>(p));
  }
  // The failure of the statement so far, if any.
  std::optional<Error> error() const {
    if (rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE) return std::nullopt;
    // The message belongs to the connection, not the statement, so read it before another call on
    // the same connection replaces it.
    return Error(sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// Runs a statement to its end; the error of preparing, binding or stepping it.
Status run(Statement& s) {
  while (s.step()) {
  }
  if (auto e = s.error()) return *e;
  return Status::ok();
}

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle. Its message has to be copied before the close
    // below frees it; without a handle only the code's general text is available.
    Error e(fmt::format("receiver db: {}: {}", path,
                        db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return e;
  }
  // The store owns the handle from here, so an early return below closes it.
  std::unique_ptr<Store> store(new Store(db));
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000", kSchema}) {
    if (Status s = store->exec(sql); !s) return s.error().wrap("receiver db: ");
  }
  return store;
}

// After close() the handle is null, which sqlite3_close accepts as a no-op.
Store::~Store() { sqlite3_close(db_); }

void Store::close() {
  // Waits for the operation in progress. Its statements are declared after its lock and so are
  // finalized before the lock is released; sqlite3_close would refuse while one was still open.
  std::lock_guard lock(mu_);
  sqlite3_close(db_);
  db_ = nullptr;
}

Error Store::closed() { return Error("receiver db: closed"); }

// Takes no lock itself: callers already hold mu_, which is not recursive, and open() runs it
// before the store is shared.
Status Store::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return Status::ok();
  Error e(message != nullptr ? message : sqlite3_errmsg(db_));
  sqlite3_free(message);
  return e;
}

Result<Host> Store::enrol(std::string_view wanted, std::string_view version,
                          std::string_view credentialHash, std::string_view info) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return closed();
  // IMMEDIATE takes the write lock now, so no other connection can claim a name between the lookup
  // and the insert.
  if (Status s = exec("BEGIN IMMEDIATE"); !s) return s.error();
  auto rollback = [this](Error e) {
    (void)exec("ROLLBACK");
    return e;
  };
  const std::string base = hostName(wanted);
  Host host;
  // With "web1" and "web1-2" taken, n = 1 and n = 2 find a row and n = 3 settles on "web1-3".
  for (int n = 1;; ++n) {
    host.name = n == 1 ? base : fmt::format("{}-{}", base, n);
    Statement taken(db_, "SELECT 1 FROM hosts WHERE name = ?");
    const bool exists = taken.bind(1, host.name).step();
    // step() is false both for no row and for a failure, so the error is checked before the name
    // counts as free.
    if (auto e = taken.error()) return rollback(*e);
    if (!exists) break;
  }
  const int64_t now = unixNow();
  Statement add(db_,
                "INSERT INTO hosts (name, credential_sha256, version, enrolled_at) "
                "VALUES (?, ?, ?, ?)");
  add.bind(1, host.name).bind(2, credentialHash).bind(3, version).bind(4, now);
  if (Status s = run(add); !s) return rollback(s.error());
  // Read before the infos insert, which would change the last row id.
  host.id = sqlite3_last_insert_rowid(db_);
  if (!info.empty()) {
    Statement keep(db_,
                   "INSERT INTO infos (host_id, push_id, received_at, json) VALUES (?, ?, ?, ?)");
    keep.bind(1, host.id).bindNull(2).bind(3, now).bind(4, info);
    if (Status s = run(keep); !s) return rollback(s.error());
  }
  // A failed COMMIT can leave the transaction open, which would make the next BEGIN fail, so it is
  // rolled back too.
  if (Status s = exec("COMMIT"); !s) return rollback(s.error());
  return host;
}

// A database error or a closed store also gives nothing, so callers see the same result as for an
// unknown credential.
std::optional<Host> Store::hostByCredential(std::string_view credentialHash) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return std::nullopt;
  Statement find(db_, "SELECT id, name FROM hosts WHERE credential_sha256 = ?");
  if (!find.bind(1, credentialHash).step()) return std::nullopt;
  return Host{find.integer(0), find.text(1)};
}

Result<int64_t> Store::recordPush(const Host& host, const PushRecord& push) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return closed();
  if (Status s = exec("BEGIN IMMEDIATE"); !s) return s.error();
  auto rollback = [this](Error e) {
    (void)exec("ROLLBACK");
    return e;
  };
  const int64_t now = unixNow();
  Statement add(db_,
                "INSERT INTO pushes (host_id, received_at, samples, has_info, body_bytes) "
                "VALUES (?, ?, ?, ?, ?)");
  add.bind(1, host.id)
      .bind(2, now)
      .bind(3, static_cast<int64_t>(push.samples.size()))
      .bind(4, int64_t{push.info.empty() ? 0 : 1})
      .bind(5, push.bodyBytes);
  if (Status s = run(add); !s) return rollback(s.error());
  // Saved now because each sample insert below moves the last row id.
  const int64_t pushId = sqlite3_last_insert_rowid(db_);
  for (const StoredSample& sample : push.samples) {
    Statement keep(db_, "INSERT INTO samples (push_id, ts, json) VALUES (?, ?, ?)");
    keep.bind(1, pushId).bind(2, sample.ts).bind(3, sample.json);
    if (Status s = run(keep); !s) return rollback(s.error());
  }
  if (!push.info.empty()) {
    Statement keep(db_,
                   "INSERT INTO infos (host_id, push_id, received_at, json) VALUES (?, ?, ?, ?)");
    keep.bind(1, host.id).bind(2, pushId).bind(3, now).bind(4, push.info);
    if (Status s = run(keep); !s) return rollback(s.error());
  }
  if (Status s = exec("COMMIT"); !s) return rollback(s.error());
  return pushId;
}

Status Store::recordInventory(const Host& host, std::string_view json) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return closed();
  // A single insert is atomic by itself, so it needs no explicit transaction.
  Statement keep(db_, "INSERT INTO inventories (host_id, received_at, json) VALUES (?, ?, ?)");
  keep.bind(1, host.id).bind(2, unixNow()).bind(3, json);
  return run(keep);
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<std::string> newCredential() {
  std::ifstream random("/dev/urandom", std::ios::binary);
  unsigned char bytes[32];
  // A device that did not open and a short read both fail here, so a partly filled buffer never
  // becomes a credential.
  if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    return Error("reading /dev/urandom failed");
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string hostName(std::string_view requested) {
  std::string name;
  for (char c : requested) {
    // Each input byte yields one output byte, so this cap also bounds the work on long input. "Web
    // 1" becomes "web-1", and a two-byte UTF-8 letter becomes "--".
    if (name.size() == 63) break;
    if (c >= 'A' && c <= 'Z') {
      name += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_') {
      name += c;
    } else {
      name += '-';
    }
  }
  return name.empty() ? "host" : name;
}

}  // namespace qv::receiver
