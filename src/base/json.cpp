/*
 * Streams JSON text straight into the caller's string, with no tree in between. Value calls, begin
 * calls and key() go through separate() first, which writes the comma and line break that the
 * innermost open container calls for; begin calls then push that container's state and close()
 * pops it. The order of calls is not checked, so callers must pair begins with ends and follow
 * each key with one value. The append functions do the escaping and number formatting and also
 * work without a Writer.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace qv::json {

// A value right after its key belongs to the same member, so it only clears the flag: the comma,
// if one was due, went in before the key. At the top level hasValue_ is empty and nothing is
// written.
void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasValue_.empty()) {
    if (hasValue_.back()) out_.push_back(',');
    hasValue_.back() = true;
    if (indent_ > 0) newline(hasValue_.size());
  }
}

void Writer::newline(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

Writer& Writer::close(char bracket) {
  // Read before the pop, since the flag belongs to the container being closed. After the pop the
  // size is the parent's depth, which is where the bracket has to line up.
  const bool filled = !hasValue_.empty() && hasValue_.back();
  if (!hasValue_.empty()) hasValue_.pop_back();
  if (indent_ > 0 && filled) newline(hasValue_.size());
  out_.push_back(bracket);
  return *this;
}

Writer& Writer::beginObject() {
  separate();
  out_.push_back('{');
  hasValue_.push_back(false);
  return *this;
}

Writer& Writer::endObject() { return close('}'); }

Writer& Writer::beginArray() {
  separate();
  out_.push_back('[');
  hasValue_.push_back(false);
  return *this;
}

Writer& Writer::endArray() { return close(']'); }

Writer& Writer::key(std::string_view k) {
  separate();
  appendString(out_, k);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  appendString(out_, s);
  return *this;
}

Writer& Writer::integer(int64_t v) {
  separate();
  // The longest int64_t text is 20 characters with its sign, so 24 bytes hold it and the result
  // needs no error check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::unsignedInteger(uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::number(double v) {
  separate();
  appendDouble(out_, v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  separate();
  out_.append(v ? "true" : "false");
  return *this;
}

Writer& Writer::null() {
  separate();
  out_.append("null");
  return *this;
}

Writer& Writer::raw(std::string_view encoded) {
  separate();
  out_.append(encoded);
  return *this;
}

void appendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[32];
  // Plain notation for the magnitudes a record carries, the exponent form beyond them.
  const double a = std::fabs(v);
  // Zero is below 1e-6 too, so it is excluded to keep the plain form, while 1e-7 and 1e21 take the
  // exponent form.
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                 : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendString(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      // Copy a run of plain ASCII at once.
      size_t j = i + 1;
      while (j < s.size()) {
        const unsigned char d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d == '"' || d == '\\' || d >= 0x80) break;
        ++j;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    size_t len = text::utf8SequenceLength(s, i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");  // U+FFFD for a byte that is not valid UTF-8
      // Only this one byte is passed over, so a good sequence right behind it is still kept.
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  out.push_back('"');
}

}  // namespace qv::json

namespace qv::json {

void writeRawObject(Writer& w, const RawObject& object) {
  w.beginObject();
  // raw() does not check v, so each value must be one complete JSON text; an empty one would leave
  // nothing after the colon.
  for (const auto& [k, v] : object) w.key(k).raw(v);
  w.endObject();
}

std::string encodeRawObject(const RawObject& object) {
  std::string out;
  Writer w(out);
  writeRawObject(w, object);
  return out;
}

}  // namespace qv::json
