// The floor's delivery, shared by footprint_floor_tool and push_pair: a SQLite queue set up
// as the agent's state database is (WAL, synchronous NORMAL, busy timeout 5000 ms, the same
// tables and statements), and one push of its oldest rows with the agent's HTTP core and
// headers, doing only what a push cannot leave out.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "protocol/protocol.h"
#include "protocol/sample.h"
#include "transport/http.h"
#include "transport/transport.h"

namespace qv::bench {

class FloorQueue {
 public:
  ~FloorQueue() {
    for (sqlite3_stmt* st : {insert_, batch_, remove_, setKey_, begin_, commit_, rollback_}) {
      if (st != nullptr) sqlite3_finalize(st);
    }
    if (db_ != nullptr) sqlite3_close(db_);
  }

  // False, with the reason on standard error, when the file cannot be set up.
  bool open(const std::string& path) {
    const std::string uri = "file:" + path;
    if (sqlite3_open_v2(
            uri.c_str(), &db_,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
            nullptr) != SQLITE_OK) {
      return fail("open");
    }
    for (const char* sql :
         {"PRAGMA busy_timeout(5000)", "PRAGMA journal_mode(WAL)", "PRAGMA synchronous(NORMAL)",
          "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
          "CREATE TABLE IF NOT EXISTS queue (id INTEGER PRIMARY KEY, ts INTEGER NOT NULL, "
          "data TEXT NOT NULL);"}) {
      if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sql);
    }
    const std::pair<sqlite3_stmt**, const char*> statements[] = {
        {&insert_, "INSERT INTO queue (ts, data) VALUES (?,?)"},
        {&batch_, "SELECT id, data FROM queue ORDER BY id LIMIT ?"},
        {&remove_, "DELETE FROM queue WHERE id = ?"},
        {&setKey_,
         "INSERT INTO kv (key, value) VALUES (?,?) ON CONFLICT (key) DO UPDATE SET value = "
         "excluded.value"},
        {&begin_, "BEGIN IMMEDIATE"},
        {&commit_, "COMMIT"},
        {&rollback_, "ROLLBACK"},
    };
    for (const auto& [stmt, sql] : statements) {
      if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr) != SQLITE_OK) {
        return fail("prepare");
      }
    }
    return true;
  }

  bool add(int64_t ts, const std::string& row) {
    std::lock_guard lock(mu_);
    sqlite3_bind_int64(insert_, 1, ts);
    sqlite3_bind_blob(insert_, 2, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    return rc == SQLITE_DONE || fail("insert");
  }

  // The oldest n rows, as the agent reads a batch.
  void batch(int n, std::vector<int64_t>& ids, std::vector<std::string>& rows) {
    std::lock_guard lock(mu_);
    ids.clear();
    rows.clear();
    sqlite3_bind_int(batch_, 1, n);
    while (sqlite3_step(batch_) == SQLITE_ROW) {
      ids.push_back(sqlite3_column_int64(batch_, 0));
      rows.emplace_back(static_cast<const char*>(sqlite3_column_blob(batch_, 1)),
                        static_cast<size_t>(sqlite3_column_bytes(batch_, 1)));
    }
    sqlite3_reset(batch_);
  }

  // Deletes the rows and stores "last_push" in one transaction, as the agent acknowledges.
  bool ack(const std::vector<int64_t>& ids, const std::string& lastPush) {
    std::lock_guard lock(mu_);
    if (!step(begin_)) return fail("begin");
    bool ok = true;
    for (int64_t id : ids) {
      sqlite3_bind_int64(remove_, 1, id);
      ok = ok && step(remove_);
    }
    sqlite3_bind_text(setKey_, 1, "last_push", -1, SQLITE_STATIC);
    sqlite3_bind_text(setKey_, 2, lastPush.data(), static_cast<int>(lastPush.size()),
                      SQLITE_STATIC);
    ok = ok && step(setKey_);
    if (ok && step(commit_)) return true;
    (void)step(rollback_);
    return fail("ack");
  }

 private:
  bool fail(const char* step) {
    std::fprintf(stderr, "footprint_floor_tool: %s: %s\n", step,
                 db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }

  static bool step(sqlite3_stmt* st) {
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  }

  std::mutex mu_;  // one connection shared by the two threads, as the agent's spool is
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* batch_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  sqlite3_stmt* setKey_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
};

// One push of the oldest rows (at most the agent's 1000), with what a push cannot leave out:
// each row is checked to decode as a sample (one that does not is left out of the body, and
// acknowledged with the rest), the rows are joined as they are into the body, POSTed with
// the agent's headers, the answer decoded (it says how many samples the server dropped),
// and the rows acknowledged on a 2xx answer that decodes. Tallies what went.
struct FloorPusher {
  qv::transport::Http& http;
  std::string url;
  std::vector<std::string> headers;
  FloorQueue& queue;
  int64_t pushed = 0, failed = 0, bodyBytes = 0;

  void push() {
    std::vector<int64_t> ids;
    std::vector<std::string> rows;
    queue.batch(1000, ids, rows);
    qv::protocol::EncodedPush p;
    p.Version = "0.0.0-floor";
    p.Interval = 1;
    p.Samples.reserve(rows.size());
    for (const std::string& row : rows) {
      if (qv::protocol::sampleDecodes(row)) p.Samples.emplace_back(row);
    }
    const std::string body = qv::protocol::encode(p);
    rows.clear();
    bodyBytes += static_cast<int64_t>(body.size());
    auto reply = http.post(qv::Context().withTimeout(std::chrono::seconds(30)), url, headers, body,
                           qv::transport::kMaxReplyBytes);
    qv::protocol::PushResponse answer;
    if (!reply || reply->status < 200 || reply->status >= 300 ||
        !qv::protocol::decode(reply->body, answer)) {
      ++failed;
      return;
    }
    if (queue.ack(ids, std::to_string(std::time(nullptr)))) ++pushed;
  }
};

}  // namespace qv::bench
