// Feeds arbitrary bytes to the decoding of the name server's statistics document and checks
// that a record, when there is one, holds only what a document can give and encodes to
// valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json.h"
#include "sources/bind.h"

namespace {

// Whether the text is one JSON document. nlohmann refuses a number beyond a double's range
// ("number overflow", exception 406), which the grammar allows and a skipped member may hold.
bool isJson(std::string_view text) {
  try {
    (void)nlohmann::json::parse(text);
    return true;
  } catch (const nlohmann::json::out_of_range& e) {
    return e.id == 406;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<qv::sources::BindDoc> doc = qv::sources::decodeBindDoc(text);
  if (!doc) return 0;
  // Whatever decodes is valid JSON.
  if (!isJson(text)) std::abort();
  const std::optional<qv::sources::BindStats> b = qv::sources::fromBindDoc(*doc);
  if (b.has_value() != (doc->Opcodes || doc->Rcodes || doc->NSStats)) std::abort();
  if (!b) return 0;
  for (int64_t v :
       {b->NoError,   b->NXDomain, b->Refused, b->ServFail, b->FormErr,    b->Queries, b->Updates,
        b->Notifies,  b->ReqV4,    b->ReqV6,   b->ReqTCP,   b->AuthRej,    b->RecRej,  b->NotifyIn,
        b->NotifyRej, b->SOAOut,   b->AXFRReq, b->IXFRReq,  b->XfrSuccess, b->XfrFail, b->Zones}) {
    if (v < 0) std::abort();
  }
  if (b->Version != doc->Version) std::abort();
  std::string out;
  qv::json::Writer w(out);
  qv::sources::writeBindStats(w, *b);
  const nlohmann::json parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) std::abort();
  return 0;
}
