#include "metrics/site_counts.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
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

// Whether the quote at q, inside the request opened at open, is escaped: an odd number of
// backslashes before it.
bool escaped(const char* open, const char* q) {
  size_t slashes = 0;
  while (q - slashes > open + 1 && q[-1 - static_cast<ptrdiff_t>(slashes)] == '\\') ++slashes;
  return slashes % 2 == 1;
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
    if (q == end || *q == '\n' || !escaped(open, q)) return q;
    ++q;
  }
}

#if defined(__SSE2__)
// Where the quotes are in the 64 bytes at p: bit i for byte i.
[[gnu::always_inline]] inline uint64_t quoteMarks(const char* p) {
  const __m128i quote = _mm_set1_epi8('"');
  const auto marks = [&](int k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)))};
  };
  return marks(0) | marks(1) << 16 | marks(2) << 32 | marks(3) << 48;
}
#endif

// The quote closing the request of the line of len bytes at line, found the quick way: the
// second '"' among the line's first 128 bytes, unless a backslash comes just before it. Null
// where that does not find it (then requestEnd does, or says there is none). The 128 bytes
// must be readable.
const char* requestEndQuick([[maybe_unused]] const char* line, [[maybe_unused]] size_t len) {
#if defined(__SSE2__)
  const uint64_t quotes[2] = {quoteMarks(line), quoteMarks(line + 64)};  // bytes 0-63, 64-127
  // The first quote cleared, the second's place.
  const uint64_t low = quotes[0] & (quotes[0] - 1);
  const uint64_t high = quotes[0] != 0 ? quotes[1] : quotes[1] & (quotes[1] - 1);
  const int at = low != 0 ? std::countr_zero(low) : 64 + std::countr_zero(high);
  if (at < 128 && static_cast<size_t>(at) < len && line[at - 1] != '\\') return line + at;
#endif
  return nullptr;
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

// The fields after the request at p (the byte after its closing quote), parsed the quick way
// for the usual shape: one blank, three digits, one blank, 1 to 7 digits, then a blank or the
// line's end at lineEnd. False, with nothing counted, for any other shape (countAfterRequest
// then decides). 16 bytes from p must be readable.
[[gnu::always_inline]] inline bool quickFields(const char* p, const char* lineEnd, int& klass,
                                               uint64_t& bytes) {
  if constexpr (std::endian::native != std::endian::little) return false;
  if (p[0] != ' ' || !isDigit(p[1]) || !isDigit(p[2]) || !isDigit(p[3]) || p[4] != ' ') {
    return false;
  }
  // Eight bytes at once: which are digits (high nibble 3, low nibble below 10), how many lead.
  uint64_t v;
  std::memcpy(&v, p + 5, sizeof v);
  const uint64_t high = (v & 0xF0F0F0F0F0F0F0F0) >> 4;
  const uint64_t low = v & 0x0F0F0F0F0F0F0F0F;
  const uint64_t notDigit =
      (((high ^ 0x0303030303030303) + 0x0F0F0F0F0F0F0F0F) | (low + 0x0606060606060606)) &
      0x1010101010101010;
  const int n = std::countr_zero(notDigit) / 8;
  const char* const after = p + 5 + n;
  if (n < 1 || n > 7 || (after != lineEnd && *after != ' ')) return false;
  // The n digits moved to the top, the first the most significant, then summed in pairs,
  // fours and eights.
  uint64_t d = low << (8 * (8 - n));
  d = d * 10 + (d >> 8);
  d = (((d & 0x000000FF000000FF) * (100 + (uint64_t{1000000} << 32))) +
       (((d >> 16) & 0x000000FF000000FF) * (1 + (uint64_t{10000} << 32)))) >>
      32;
  klass = p[1] - '0';
  bytes = d;
  return true;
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
    // Per line: its end by memchr, the request's closing quote among its first 128 bytes
    // (just read), the fields after it in one 8-byte word; the lines of another shape the
    // long way. The counts are kept in registers until the end.
    SiteCounts local;
    int64_t quick = 0;                  // lines counted the quick way
    std::array<int64_t, 10> byClass{};  // their status classes
    uint64_t quickBytes = 0;            // their bytes: at most 7 digits a line, never near 2^63
    while (p < end) {
      const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
      if (nl == nullptr) break;
      const char* const line = p;
      const char* const lineEnd = static_cast<const char*>(nl);
      p = lineEnd + 1;
      const auto len = static_cast<size_t>(lineEnd - line);
      if (len > kMaxLogLine) {
        ++local.req;
        ++local.bad;
        continue;
      }
      const char* close = end - line >= 128 ? requestEndQuick(line, len) : nullptr;
      if (close == nullptr) {
        close = requestEnd(line, lineEnd);
        if (close == lineEnd) {
          ++local.req;
          ++local.bad;
          continue;
        }
      }
      int klass = 0;
      uint64_t bytes = 0;
      if (end - close > 16 && quickFields(close + 1, lineEnd, klass, bytes)) {
        ++quick;
        ++byClass[static_cast<size_t>(klass)];
        quickBytes += bytes;
        continue;
      }
      countAfterRequest(close + 1, lineEnd, local);
    }
    local.req = addSat(local.req, quick);
    local.s2xx = addSat(local.s2xx, byClass[2]);
    local.s3xx = addSat(local.s3xx, byClass[3]);
    local.s4xx = addSat(local.s4xx, byClass[4]);
    local.s5xx = addSat(local.s5xx, byClass[5]);
    local.bytes = addSat(local.bytes, static_cast<int64_t>(quickBytes));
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
