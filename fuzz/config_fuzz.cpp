// Feeds arbitrary bytes to the configuration parser: it must return a record or a one-line
// error, never crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qv::Result<qv::config::Config> c = qv::config::parse(text, "/fuzz/agent.yaml");
  if (!c && c.error().message().find('\n') != std::string::npos) std::abort();
  if (c) {
    // What loaded passed validation, and its durations print and read back.
    const auto again = qv::parseDuration(qv::formatDuration(c->Interval));
    if (!again || *again != c->Interval) std::abort();
  }
  return 0;
}
