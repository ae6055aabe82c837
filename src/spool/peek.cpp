#include <sqlite3.h>
#include <unistd.h>

#include "spool/spool.h"

namespace qv::spool {

std::string peek(const std::string& path, std::string_view key) {
  if (path.find('\0') != std::string::npos) return {};
  // With its write-ahead log and shared-memory index in place (the database is open in
  // another process, the service say) a read-only connection reads through them under
  // SQLite's locking. Without them it would create both, so then only the file itself is
  // read: it holds every committed change, the log having been folded in at the last close.
  const bool live =
      ::access((path + "-wal").c_str(), F_OK) == 0 && ::access((path + "-shm").c_str(), F_OK) == 0;
  const std::string uri = fileUri(path) + (live ? "?mode=ro" : "?mode=ro&immutable=1");

  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM kv WHERE key = ?", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      if (text != nullptr) value.assign(text, static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  return value;
}

}  // namespace qv::spool
