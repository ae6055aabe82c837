// Feeds arbitrary bytes to the /proc/mdstat parser and checks that what it builds always
// encodes to valid JSON and keeps its counts consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json.h"
#include "metrics/raid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<qv::metrics::Array> arrays = qv::metrics::parseMdstat(text);
  for (const qv::metrics::Array& a : arrays) {
    if (a.Devices < 0 || a.Active < 0 || a.Failed < 0) std::abort();
    if (a.Missing != (a.Devices > a.Active ? a.Devices - a.Active : 0)) std::abort();
    if (a.State == "active" && (a.Missing > 0 || a.Failed > 0)) std::abort();
  }
  std::string out;
  qv::json::Writer w(out);
  qv::metrics::writeArrays(w, arrays);
  const nlohmann::json parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_array() || parsed.size() != arrays.size()) std::abort();
  return 0;
}
