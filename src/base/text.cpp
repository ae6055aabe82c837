/*
 * Trims, splits, parses, escapes and lowers text that may hold any bytes, valid UTF-8 or not. The
 * Unicode functions share one path: utf8SequenceLength validates the sequence at an index, and
 * only a nonzero length may go on to decodeCodePoint, which checks nothing itself. The code point
 * then goes to isUnicodeSpace, isPrintable or the case tables. Malformed bytes are never dropped:
 * trimming stops at them, quote escapes them and lower copies them. The number parsers accept a
 * text only as a whole and answer nullopt otherwise.
 */
#include "base/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qv::text {

// The result is a view into s, so it lives no longer than the text behind it. Text of nothing but
// space gives an empty view, because the second loop stops at b.
std::string_view trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  eachLine(s, [&](std::string_view l) { out.push_back(l); });
  return out;
}

void fieldsInto(std::string_view s, std::vector<std::string_view>& out) {
  // Clearing keeps the vector's capacity, so a caller that reuses one vector for many lines saves
  // allocations.
  out.clear();
  for (std::string_view f = nextField(s); !f.empty(); f = nextField(s)) out.push_back(f);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  fieldsInto(s, out);
  return out;
}

std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // from_chars takes a minus sign itself, so without this check "+-5" would be read as -5.
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Both tests are needed: ec reports no digits or a value out of range, while p short of the end
  // means trailing text, as in "12x".
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> parseUint(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '-') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The sign is taken off first and applied at the end, since from_chars refuses a leading plus. The
// general format also accepts "inf" and "nan", so a caller that needs a finite number has to check
// for it.
std::optional<double> parseDouble(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A second sign is refused here, or "--1" would pass as 1.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

// Length in bytes of the valid UTF-8 sequence at s[i], or 0 when there is none; i must be below
// s.size(). The bytes E2 82 AC give 3: the lead leaves 2, then 0x82, then 0x20AC.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t len = 0;
  uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the loop below must not read past
  // it.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return 0;
  }
  return len;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The number of bytes follows from the size of cp: 0xE9 becomes C3 A9. Surrogates and values past
// U+10FFFF are not refused here, so the caller passes only valid code points.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Needs the nonzero length that utf8SequenceLength returned for the same index; the mask for the
// lead byte is chosen by it.
uint32_t decodeCodePoint(std::string_view s, size_t i, size_t len) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (len == 1) return byte(i);
  uint32_t cp = byte(i) & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  return cp;
}

bool isUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range holds the typographic spaces; the zero-width space U+200B lies just outside it
      // and is not trimmed.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Length in bytes of the white-space character that starts at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  const size_t len = utf8SequenceLength(s, i);
  return len != 0 && isUnicodeSpace(decodeCodePoint(s, i, len)) ? len : 0;
}

// Length of the white-space character that ends just before s[end], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  // Three bytes are enough, as the highest code point in isUnicodeSpace is U+3000. The length must
  // match exactly, so that the character ends at end: for E3 80 80, the tries at one and two bytes
  // meet continuation bytes and give 0.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const size_t n = spaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    const size_t n = spaceBefore(s, end);
    // The end may not move before start, or the length passed to substr would wrap around.
    if (n == 0 || end - n < start) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

// Refuses control characters, the soft hyphen, the line and paragraph separators and U+FEFF.
// Everything else counts as printable, unassigned code points included.
bool isPrintable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  return true;
}

// One malformed or unprintable character makes the whole text come back quoted, otherwise it is
// returned unchanged. Quotation marks and backslashes alone do not cause quoting.
std::string shown(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t len = utf8SequenceLength(s, i);
    if (len == 0 || !isPrintable(decodeCodePoint(s, i, len))) return quote(s);
    i += len;
  }
  return std::string(s);
}

std::string maskPassword(std::string_view url) {
  // Without a scheme the text may still begin with a user and password ("agent:pw@host").
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The search for "@" ends where the path, query or fragment begins, so an "@" in a path is not
  // taken for the end of the password.
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  // The last "@" counts, so a password that holds one is masked whole: "u:a@b@host" becomes
  // "u:xxxxx@host".
  const size_t at = url.rfind('@', end);
  if (at == std::string_view::npos || at < start) return std::string(url);
  const size_t colon = url.find(':', start);
  // A colon after the "@" belongs to a port, as in "user@host:80", and there is no password to
  // mask.
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

std::string quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = utf8SequenceLength(s, i);
    if (len == 0) {
      // Only this one byte is escaped, 0xFF as \xff, and decoding resumes at the next, so valid
      // characters after a bad byte stay readable.
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    uint32_t cp = decodeCodePoint(s, i, len);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += "\\x";
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 0xF]);
        } else if (cp < 0x10000) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
        } else {
          out += "\\U";
          for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

namespace {

// The C library's Unicode case tables, independent of the process's own locale; null when
// the system has no UTF-8 locale, and then only ASCII letters are lowered.
locale_t utf8Locale() {
  // Created once on first use, which the language makes safe between threads, and kept for the
  // life of the process; a null result is kept too.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out(s);
  bool ascii = true;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  // Pure ASCII is finished after one pass and needs no locale. Other text is built again from s,
  // because a lowered letter may take a different number of bytes.
  if (ascii) return out;
  out.clear();
  const locale_t loc = utf8Locale();
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t len = utf8SequenceLength(s, i);
    if (len == 0 || loc == locale_t(0)) {
      // Bytes that are not UTF-8 stay as they are.
      const size_t n = len == 0 ? 1 : len;
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    const uint32_t cp = decodeCodePoint(s, i, len);
    // The mapping is one code point to one, and a character without a lower-case form comes back
    // as it was.
    const wint_t low = ::towlower_l(static_cast<wint_t>(cp), loc);
    appendUtf8(out, static_cast<uint32_t>(low));
    i += len;
  }
  return out;
}

}  // namespace qv::text
