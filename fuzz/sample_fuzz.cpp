// Queued sample payloads and push bodies from arbitrary bytes: decoding must never crash,
// and whatever decodes must encode to valid JSON that decodes again to the same record.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_scan.h"
#include "protocol/protocol.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Input that fails to decode is no finding. Accepted text must itself be valid JSON, so the
// decoder may not take more than the scanner does.
void fuzzSample(std::string_view data) {
  auto s = qv::protocol::decodeSample(data);
  if (!s) return;
  check(qv::json::valid(data));
  const std::string encoded = qv::protocol::encodeSample(*s);
  // maxEncodedSize() has to be a true upper bound for this record, so it is held against the real
  // length.
  check(encoded.size() <= qv::protocol::maxEncodedSize(*s));
  check(qv::json::valid(encoded));
  auto again = qv::protocol::decodeSample(encoded);
  check(again.has_value());
  check(*again == *s);
  // Equal records must also give the same bytes; comparing records alone would miss an encoder
  // whose output varies.
  check(qv::protocol::encodeSample(*again) == encoded);
}

// Round trip of a push body, which decode() fills in place; the records are compared over four
// fields, the two encodings not at all.
void fuzzPush(std::string_view data) {
  qv::protocol::Push p;
  if (!qv::protocol::decode(data, p)) return;
  check(qv::json::valid(data));
  const std::string encoded = qv::protocol::encode(p);
  check(qv::json::valid(encoded));
  qv::protocol::Push again;
  check(bool(qv::protocol::decode(encoded, again)));
  check(again.Samples == p.Samples && again.Info == p.Info && again.Version == p.Version &&
        again.Interval == p.Interval);
}

// Tries the same bytes as both reply types; failing to decode as the first does not skip the
// second.
void fuzzReplies(std::string_view data) {
  qv::protocol::PushResponse push;
  if (qv::protocol::decode(data, push)) {
    qv::protocol::PushResponse again;
    check(bool(qv::protocol::decode(qv::protocol::encode(push), again)));
    check(again.Stored == push.Stored && again.Dropped == push.Dropped &&
          again.Error == push.Error);
  }
  qv::protocol::EnrolResponse enrol;
  if (qv::protocol::decode(data, enrol)) {
    qv::protocol::EnrolResponse again;
    check(bool(qv::protocol::decode(qv::protocol::encode(enrol), again)));
    check(again.Credential == enrol.Credential && again.Host == enrol.Host &&
          again.Error == enrol.Error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzSample(text);
  fuzzPush(text);
  fuzzReplies(text);
  return 0;
}
