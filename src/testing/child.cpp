/*
 * Runs a function in a forked child that sends its text back through a pipe, and reads SQLite rows
 * over a connection opened and closed within each call. Both report the failures they detect as
 * text in the return value, so callers check the wording.
 */
#include "testing/child.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace qv::test {

std::string inChild(const std::function<std::string()>& fn) {
  int out[2];
  if (::pipe(out) != 0) return "child failed";
  pid_t pid = ::fork();
  if (pid < 0) return "child failed";
  if (pid == 0) {
    ::close(out[0]);
    std::string text = fn();
    bool written = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  // End of file comes only when the child's write end closes too, hence the parent closed its own
  // copy first. Reading before waitpid matters: a child with more text than the pipe holds would
  // otherwise block while the parent waited for it.
  while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed";
}

std::vector<std::string> query(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    rows.push_back(std::string("error: ") + sqlite3_errmsg(db));
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    rows.push_back(std::string("error: ") + sqlite3_errmsg(db));
    sqlite3_close(db);
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      if (i > 0) row += '|';
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      // SQL NULL and the text 'NULL' look the same here; the row (1, NULL, 'a') gives "1|NULL|a".
      // The byte count keeps embedded zero bytes.
      row += t == nullptr ? "NULL" : std::string(t, sqlite3_column_bytes(s, i));
    }
    rows.push_back(row);
  }
  // An error in mid-query comes after the rows already read, which are kept.
  if (rc != SQLITE_DONE) rows.push_back(std::string("error: ") + sqlite3_errmsg(db));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

}  // namespace qv::test
