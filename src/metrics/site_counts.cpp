#include "metrics/site_counts.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "metrics/internal.h"

namespace qv::metrics {

using detail::addSat;

namespace {

// The field that starts after the blanks at pos, up to the next blank or the end; pos moves
// past it.
std::string_view fieldAt(std::string_view line, size_t& pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  const size_t start = pos;
  while (pos < line.size() && line[pos] != ' ') ++pos;
  return line.substr(start, pos - start);
}

// The position of the quote that closes the quoted field opening at open, skipping quotes
// escaped by a backslash; npos when the line ends first.
size_t closingQuote(std::string_view line, size_t open) {
  size_t i = open + 1;
  for (;;) {
    const size_t q = line.find('"', i);
    if (q == std::string_view::npos) return q;
    size_t slashes = 0;
    while (q - slashes > open + 1 && line[q - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return q;
    i = q + 1;
  }
}

bool allDigits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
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
  ++c.req;
  const size_t open = line.find('"');
  const size_t close = open == std::string_view::npos ? open : closingQuote(line, open);
  if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != ' ') {
    ++c.bad;
    return;
  }
  size_t pos = close + 1;
  const std::string_view status = fieldAt(line, pos);
  const std::string_view body = fieldAt(line, pos);
  int64_t bytes = 0;
  if (status.size() != 3 || !allDigits(status)) {
    ++c.bad;
    return;
  }
  if (body != "-") {
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), bytes);
    if (!allDigits(body) || ec != std::errc() || end != body.data() + body.size()) {
      ++c.bad;
      return;
    }
  }
  switch (status[0]) {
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
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (nl == nullptr) return;
    const char* const lineEnd = static_cast<const char*>(nl);
    const std::string_view line(p, static_cast<size_t>(lineEnd - p));
    if (line.size() > kMaxLogLine) {
      if (kind == LogKind::kAccess) {
        ++c.req;
        ++c.bad;
      }
    } else if (kind == LogKind::kAccess) {
      countAccessLine(line, c);
    } else if (isErrorLine(line)) {
      ++c.errors;
    }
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
    if (s.N != 0) w.key("n").integer(s.N);
    if (!s.Also.empty()) {
      w.key("also").beginArray();
      for (const std::string& other : s.Also) w.string(other);
      w.endArray();
    }
    const SiteCounts& c = s.Counts;
    w.key("req").integer(c.req);
    const auto optional = [&w](std::string_view key, int64_t v) {
      if (v != 0) w.key(key).integer(v);
    };
    optional("2xx", c.s2xx);
    optional("3xx", c.s3xx);
    optional("4xx", c.s4xx);
    optional("5xx", c.s5xx);
    optional("bytes", c.bytes);
    optional("bad", c.bad);
    optional("errors", c.errors);
    w.endObject();
  }
  w.endArray();
}

}  // namespace qv::metrics
