// Tokenising and number parsing for the text that the kernel, programs and files hand us.
// A whole text is read once, then split into lines and whitespace fields; a field beyond
// the end reads as "" and "" parses as nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qv::text {

// ASCII white space: blank, \t, \n, \v, \f, \r.
inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s);

// The text split at every "\n". A trailing newline gives a final empty line, as a plain
// split does; callers that care skip empty lines.
std::vector<std::string_view> lines(std::string_view s);

// The whitespace-separated fields of s (runs of white space separate, none are empty).
std::vector<std::string_view> fields(std::string_view s);

// Splits into fields reusing the vector's storage (for readers called every second).
void fieldsInto(std::string_view s, std::vector<std::string_view>& out);

// Field i of a field list, or "" when there is no such field.
inline std::string_view field(const std::vector<std::string_view>& f, size_t i) {
  return i < f.size() ? f[i] : std::string_view();
}

// The next whitespace-separated field of rest, which moves past it; "" when none is left.
inline std::string_view nextField(std::string_view& rest) {
  size_t i = 0;
  while (i < rest.size() && isSpace(rest[i])) ++i;
  const size_t start = i;
  while (i < rest.size() && !isSpace(rest[i])) ++i;
  const std::string_view f = rest.substr(start, i - start);
  rest.remove_prefix(i);
  return f;
}

// The line of s that starts at pos (without its "\n"); pos moves to the next line. Call
// while pos <= s.size(); a text ending in "\n" yields a final empty line.
inline std::string_view nextLine(std::string_view s, size_t& pos) {
  size_t end = s.find('\n', pos);
  if (end == std::string_view::npos) end = s.size();
  const std::string_view line = s.substr(pos, end - pos);
  pos = end + 1;
  return line;
}

// Calls fn(line) for each line of s, split at "\n", without building a list. A fn that
// returns bool stops the walk by returning false.
template <typename Fn>
void eachLine(std::string_view s, Fn&& fn) {
  size_t pos = 0;
  while (pos <= s.size()) {
    const std::string_view line = nextLine(s, pos);
    if constexpr (std::is_same_v<std::invoke_result_t<Fn&, std::string_view>, bool>) {
      if (!fn(line)) return;
    } else {
      fn(line);
    }
  }
}

// A base-10 signed 64-bit integer: an optional "+" or "-" and digits only, the whole
// text. Out of range, empty or any other character: nothing.
std::optional<int64_t> parseInt(std::string_view s);

// An unsigned base-10 64-bit integer (digits only, optional "+").
std::optional<uint64_t> parseUint(std::string_view s);

// A floating-point number in the usual decimal or exponent notation (also "inf" and
// "nan"), with an optional sign; the whole text. Out of range or malformed: nothing.
// Independent of the locale.
std::optional<double> parseDouble(std::string_view s);

// Parsers that read a failure as 0, for the metrics readers.
inline int64_t intOr0(std::string_view s) { return parseInt(s).value_or(0); }
inline double doubleOr0(std::string_view s) { return parseDouble(s).value_or(0); }

// The text as a double-quoted string with backslash escapes: \" \\ \a \b \f \n \r \t \v,
// other control characters and invalid UTF-8 bytes as \xNN, DEL and non-printing code
// points as \u or \U escapes; printable UTF-8 stays as it is.
std::string quote(std::string_view s);

// The URL as every message shows it: the password of its user information, if any,
// replaced by "xxxxx" ("https://agent:xxxxx@m.example.net/").
std::string maskPassword(std::string_view url);

// Whether the code point prints as itself: not a control character (C0, DEL, C1), nor the
// soft hyphen, the line and paragraph separators or the byte order mark.
bool isPrintable(uint32_t cp);

// The text as a terminal or a journal may show it: unchanged when it is valid UTF-8 and
// every character prints, else quote(s). Texts from outside (a server's error text, a host
// name, a file name) go through it wherever they are printed, so that they can neither
// start a line of their own nor send a terminal sequence.
std::string shown(std::string_view s);

// True when s is valid UTF-8.
bool validUtf8(std::string_view s);

// Number of bytes of the UTF-8 sequence starting at s[i], or 0 when it is not valid there.
size_t utf8SequenceLength(std::string_view s, size_t i);

// The code point of the valid UTF-8 sequence of len bytes at s[i].
uint32_t decodeCodePoint(std::string_view s, size_t i, size_t len);

// Appends the UTF-8 encoding of the code point.
void appendUtf8(std::string& out, uint32_t cp);

// White space in the Unicode sense: the ASCII blanks \t \n \v \f \r and space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isUnicodeSpace(uint32_t cp);

// s without leading and trailing Unicode white space.
std::string_view trimUnicodeSpace(std::string_view s);

// s in lower case, letter by letter in the Unicode sense (bytes that are not UTF-8 stay).
std::string lower(std::string_view s);

}  // namespace qv::text
