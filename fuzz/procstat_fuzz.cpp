// Fuzzes the /proc/<pid>/stat and statm parsers of the per-user walk against a plain
// restatement built from field lists: any difference, crash or sanitizer report (an
// overflowing sum, say) is a finding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "sources/users_internal.h"

namespace {

int64_t add(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

std::optional<qv::sources::ProcStat> reference(std::string_view text) {
  const size_t paren = text.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> f = qv::text::fields(text.substr(paren + 1));
  if (f.size() < 13) return std::nullopt;
  qv::sources::ProcStat s;
  s.jiffies = add(qv::text::intOr0(f[11]), qv::text::intOr0(f[12]));
  if (f.size() >= 15) s.kids = add(qv::text::intOr0(f[13]), qv::text::intOr0(f[14]));
  return s;
}

int64_t referenceStatm(std::string_view text) {
  return qv::text::intOr0(qv::text::field(qv::text::fields(text), 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (qv::sources::parseProcStat(text) != reference(text)) __builtin_trap();
  if (qv::sources::parseStatmResident(text) != referenceStatm(text)) __builtin_trap();
  return 0;
}
