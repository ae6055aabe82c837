/*
 * Reformats JSON by driving a Scanner and a Writer in step: containers are opened, walked and
 * closed on both sides by recursion, and scalars pass over as raw bytes. Output is produced while
 * the input is still being checked, so it is returned only after finish() has succeeded.
 */
#include "base/json_indent.h"

#include "base/json.h"
#include "base/json_scan.h"

namespace qv::json {

namespace {

// Copies the next value from the scanner to the writer; false on the scanner's error.
bool copyValue(Scanner& in, Writer& out, int depth) {
  const Kind kind = in.peek();
  if (kind == Kind::kObject || kind == Kind::kArray) {
    // skipValue() counts depth from its own start, so the recursion needs this limit of its own:
    // the 1001st nested bracket is refused.
    if (depth >= Scanner::kMaxDepth) return in.fail("nesting too deep");
  }
  switch (kind) {
    case Kind::kObject: {
      in.beginObject();
      out.beginObject();
      std::string_view key;
      while (in.nextMember(key)) {
        out.key(key);
        if (!copyValue(in, out, depth + 1)) return false;
      }
      out.endObject();
      // The loop ends with false both at the closing bracket and on an error; ok() tells them
      // apart.
      return in.ok();
    }
    case Kind::kArray: {
      in.beginArray();
      out.beginArray();
      while (in.nextElement()) {
        if (!copyValue(in, out, depth + 1)) return false;
      }
      out.endArray();
      return in.ok();
    }
    default: {
      std::string_view raw;
      if (!in.skipValue(&raw)) return false;
      out.raw(raw);
      return true;
    }
  }
}

}  // namespace

Result<std::string> indented(std::string_view encoded, int indent) {
  std::string out;
  Writer writer(out, indent);
  Scanner in(encoded);
  if (!copyValue(in, writer, 0) || !in.finish()) return Error("JSON: " + in.error());
  return out;
}

}  // namespace qv::json
