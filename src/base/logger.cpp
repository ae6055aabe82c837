#include "base/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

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

// The log file at path, opened for appending (created 0640 when missing), or why it is not
// used: a symbolic link is not followed, and only a regular file is written (not a FIFO,
// whose open could block, nor a device, whose open alone may act).
Result<Fd> openLogFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return Error("a symbolic link");
    if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  }
  Fd fd(::open(path.c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
               0640));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP) return Error("a symbolic link");  // planted since the check
    return Error(errnoTextLower(err));
  }
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Error("not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return Result<Fd>(std::move(fd));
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
  if (logFile.empty()) return;
  Result<Fd> file = openLogFile(logFile);
  if (file.has_value()) {
    file_ = std::move(*file);
    return;
  }
  warn("log_file not used, logging to standard error only",
       {{"path", logFile}, {"err", file.error()}});
}

Logger::~Logger() = default;

void Logger::log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::string line = formatRecord(now, level, msg, attrs);
  std::lock_guard lock(mu_);
  writeAll(errFd_, line);
  if (file_.valid()) writeAll(file_.get(), line);
}

}  // namespace qv
