// JsonWriter: the one streaming JSON writer of every record the agent sends or stores.
// Records write their fields in declaration order and decide themselves what to omit;
// maps are written with their keys in byte order (see writeSortedKeys); an already encoded
// value is embedded with raw(). Strings are escaped as JSON requires, invalid UTF-8 bytes
// become U+FFFD. Doubles are written as the shortest text that reads back to the same
// double (8.5, 12.6, 100 — never 100.0). The same writer prints for people: given an
// indent, it puts every member and element on a line of its own, indented by that many
// blanks per level, with ": " after each key; empty containers stay "{}" and "[]".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::json {

class Writer {
 public:
  // indent 0 writes the compact form; a positive indent the printed form.
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();

  // The key of the next member; the value follows with one of the value calls.
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  Writer& integer(int64_t v);
  Writer& unsignedInteger(uint64_t v);
  Writer& number(double v);  // NaN and infinities are written as null
  Writer& boolean(bool v);
  Writer& null();
  // An already encoded JSON value, copied byte for byte.
  Writer& raw(std::string_view encoded);

  // Members that records leave out when they hold nothing: key and v unless v is 0, key
  // and s unless s is empty.
  Writer& nonZero(std::string_view k, int64_t v) { return v != 0 ? key(k).integer(v) : *this; }
  Writer& nonEmpty(std::string_view k, std::string_view s) {
    return s.empty() ? *this : key(k).string(s);
  }

  std::string& out() { return out_; }

 private:
  void separate();
  void newline(size_t depth);
  Writer& close(char bracket);

  std::string& out_;
  int indent_ = 0;
  // One entry per open container: whether a value was already written in it.
  std::vector<bool> hasValue_;
  bool afterKey_ = false;
};

// Appends s as a JSON string literal (quotes included).
void appendString(std::string& out, std::string_view s);

// Appends the shortest round-trip text of v.
void appendDouble(std::string& out, double v);

}  // namespace qv::json

#include <map>

namespace qv::json {

// A JSON object whose members are already encoded values, keyed by name. std::map keeps
// the keys in byte order, so two equal objects encode to equal bytes.
using RawObject = std::map<std::string, std::string>;

// Writes the object with its keys in byte order and its values embedded as they are.
void writeRawObject(Writer& w, const RawObject& object);
std::string encodeRawObject(const RawObject& object);

}  // namespace qv::json
