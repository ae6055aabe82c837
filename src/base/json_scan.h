// Scanner: a small strict JSON reader that walks a document in place, for the records we
// decode on hot paths (queued samples, push bodies) and for the server's replies.
//
// It validates as it goes (RFC 8259 grammar, UTF-8 inside strings, no trailing garbage when
// finish() is called), reads integers exactly with range checks, and hands back the raw
// bytes of any value it skips, so an embedded value can be passed on unchanged.
//
// Every call returns false once an error was met; the first error stays in error().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::json {

// What a value is, judged by its first character.
enum class Kind { kNone, kNull, kBoolean, kNumber, kString, kArray, kObject };

// "null", "boolean", "number", "string", "array", "object" ("end of input" for kNone).
std::string_view kindName(Kind k);

class Scanner {
 public:
  // Containers nested deeper than this are refused (keeps skipping bounded).
  static constexpr int kMaxDepth = 1000;

  // The scanner reads text in place: it must outlive the scanner and every view handed out.
  explicit Scanner(std::string_view text) : text_(text) {}

  // The kind of the next value (white space skipped); kNone at the end of the text or after
  // an error.
  Kind peek();

  // Consumes "null" when it comes next and returns true; false otherwise (no error).
  bool skipNull();

  // Object members: beginObject() consumes "{"; then each nextMember(key) call reads the
  // next key and its ":" and returns true, or consumes "}" and returns false. The key view
  // stays valid until the next call. Check ok() after the loop.
  bool beginObject();
  bool nextMember(std::string_view& key);

  // Array elements: beginArray() consumes "["; each nextElement() returns true when a value
  // follows, or consumes "]" and returns false.
  bool beginArray();
  bool nextElement();

  // Reads a string value into out (escapes decoded; a lone surrogate escape becomes U+FFFD).
  bool readString(std::string& out);
  // The same, without a copy when the string holds no escape: the view stays valid until
  // the next call.
  bool readString(std::string_view& out);
  // Reads an integer literal (no fraction, no exponent) within [min, max]. The error names
  // what was found instead: another kind, a fraction, or a value out of range.
  bool readInt(int64_t& out, int64_t min, int64_t max);
  // Validates and skips one value of any kind; raw (when given) receives its exact bytes.
  bool skipValue(std::string_view* raw = nullptr);

  // Succeeds when only white space remains.
  bool finish();

  bool ok() const { return error_.empty(); }
  // "" while no error was met; otherwise a message with the byte offset.
  const std::string& error() const { return error_; }
  size_t offset() const { return pos_; }

  // Sets the error (the first one wins) and returns false, for callers that reject a value.
  [[gnu::cold]] bool fail(std::string_view message);
  // A type error for the value that comes next: "expected <what>, found <kind>".
  [[gnu::cold]] bool failType(std::string_view what);

 private:
  // "<what> at offset <pos>".
  [[gnu::cold, gnu::noinline]] bool failAt(std::string_view what, size_t pos);
  // Unexpected end of input, or an invalid character, at pos.
  [[gnu::cold, gnu::noinline]] bool failChar(size_t pos);
  void skipSpace();
  bool expect(char c);
  bool scanString(std::string_view& raw, bool& escaped);
  // The rest of a string from pos_, which is at a byte that needs a closer look.
  bool scanStringRest(size_t start, std::string_view& raw, bool& escaped);
  static void decodeEscaped(std::string_view raw, std::string& out);
  bool scanNumber(std::string_view& raw);
  bool scanLiteral(std::string_view word);
  bool scanKey(std::string_view& key);
  // Ends the container being iterated when its closing bracket comes next (true), else
  // consumes the "," that must come between members unless this is the first one.
  bool closeOrSeparate(char close, bool& closed);

  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
  std::string key_;  // decoded key when it held escapes
  std::string str_;  // decoded string value for readString(std::string_view&)
  // True right after beginObject/beginArray, until the first member or element is read;
  // closing a container sets it false again, as the container was a value of its parent.
  bool first_ = false;
};

// True when text is exactly one JSON value (white space around it allowed).
bool valid(std::string_view text);

}  // namespace qv::json
