// Feeds arbitrary bytes to the reading of the server's error reply (the body of an answer
// of status 300 or above): the text taken from it is either empty or valid UTF-8, and it
// never reads anything but a top-level "error" string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "transport/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string text = qv::transport::errorReplyText(body);
  if (!qv::text::validUtf8(text)) std::abort();
  if (!text.empty() && body.find("\"error\"") == std::string_view::npos &&
      body.find("\\u") == std::string_view::npos) {
    std::abort();  // a key spelt without escapes must be in the body
  }
  return 0;
}
