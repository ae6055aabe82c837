// Fuzzes the Exim spool name parser: a name is a header file exactly when it has one of the
// two id shapes ("tttttt-pppppp-ff-H", "tttttt-ppppppppppp-ffff-H", base 62 digits), and its
// time is the first six digits read in base 62. Any other result, crash or sanitizer report
// is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "sources/mail_queue.h"

namespace {

int digit(char c) {
  static constexpr std::string_view kDigits =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const size_t at = kDigits.find(c);
  return at == std::string_view::npos || c == '\0' ? -1 : static_cast<int>(at);
}

// The shape, told apart without the parser's own helpers.
std::optional<int64_t> expected(std::string_view s) {
  for (const auto& [pid, frac] : {std::pair<size_t, size_t>{6, 2}, {11, 4}}) {
    if (s.size() != 6 + 1 + pid + 1 + frac + 2) continue;
    bool ok = true;
    int64_t t = 0;
    for (size_t i = 0; i < s.size() - 2 && ok; ++i) {
      const bool dash = i == 6 || i == 7 + pid;
      ok = dash ? s[i] == '-' : digit(s[i]) >= 0;
      if (ok && i < 6) t = t * 62 + digit(s[i]);
    }
    if (ok && s.substr(s.size() - 2) == "-H") return t;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::optional<int64_t> got = qv::sources::parseEximHeaderName(name);
  if (got != expected(name)) std::abort();
  if (got && (*got < 0 || *got > int64_t{56800235583})) std::abort();
  return 0;
}
