#include "base/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/text.h"

namespace qv {

namespace {

// Characters that cannot stand bare in a value: "=", a double quote, white space of any
// kind, and what does not print as itself (controls, invisible format characters).
bool mustQuote(uint32_t cp) {
  return cp == '=' || cp == '"' || text::isUnicodeSpace(cp) || !text::isPrintable(cp);
}

void writeAll(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing log destination
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void appendPair(std::string& out, std::string_view key, std::string_view value) {
  out += logValue(key);
  out += '=';
  out += logValue(value);
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

Attr::Attr(std::string_view key, Duration value) : key_(key), value_(formatDuration(value)) {}

std::string logValue(std::string_view value) {
  bool quote = value.empty();
  for (size_t i = 0; i < value.size() && !quote;) {
    const size_t len = text::utf8SequenceLength(value, i);
    if (len == 0) {
      quote = true;
      break;
    }
    quote = mustQuote(text::decodeCodePoint(value, i, len));
    i += len;
  }
  return quote ? text::quote(value) : std::string(value);
}

std::string formatRecord(timefmt::SysTime time, Level level, std::string_view msg,
                         std::span<const Attr> attrs) {
  std::string line;
  line.reserve(96);
  appendPair(line, "time", timefmt::localMillis(time));
  line += ' ';
  appendPair(line, "level", levelName(level));
  line += ' ';
  appendPair(line, "msg", msg);
  for (const Attr& a : attrs) {
    line += ' ';
    appendPair(line, a.key(), a.value());
  }
  line += '\n';
  return line;
}

Logger::Logger(const std::string& logFile, int errFd) : errFd_(errFd) {
  if (!logFile.empty()) {
    fileFd_ = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  }
}

Logger::~Logger() {
  if (fileFd_ >= 0) ::close(fileFd_);
}

void Logger::log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::string line = formatRecord(now, level, msg, attrs);
  std::lock_guard lock(mu_);
  writeAll(errFd_, line);
  if (fileFd_ >= 0) writeAll(fileFd_, line);
}

}  // namespace qv
