#include "metrics/site_counts.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "base/saturating.h"
#include "metrics/parsers.h"

namespace qv::metrics {

namespace {

// The first '"' or '\n' in [p, end), or end. Sixteen bytes at a time where the processor
// has SSE2: a log line is scanned once, not once per character sought.
[[gnu::always_inline]] inline const char* quoteOrNewline(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i newline = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, newline)));
    if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\n') ++p;
  return p;
}

// The quote that closes the request, scanning from the start of a line at p: the first '"'
// opens it, the next one that no backslash escapes closes it. Where the line ends first, the
// '\n' (or end) is returned instead.
const char* requestEnd(const char* p, const char* end) {
  const char* const open = quoteOrNewline(p, end);
  if (open == end || *open == '\n') return open;
  const char* q = open + 1;
  for (;;) {
    q = quoteOrNewline(q, end);
    if (q == end || *q == '\n') return q;
    size_t slashes = 0;
    while (q - slashes > open + 1 && q[-1 - static_cast<ptrdiff_t>(slashes)] == '\\') ++slashes;
    if (slashes % 2 == 0) return q;
    ++q;
  }
}

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Counts the request whose line continues after the request's closing quote with rest: one
// or more blanks, the three-digit status, blanks, the body bytes ("-" or digits), then the
// end or a blank.
[[gnu::always_inline]] inline void countAfterRequest(const char* p, const char* end,
                                                     SiteCounts& c) {
  ++c.req;
  if (p == end || *p != ' ') {
    ++c.bad;
    return;
  }
  while (p < end && *p == ' ') ++p;
  if (end - p < 3 || !isDigit(p[0]) || !isDigit(p[1]) || !isDigit(p[2]) ||
      (end - p > 3 && p[3] != ' ')) {
    ++c.bad;
    return;
  }
  const char klass = p[0];
  p += 3;
  while (p < end && *p == ' ') ++p;
  int64_t bytes = 0;
  if (p < end && *p == '-' && (p + 1 == end || p[1] == ' ')) {
    bytes = 0;
  } else {
    const char* const digits = p;
    for (; p < end && isDigit(*p); ++p) {
      if (__builtin_mul_overflow(bytes, 10, &bytes) ||
          __builtin_add_overflow(bytes, *p - '0', &bytes)) {
        ++c.bad;
        return;
      }
    }
    if (p == digits || (p < end && *p != ' ')) {
      ++c.bad;
      return;
    }
  }
  switch (klass) {
    case '2':
      ++c.s2xx;
      break;
    case '3':
      ++c.s3xx;
      break;
    case '4':
      ++c.s4xx;
      break;
    case '5':
      ++c.s5xx;
      break;
    default:
      break;
  }
  c.bytes = addSat(c.bytes, bytes);
}

bool isErrorOrWorse(std::string_view level) {
  return level == "error" || level == "crit" || level == "alert" || level == "emerg";
}

bool isLesserLevel(std::string_view level) {
  return level == "warn" || level == "notice" || level == "info" || level == "debug" ||
         (level.size() == 6 && level.starts_with("trace") && level[5] >= '1' && level[5] <= '8');
}

}  // namespace

SiteCounts& SiteCounts::operator+=(const SiteCounts& o) {
  req = addSat(req, o.req);
  s2xx = addSat(s2xx, o.s2xx);
  s3xx = addSat(s3xx, o.s3xx);
  s4xx = addSat(s4xx, o.s4xx);
  s5xx = addSat(s5xx, o.s5xx);
  bytes = addSat(bytes, o.bytes);
  bad = addSat(bad, o.bad);
  errors = addSat(errors, o.errors);
  return *this;
}

void countAccessLine(std::string_view line, SiteCounts& c) {
  const char* const end = line.data() + line.size();
  const char* const close = requestEnd(line.data(), end);
  if (close == end || *close == '\n') {
    ++c.req;
    ++c.bad;
    return;
  }
  countAfterRequest(close + 1, end, c);
}

bool isErrorLine(std::string_view line) {
  size_t pos = 0;
  for (int field = 0; field < 2; ++field) {
    const size_t open = line.find('[', pos);
    if (open == std::string_view::npos) return false;
    const size_t close = line.find(']', open);
    if (close == std::string_view::npos) return false;
    std::string_view level = line.substr(open + 1, close - open - 1);
    if (const size_t colon = level.rfind(':'); colon != std::string_view::npos) {
      level = level.substr(colon + 1);
    }
    if (isErrorOrWorse(level)) return true;
    if (isLesserLevel(level)) return false;
    pos = close + 1;
  }
  return false;
}

void countLines(std::string_view text, LogKind kind, SiteCounts& c) {
  const char* p = text.data();
  const char* const end = p + text.size();
  if (kind == LogKind::kAccess) {
    // One scan up to the request's closing quote, then one for the end of the line; the
    // counts are kept in registers until the end.
    SiteCounts local;
    while (p < end) {
      const char* const close = requestEnd(p, end);
      if (close == end) break;
      if (*close == '\n') {
        ++local.req;
        ++local.bad;
        p = close + 1;
        continue;
      }
      const void* nl = std::memchr(close, '\n', static_cast<size_t>(end - close));
      if (nl == nullptr) break;
      const char* const lineEnd = static_cast<const char*>(nl);
      if (static_cast<size_t>(lineEnd - p) > kMaxLogLine) {
        ++local.req;
        ++local.bad;
      } else {
        countAfterRequest(close + 1, lineEnd, local);
      }
      p = lineEnd + 1;
    }
    c += local;
    return;
  }
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (nl == nullptr) return;
    const char* const lineEnd = static_cast<const char*>(nl);
    const std::string_view line(p, static_cast<size_t>(lineEnd - p));
    if (line.size() <= kMaxLogLine && isErrorLine(line)) ++c.errors;
    p = lineEnd + 1;
  }
}

std::vector<SiteTraffic> rankSites(std::vector<SiteTraffic> sites) {
  std::erase_if(sites, [](const SiteTraffic& s) { return s.Counts.empty(); });
  std::sort(sites.begin(), sites.end(), [](const SiteTraffic& a, const SiteTraffic& b) {
    if (a.Counts.req != b.Counts.req) return a.Counts.req > b.Counts.req;
    return a.Site < b.Site;
  });
  if (sites.size() <= kMaxSiteEntries) return sites;
  SiteTraffic others;
  others.Site = "others";
  for (size_t i = kMaxSiteEntries; i < sites.size(); ++i) {
    others.N += 1;
    others.Counts += sites[i].Counts;
  }
  sites.resize(kMaxSiteEntries);
  sites.push_back(std::move(others));
  return sites;
}

void writeSites(json::Writer& w, const std::vector<SiteTraffic>& sites) {
  w.beginArray();
  for (const SiteTraffic& s : sites) {
    w.beginObject();
    w.key("site").string(s.Site);
    w.nonZero("n", s.N);
    if (!s.Also.empty()) {
      w.key("also").beginArray();
      for (const std::string& other : s.Also) w.string(other);
      w.endArray();
    }
    const SiteCounts& c = s.Counts;
    w.key("req").integer(c.req);
    w.nonZero("2xx", c.s2xx);
    w.nonZero("3xx", c.s3xx);
    w.nonZero("4xx", c.s4xx);
    w.nonZero("5xx", c.s5xx);
    w.nonZero("bytes", c.bytes);
    w.nonZero("bad", c.bad);
    w.nonZero("errors", c.errors);
    w.endObject();
  }
  w.endArray();
}

}  // namespace qv::metrics
