// Fuzzes the web server log line counting with whole chunks of log text, as an access log
// and as an error log: every complete line is one request; a line is unparsable or falls in
// at most one status class; bytes never go negative; at most one error per line; the
// counts of a chunk equal the sums over its lines. Any other result, crash or sanitizer
// report is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/site_counts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qv::metrics::LogKind;
  using qv::metrics::SiteCounts;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));

  SiteCounts access;
  qv::metrics::countLines(text, LogKind::kAccess, access);
  if (access.req != lines || access.errors != 0) __builtin_trap();
  const int64_t classed = access.s2xx + access.s3xx + access.s4xx + access.s5xx;
  if (access.bad < 0 || access.bad > lines || classed > lines - access.bad) __builtin_trap();
  if (access.bytes < 0) __builtin_trap();

  SiteCounts errors;
  qv::metrics::countLines(text, LogKind::kError, errors);
  if (errors.errors < 0 || errors.errors > lines || errors.req != 0) __builtin_trap();

  // Line by line gives the same counts.
  SiteCounts perLine;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
    const std::string_view line = text.substr(start, nl - start);
    if (line.size() > qv::metrics::kMaxLogLine) {
      ++perLine.req;
      ++perLine.bad;
    } else {
      qv::metrics::countAccessLine(line, perLine);
    }
    start = nl + 1;
  }
  if (!(perLine == access)) __builtin_trap();
  return 0;
}
