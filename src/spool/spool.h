// The state database: a small key-value table and the queue of samples waiting for
// delivery, in one SQLite file shared by the service and the one-shot commands.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qv::spool {

// The cap on the database's used size when none (or a non-positive one) is asked for.
inline constexpr int64_t kDefaultMaxSize = 268435456;

// The keys stored in the kv table.
inline constexpr std::string_view kKeyCredential = "credential";
inline constexpr std::string_view kKeyHost = "host";
inline constexpr std::string_view kKeyLastPush = "last_push";
inline constexpr std::string_view kKeyDropped = "dropped";
inline constexpr std::string_view kKeyDisks = "disks";
// The inventory's sites with their log files, which the service counts the traffic of.
inline constexpr std::string_view kKeySites = "sites";
// What each source of the samples saw, written by the service for `status`.
inline constexpr std::string_view kKeySources = "sources";

// The room the service keeps on the database's filesystem for the day it fills up: a file
// of this size beside the database (its path with "-reserve" appended), given up when an
// acknowledgement finds the disk full, so that the rows the server took can still be
// deleted (SQLite needs room in its write-ahead log even to delete).
inline constexpr int64_t kReserveBytes = 4 * 1024 * 1024;

// The URI that opens exactly the file at path: "file:" + path, with the characters that
// the URI parser would read as a query, a fragment, an escape or an authority
// percent-escaped.
std::string fileUri(std::string_view path);

// The value stored under key in the database at path, read without writing anything: no
// directory, database, table, log or index file is made and nothing is changed (the sample
// command reads the stored disks this way). "" when the file does not exist, cannot be
// opened or read (another user's database), or holds no such key.
std::string peek(const std::string& path, std::string_view key);

// One handle on the state database over a single connection. Every operation takes the
// handle's mutex, so the service's two threads run their statements one at a time and
// a transaction is never interleaved with another thread's statement.
class Spool {
 public:
  // Creates the directory of path (with missing parents, mode 0700), opens or creates the
  // database, applies the connection settings and the schema and sets the file's mode to
  // 0600. maxSize <= 0 means kDefaultMaxSize. Failure: "spool: " + the cause.
  static Result<std::unique_ptr<Spool>> open(const std::string& path, int64_t maxSize);

  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Closes the connection; later operations fail (or read as empty). Returns the error of
  // closing; closing twice is no error.
  Status close();

  // The value stored under key; "" when absent or when the query fails.
  std::string get(std::string_view key);

  // Stores value under key; an empty value deletes the key. Failure: SQLite's message
  // (never the value); a lock held too long by another process gives ErrorCode::kBusy.
  Status set(std::string_view key, std::string_view value);

  // Appends a sample (bytes kept as they are) with its tick time in Unix seconds. When the
  // used size then exceeds the cap, the oldest tenth of the queue plus one row is deleted
  // and counted under "dropped". Failure of the insert or of that delete: SQLite's message
  // (the new row stays when only the delete failed).
  Status add(int64_t ts, std::string_view sample);

  // The n oldest rows, ids ascending, into ids and payloads (both cleared first). n <= 0
  // reads nothing. Failure: SQLite's message, with the rows read before it left in place.
  Status batch(int n, std::vector<int64_t>& ids, std::vector<std::string>& payloads);

  // Deletes the rows with these ids in one transaction; ids no longer present are no
  // error, an empty list touches nothing. Failure: SQLite's message, nothing deleted.
  // A non-empty lastPush is stored under "last_push" in the same transaction (with an
  // empty list, on its own); a failure to store it alone is not reported, and after a
  // failed acknowledgement it may not have been stored.
  Status ack(const std::vector<int64_t>& ids, std::string_view lastPush = {});

  // Makes sure the reserve file (kReserveBytes, beside the database) is there, creating or
  // completing it when the filesystem has room; true when it is whole. The service calls
  // this once it runs; add tries again now and then while the reserve is missing.
  bool keepReserve();

  // Rows in the queue; 0 when the query fails.
  int64_t len();

  // The "dropped" count; 0 when absent, unreadable or when the query fails.
  int64_t dropped();

  int64_t maxSize() const { return maxSize_; }

 private:
  enum Stmt {
    kGet,
    kUpsert,
    kDelete,
    kInsert,
    kPageCount,
    kFreelistCount,
    kPageSize,
    kTrim,
    kBatch,
    kAckDelete,
    kLen,
    kBegin,
    kCommit,
    kRollback,
    kStmtCount,
  };

  Spool(sqlite3* db, std::string path, int64_t maxSize)
      : db_(db), path_(std::move(path)), maxSize_(maxSize) {}

  // The statement prepared at open, reset and with its bindings cleared; null once closed.
  sqlite3_stmt* stmt(Stmt which);
  // Error for the result code rc of the last call on the connection.
  Error lastError(int rc);
  // Steps a statement that returns no rows to its end; resets it either way.
  Status run(Stmt which);
  // The first column of the first row as an integer, 0 when there is none or on failure.
  int64_t scalar(Stmt which);

  Status ackLocked(const std::vector<int64_t>& ids, std::string_view lastPush);
  bool keepReserveLocked();
  // On a full disk: gives up the reserve and checkpoints the write-ahead log into the
  // database, truncating the log, so that the next write finds room.
  void makeRoomLocked();
  std::string getLocked(std::string_view key);
  Status setLocked(std::string_view key, std::string_view value);
  // Pages in use times the page size (which it keeps in pageSize_).
  int64_t usedSizeLocked();
  // Adds to sizeBound_ the most that writing one row of `bytes` can add to the used size.
  void grewBy(size_t bytes);
  // Whether the used size is over the cap after a row of `bytes` was added (see sizeBound_).
  bool overCapLocked(size_t bytes);
  void countDroppedLocked(int64_t removed);

  std::mutex mu_;
  sqlite3* db_;
  const std::string path_;
  sqlite3_stmt* stmts_[kStmtCount] = {};
  const int64_t maxSize_;
  // The primary result code of the last failure, to tell a full disk from other failures.
  int lastFailure_ = 0;
  // Whether the reserve is to be kept, and adds since it was last found missing.
  bool reserving_ = false;
  int addsSinceReserveTry_ = 0;
  // Measuring the used size takes three statements, so it is measured again only when the
  // writes through this connection since the last measure could have taken it over the cap,
  // and at least every kMeasureEveryAdds adds (for what other processes write). What the
  // last measure found (-1: measure at the next add), its page size, and an upper bound of
  // what was written since.
  int64_t measuredSize_ = -1;
  int64_t pageSize_ = 0;
  int64_t sizeBound_ = 0;
  int addsSinceMeasure_ = 0;
};

}  // namespace qv::spool
