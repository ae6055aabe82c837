#include "base/duration.h"

#include <cstdint>

namespace qv {

namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// The magnitude of the most negative duration; anything above it overflows.
constexpr uint64_t kLimit = uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<uint64_t> unitScale(std::string_view u) {
  if (u == "ns") return kNanosecond;
  // The micro sign (U+00B5) and the Greek small letter mu (U+03BC) both mean micro.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return std::nullopt;
}

// Consumes leading digits as an integer; nothing when it passes kLimit.
std::optional<uint64_t> leadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > kLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Consumes leading digits as the numerator of a fraction over `scale`. Digits beyond what
// 63 bits can hold add no precision and are skipped.
uint64_t leadingFraction(std::string_view& s, double& scale) {
  uint64_t x = 0;
  scale = 1;
  bool full = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (full) continue;
    if (x > (kLimit - 1) / 10) {
      full = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      full = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
  return x;
}

// Writes the fraction of v / 10^prec into the end of buf (before w), leaving out trailing
// zeros and the point when nothing is left; returns the new start and v / 10^prec.
size_t formatFraction(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) buf[--w] = digit;
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t formatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::optional<Duration> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;

    const size_t before = s.size();
    auto whole = leadingInt(s);
    if (!whole) return std::nullopt;
    uint64_t v = *whole;
    const bool pre = s.size() != before;

    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      frac = leadingFraction(s, scale);
      post = s.size() != at;
    }
    if (!pre && !post) return std::nullopt;  // "." or ".s" hold no digits

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return std::nullopt;  // no unit
    auto unit = unitScale(s.substr(0, i));
    s.remove_prefix(i);
    if (!unit) return std::nullopt;

    if (v > kLimit / *unit) return std::nullopt;
    v *= *unit;
    if (frac > 0) {
      // The fraction times the unit stays below one hour in nanoseconds, which a double
      // holds exactly enough for nanosecond accuracy.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    total += v;
    if (total > kLimit) return std::nullopt;
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return std::nullopt;
  return Duration(static_cast<int64_t>(total));
}

std::string formatDuration(Duration d) {
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = 0 - u;

  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5, the micro sign, in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = formatFraction(buf, w, u, prec);
    w = formatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = formatFraction(buf, w, u, 9);
    w = formatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = formatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace qv
