// The service's structured logger: one text line per record,
//   time=2026-03-14T10:26:53.418+01:00 level=INFO msg="agent started" version=1.2.0 every=1s
// always to standard error and, when a log file is configured and opens, to that file too.
//
//   Logger log = logger(cfg.LogFile);
//   log.info("agent started", {{"version", buildVersion()}, {"every", cfg.Interval}});
//   log.error("spool", {{"err", error}});
#pragma once

#include <concepts>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/timefmt.h"

namespace qv {

enum class Level { kInfo, kWarn, kError };

// "INFO", "WARN" or "ERROR".
std::string_view levelName(Level level);

// One key=value pair of a record. The value is kept as its text: a string as it is, an
// integer in decimal, a duration in the configuration's notation (1m30s), an error as its
// message.
class Attr {
 public:
  Attr(std::string_view key, std::string_view value) : key_(key), value_(value) {}
  Attr(std::string_view key, const char* value) : key_(key), value_(value) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Attr(std::string_view key, T value)
      : key_(key), value_(std::to_string(value)) {}
  Attr(std::string_view key, Duration value);
  Attr(std::string_view key, const Error& value) : key_(key), value_(value.message()) {}

  const std::string& key() const { return key_; }
  const std::string& value() const { return value_; }

 private:
  std::string key_;
  std::string value_;
};

// The value as a log line writes it: bare, or in double quotes with backslash escapes when
// it is empty or holds a space (any Unicode white space), "=", a double quote, a
// non-printing character or bytes that are not UTF-8.
std::string logValue(std::string_view value);

// One record as a line, ending in "\n": time (local, RFC 3339 with milliseconds), level,
// msg, then the record's own pairs in their order.
std::string formatRecord(timefmt::SysTime time, Level level, std::string_view msg,
                         std::span<const Attr> attrs);

class Logger {
 public:
  // Logs to errFd (standard error) and, when logFile is not empty, to that file, opened
  // for appending and created with mode 0640 when missing. Only a regular file is used, and
  // a symbolic link at the path is never followed (someone could have planted it to make
  // the service append elsewhere); a path that is not such a file, or cannot be opened, is
  // left out with one line on errFd saying why, and the lines go to errFd alone. errFd is
  // not closed.
  explicit Logger(const std::string& logFile, int errFd = 2);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::kInfo, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::kWarn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::kError, msg, attrs);
  }

  // Writes one record, stamped with the current time. Lines of concurrent callers never
  // interleave: each is written whole, under one lock, with one write per destination.
  void log(Level level, std::string_view msg, std::span<const Attr> attrs);

  // Whether the log file is open (false when none is configured or it did not open).
  bool writesFile() const { return file_.valid(); }

 private:
  std::mutex mu_;
  // Borrowed, never closed (standard error, or a test's capture): not an Fd, which would
  // close it.
  int errFd_;
  Fd file_;  // the log file, owned; invalid when none is used
};

// The logger of the service for the configuration's log_file.
inline Logger logger(const std::string& logFile) { return Logger(logFile); }

}  // namespace qv
