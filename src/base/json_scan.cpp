/*
 * Reads JSON by moving one cursor, pos_, through the text. Callers either take containers apart
 * with the begin and next calls and read scalars of the type they want, or pass over a whole value
 * with skipValue(); both ways rest on the same scan helpers, which check the grammar. The first
 * failure stays in error_ and makes later reads return false, so a loop can simply end and ask
 * ok() or finish() afterwards. Views handed out point into the text, or into a reused buffer when
 * escapes had to be decoded.
 */
#include "base/json_scan.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cstring>

#include "base/text.h"

namespace qv::json {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \u escape at s[i..i+4), or -1.
int32_t hex4(std::string_view s, size_t i) {
  // A cut-off escape counts as malformed, which also keeps the loop below inside s.
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Flags the bytes of an eight-byte word (read little-endian) that need a closer look inside
// a string: a quote, a backslash, a control character or a byte of a multi-byte UTF-8
// sequence. Bytes above the first flagged one may be flagged wrongly; the lowest flag is
// exact, which is all the caller uses.
uint64_t careMask(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Subtracting 1 turns a zero byte into 0xff and so sets its high bit; ~v drops bytes whose high
  // bit was set before. XOR with a repeated character makes the matching bytes zero, so the same
  // test finds quotes and backslashes.
  auto zeroBytes = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // The same idea with 0x20: 0x1f - 0x20 wraps to 0xff and is flagged, 0x20 - 0x20 gives 0 and is
  // not. A borrow only travels to higher bytes, which is why the lowest flag can be relied on.
  const uint64_t below20 = (w - kOnes * 0x20) & ~w & kHigh;
  return (w & kHigh) | below20 | zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\'));
}

// The index of the first byte at or after pos that needs a closer look, or size.
size_t nextCareByte(const char* data, size_t pos, size_t size) {
  // The lowest flag belongs to the earliest byte of the text only in little-endian order; other
  // hosts use the byte loop for the whole string.
  if constexpr (std::endian::native == std::endian::little) {
    while (pos + 8 <= size) {
      uint64_t w;
      // Copied because data + pos need not be aligned for a uint64_t.
      std::memcpy(&w, data + pos, 8);
      const uint64_t mask = careMask(w);
      // A flag is the top bit of its byte: a hit in byte 2 is bit 23, and 23 >> 3 gives 2 again.
      if (mask != 0) return pos + (static_cast<size_t>(std::countr_zero(mask)) >> 3);
      pos += 8;
    }
  }
  // Also takes the last bytes that do not fill a word, so this condition must stay equal to what
  // careMask() flags.
  for (; pos < size; ++pos) {
    const unsigned char c = static_cast<unsigned char>(data[pos]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return pos;
  }
  return size;
}

// Accepts a pos at or past the end, so callers need not tell a cut-off text from a wrong
// character. Bytes outside printable ASCII are shown in hex, which keeps half a UTF-8 sequence out
// of the message.
std::string describe(std::string_view text, size_t pos) {
  if (pos >= text.size()) return "unexpected end of input";
  const unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c >= 0x20 && c < 0x7F)
    return fmt::format("invalid character '{}' at offset {}", text[pos], pos);
  return fmt::format("invalid byte 0x{:02x} at offset {}", c, pos);
}

}  // namespace

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    case Kind::kNone:
      break;
  }
  return "end of input";
}

bool Scanner::fail(std::string_view message) {
  // An empty message is replaced because an empty error_ means success to ok().
  if (error_.empty()) error_ = message.empty() ? "invalid JSON" : std::string(message);
  return false;
}

bool Scanner::failAt(std::string_view what, size_t pos) {
  return fail(fmt::format("{} at offset {}", what, pos));
}

bool Scanner::failChar(size_t pos) { return fail(describe(text_, pos)); }

// peek() leaves pos_ at the value, so the offset is not that of the blanks before it. kNone stands
// for the end of the text as well as for a character that starts no value; failChar() works out
// which.
bool Scanner::failType(std::string_view what) {
  const Kind k = peek();
  if (!ok()) return false;
  if (k == Kind::kNone) return failChar(pos_);
  return fail(fmt::format("expected {}, found {} at offset {}", what, kindName(k), pos_));
}

// The private helpers below are used only in this file and are small enough to inline into
// the scanning loops.

[[gnu::always_inline]] inline void Scanner::skipSpace() {
  const size_t size = text_.size();
  size_t p = pos_;
  while (p < size) {
    const unsigned char c = static_cast<unsigned char>(text_[p]);
    // A byte above the blank cannot be white space, so one comparison settles it.
    if (c > ' ' || !isSpace(static_cast<char>(c))) break;
    ++p;
  }
  pos_ = p;
}

[[gnu::always_inline]] inline bool Scanner::expect(char c) {
  skipSpace();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return failChar(pos_);
}

// Looks at one character only: "tru" is still kBoolean, and the scan that follows reports the
// mistake. A character that starts no value gives kNone without setting an error.
Kind Scanner::peek() {
  if (!ok()) return Kind::kNone;
  skipSpace();
  if (pos_ >= text_.size()) return Kind::kNone;
  switch (text_[pos_]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBoolean;
    case 'n':
      return Kind::kNull;
    case '-':
      return Kind::kNumber;
    default:
      return isDigit(text_[pos_]) ? Kind::kNumber : Kind::kNone;
  }
}

[[gnu::always_inline]] inline bool Scanner::scanLiteral(std::string_view word) {
  // substr() clamps at the end of the text, so a cut-off word compares unequal. What follows the
  // word is not examined: "nullx" passes here and is refused at the x by the next step.
  if (text_.substr(pos_, word.size()) != word) {
    // Point at the first byte that differs.
    size_t i = 0;
    while (pos_ + i < text_.size() && i < word.size() && text_[pos_ + i] == word[i]) ++i;
    return failChar(pos_ + i);
  }
  pos_ += word.size();
  return true;
}

// When another kind comes next, only white space is consumed and the caller can go on to read the
// value. A misspelt word that starts with n returns false with the error set, so ok() separates
// the two cases.
bool Scanner::skipNull() {
  if (peek() != Kind::kNull) return false;
  return scanLiteral("null");
}

[[gnu::always_inline]] inline bool Scanner::scanString(std::string_view& raw, bool& escaped) {
  // pos_ is at the opening quote. Most strings hold neither escapes nor multi-byte
  // characters: the first byte that needs a look is then the closing quote.
  const char* data = text_.data();
  const size_t size = text_.size();
  const size_t start = pos_ + 1;
  const size_t end = nextCareByte(data, start, size);
  escaped = false;
  if (end < size && data[end] == '"') {
    raw = std::string_view(data + start, end - start);
    pos_ = end + 1;
    return true;
  }
  // The slow path goes on from the byte that stopped the search but keeps start, so raw still
  // covers the whole string.
  pos_ = end;
  return scanStringRest(start, raw, escaped);
}

// Deals with one special byte per round, then jumps to the next. Escapes are checked but not
// decoded, so raw keeps the exact bytes and escaped tells the caller whether decodeEscaped() is
// needed.
bool Scanner::scanStringRest(size_t start, std::string_view& raw, bool& escaped) {
  const char* data = text_.data();
  const size_t size = text_.size();
  while (true) {
    if (pos_ >= size) return fail("unexpected end of input in a string");
    const unsigned char c = static_cast<unsigned char>(data[pos_]);
    if (c == '"') {
      raw = std::string_view(data + start, pos_ - start);
      ++pos_;
      return true;
    }
    if (c == '\\') {
      escaped = true;
      if (pos_ + 1 >= size) return fail("unexpected end of input in a string");
      // The test below rules out a NUL byte first, because strchr() would match it with the end of
      // its own list.
      const char e = data[pos_ + 1];
      if (e == 'u') {
        if (hex4(text_, pos_ + 2) < 0) return failAt("invalid \\u escape", pos_);
        pos_ += 6;
      } else if (e != '\0' && std::strchr("\"\\/bfnrt", e) != nullptr) {
        pos_ += 2;
      } else {
        return failAt("invalid escape", pos_);
      }
    } else if (c < 0x20) {
      return failAt("control character in a string", pos_);
    } else {  // the first byte of a multi-byte sequence
      const size_t n = text::utf8SequenceLength(text_, pos_);
      if (n == 0) return failAt("invalid UTF-8 in a string", pos_);
      pos_ += n;
    }
    pos_ = nextCareByte(data, pos_, size);
  }
}

// raw must not view out, which is cleared before raw is read; the callers pass views into the
// text.
void Scanner::decodeEscaped(std::string_view raw, std::string& out) {
  // raw passed scanString, so every escape is well formed.
  out.clear();
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    const size_t bs = raw.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, bs - i));
    const char e = raw[bs + 1];
    i = bs + 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        uint32_t cp = static_cast<uint32_t>(hex4(raw, i));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate pairs with a following low one; alone it is U+FFFD.
          if (i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
            const int32_t lo = hex4(raw, i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
              i += 6;
            } else {
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        text::appendUtf8(out, cp);
        break;
      }
      default:
        out.push_back(e);
        break;  // \" \\ \/
    }
  }
}

// Checks the form without computing a value, and moves pos_ only on success. After a leading 0 no
// further digit is taken, so "01" yields 0 here and the 1 is refused by whatever has to come next.
[[gnu::always_inline]] inline bool Scanner::scanNumber(std::string_view& raw) {
  const char* data = text_.data();
  const size_t size = text_.size();
  const size_t start = pos_;
  size_t p = start;
  auto digitAt = [&](size_t i) { return i < size && isDigit(data[i]); };
  if (p < size && data[p] == '-') ++p;
  if (!digitAt(p)) return failChar(p);
  if (data[p] == '0') {
    ++p;
  } else {
    do ++p;
    while (digitAt(p));
  }
  if (p < size && data[p] == '.') {
    ++p;
    if (!digitAt(p)) return failChar(p);
    do ++p;
    while (digitAt(p));
  }
  if (p < size && (data[p] == 'e' || data[p] == 'E')) {
    ++p;
    if (p < size && (data[p] == '+' || data[p] == '-')) ++p;
    if (!digitAt(p)) return failChar(p);
    do ++p;
    while (digitAt(p));
  }
  raw = std::string_view(data + start, p - start);
  pos_ = p;
  return true;
}

bool Scanner::readString(std::string& out) {
  if (peek() != Kind::kString) return failType("a string");
  std::string_view raw;
  bool escaped = false;
  if (!scanString(raw, escaped)) return false;
  if (escaped) {
    decodeEscaped(raw, out);
  } else {
    out.assign(raw);
  }
  return true;
}

// After decoding, out views str_, which the next string decoded through this overload overwrites.
// Without escapes it views the text itself.
bool Scanner::readString(std::string_view& out) {
  if (peek() != Kind::kString) return failType("a string");
  bool escaped = false;
  if (!scanString(out, escaped)) return false;
  if (escaped) {
    decodeEscaped(out, str_);
    out = str_;
  }
  return true;
}

bool Scanner::readInt(int64_t& out, int64_t min, int64_t max) {
  if (peek() != Kind::kNumber) return failType("an integer");
  // Saved for the messages, since scanNumber() moves pos_ past the number.
  const size_t start = pos_;
  std::string_view raw;
  if (!scanNumber(raw)) return false;
  int64_t v = 0;
  // For 1e3 this stores 1 and stops at the e, so the pointer shows that the number is no plain
  // integer. On overflow it still passes all digits and reports through ec, which is why the
  // pointer is tested first.
  const auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (r.ptr != raw.data() + raw.size()) {  // a fraction or an exponent follows the digits
    return failAt(fmt::format("expected an integer, found {}", raw), start);
  }
  if (r.ec != std::errc() || v < min || v > max) {
    return failAt(fmt::format("{} is out of range [{}, {}]", raw, min, max), start);
  }
  // Stored last, so out keeps its old value when the read fails.
  out = v;
  return true;
}

[[gnu::always_inline]] inline bool Scanner::scanKey(std::string_view& key) {
  skipSpace();
  if (pos_ >= text_.size() || text_[pos_] != '"') return failChar(pos_);
  bool escaped = false;
  if (!scanString(key, escaped)) return false;
  if (escaped) {
    // key_ is separate from str_, so reading a string value does not overwrite the member's key.
    // Nested keys with escapes do, including those that skipValue() passes over.
    decodeEscaped(key, key_);
    key = key_;
  }
  return expect(':');
}

// One flag serves all levels because it is true only between an opening bracket and the next call.
// Clearing it on close matters for the parent: in {"a":{} "b":1} the missing comma would otherwise
// go unnoticed.
[[gnu::always_inline]] inline bool Scanner::closeOrSeparate(char close, bool& closed) {
  skipSpace();
  closed = false;
  if (pos_ < text_.size() && text_[pos_] == close) {
    ++pos_;
    closed = true;
    first_ = false;
    return true;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  // The bracket is not looked for again after a comma, so a trailing comma fails one step later:
  // scanKey() meets } or the read of the next element meets ].
  return expect(',');
}

bool Scanner::beginObject() {
  if (peek() != Kind::kObject) return failType("an object");
  ++pos_;
  first_ = true;
  return true;
}

bool Scanner::nextMember(std::string_view& key) {
  if (!ok()) return false;
  bool closed = false;
  // The normal end returns false with closed set and no error; a missing comma returns false with
  // the error set.
  if (!closeOrSeparate('}', closed) || closed) return false;
  return scanKey(key);
}

bool Scanner::beginArray() {
  if (peek() != Kind::kArray) return failType("an array");
  ++pos_;
  first_ = true;
  return true;
}

bool Scanner::nextElement() {
  if (!ok()) return false;
  bool closed = false;
  if (!closeOrSeparate(']', closed) || closed) return false;
  skipSpace();
  // Only the end of the text is reported here. Any other character is left to the call that reads
  // the element.
  if (pos_ >= text_.size()) return failChar(pos_);
  return true;
}

// Works without recursion: the array of open brackets costs one byte per level. Depth is counted
// from this value, not from the root of the document.
bool Scanner::skipValue(std::string_view* raw) {
  if (!ok()) return false;
  skipSpace();
  const size_t start = pos_;
  char open[kMaxDepth];  // the bracket of each open container
  int depth = 0;
  std::string_view token;
  bool escaped = false;
  while (true) {
    // A value starts here.
    skipSpace();
    if (pos_ >= text_.size()) return failChar(pos_);
    const char c = text_[pos_];
    bool closedEmpty = false;
    if (c == '{' || c == '[') {
      // Tested before the push because open has kMaxDepth slots: the 1000th bracket goes to index
      // 999, the 1001st is refused.
      if (depth == kMaxDepth) return failAt(fmt::format("nesting deeper than {}", kMaxDepth), pos_);
      open[depth++] = c;
      ++pos_;
      skipSpace();
      const char close = c == '{' ? '}' : ']';
      if (pos_ < text_.size() && text_[pos_] == close) {
        ++pos_;
        --depth;
        // An empty container is already a complete value, so control drops to the closing loop
        // instead of looking for a first element.
        closedEmpty = true;
      } else if (c == '{') {
        // With the key and its colon consumed, the next round starts at a value, just as it does
        // in an array.
        if (!scanKey(token)) return false;
        continue;
      } else {
        continue;
      }
    }
    if (!closedEmpty) {
      bool okScalar = false;
      switch (c) {
        case '"':
          okScalar = scanString(token, escaped);
          break;
        case 't':
          okScalar = scanLiteral("true");
          break;
        case 'f':
          okScalar = scanLiteral("false");
          break;
        case 'n':
          okScalar = scanLiteral("null");
          break;
        default:
          // Characters that start no value end up here too; scanNumber() refuses them with their
          // offset.
          okScalar = scanNumber(token);
          break;
      }
      if (!okScalar) return false;
    }
    // A value ended: close containers until one continues with ",".
    while (true) {
      if (depth == 0) {
        // start was taken after the leading blanks and pos_ is right behind the value, so raw has
        // no blanks at either end.
        if (raw != nullptr) *raw = text_.substr(start, pos_ - start);
        return true;
      }
      skipSpace();
      const char o = open[depth - 1];
      const char close = o == '{' ? '}' : ']';
      if (pos_ < text_.size() && text_[pos_] == close) {
        ++pos_;
        --depth;
        // The closed container was itself a value of its parent, so the parent is looked at next:
        // "]]" closes two levels before a comma is expected.
        continue;
      }
      if (!expect(',')) return false;
      if (o == '{' && !scanKey(token)) return false;
      break;
    }
  }
}

bool Scanner::finish() {
  if (!ok()) return false;
  skipSpace();
  // For "1 2" the message is: invalid character '2' at offset 2 after the value.
  if (pos_ != text_.size()) return fail(describe(text_, pos_) + " after the value");
  return true;
}

bool valid(std::string_view text) {
  Scanner sc(text);
  return sc.skipValue() && sc.finish();
}

}  // namespace qv::json
