// Counting web server log lines per site: the status class and body bytes of an access log
// line, the level of an error log line, and the "sites" record built from the counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qv::metrics {

// What one site's log lines held over one pass.
struct SiteCounts {
  int64_t req = 0;     // "req": every access log line
  int64_t s2xx = 0;    // "2xx"
  int64_t s3xx = 0;    // "3xx"
  int64_t s4xx = 0;    // "4xx"
  int64_t s5xx = 0;    // "5xx"
  int64_t bytes = 0;   // "bytes": body bytes sent
  int64_t bad = 0;     // "bad": access log lines that do not parse
  int64_t errors = 0;  // "errors": error log lines at level error or worse

  bool empty() const { return req == 0 && errors == 0; }
  // Saturating sum, field by field.
  SiteCounts& operator+=(const SiteCounts& o);
  bool operator==(const SiteCounts&) const = default;
};

// Which of a site's logs a file is.
enum class LogKind { kAccess, kError };

// Counts one access log line (without its "\n") into c: a request always; its status class
// and body bytes when it parses. The formats that nginx and Apache write by default
// ("combined", "common", nginx's "main", each also with the virtual host in front): the
// first double-quoted field is the request (a backslash escapes a quote inside it), the
// next field the three-digit status, the one after it the body bytes ("-" is 0). Anything
// else is one unparsable line ("bad").
void countAccessLine(std::string_view line, SiteCounts& c);

// Whether an error log line is at level error or worse: nginx's "[error]", "[crit]",
// "[alert]", "[emerg]" and Apache's "[<module>:error]" and worse, in one of the line's
// first two bracketed fields (Apache's first one is the time).
bool isErrorLine(std::string_view line);

// Longer lines are unparsable: in an access log a request and a "bad" line, in an error
// log nothing.
inline constexpr size_t kMaxLogLine = 64 * 1024;

// Counts each complete line of text (every line ends in "\n") into c as its kind says.
void countLines(std::string_view text, LogKind kind, SiteCounts& c);

// One entry of "sites".
struct SiteTraffic {
  std::string Site;               // "site"
  int64_t N = 0;                  // "n": how many sites the "others" entry sums
  std::vector<std::string> Also;  // "also": the other sites of a shared log file
  SiteCounts Counts;

  bool operator==(const SiteTraffic&) const = default;
};

// At most this many entries in a record; the last sums the rest.
inline constexpr size_t kMaxSiteEntries = 100;

// The entries of a record: sites with nothing counted left out, the rest sorted by
// requests (most first), then by name; past the 100 busiest, the others summed into one
// last entry named "others" whose "n" says how many it sums.
std::vector<SiteTraffic> rankSites(std::vector<SiteTraffic> sites);

// The value of "sites": a list of {"site", "n", "also", "req", "2xx", "3xx", "4xx", "5xx",
// "bytes", "bad", "errors"}, every key but "site" and "req" left out when 0 or empty.
void writeSites(json::Writer& w, const std::vector<SiteTraffic>& sites);

}  // namespace qv::metrics
