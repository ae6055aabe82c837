#include "config/internal.h"

#include <cstdint>

namespace qv::config {

namespace {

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
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length in bytes of the white-space character that starts at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return isUnicodeSpace(c) ? 1 : 0;
  if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && (b(i + 1) & 0xC0) == 0x80) {
    const uint32_t cp = (uint32_t{c} & 0x1F) << 6 | (b(i + 1) & 0x3F);
    return isUnicodeSpace(cp) ? 2 : 0;
  }
  if ((c & 0xF0) == 0xE0 && i + 2 < s.size() && (b(i + 1) & 0xC0) == 0x80 &&
      (b(i + 2) & 0xC0) == 0x80) {
    const uint32_t cp =
        (uint32_t{c} & 0x0F) << 12 | uint32_t{b(i + 1) & 0x3Fu} << 6 | (b(i + 2) & 0x3F);
    return isUnicodeSpace(cp) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character that ends just before s[end], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const size_t n = spaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    const size_t n = spaceBefore(s, end);
    if (n == 0 || end - n < start) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

}  // namespace qv::config
