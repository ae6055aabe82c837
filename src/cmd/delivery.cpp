#include "cmd/delivery.h"

#include <openssl/evp.h>

#include <algorithm>

namespace qv::cmd {

void fitBatch(std::vector<int64_t>& ids, std::vector<std::string>& payloads, size_t limit) {
  size_t total = 0;
  for (size_t i = 0; i < payloads.size(); ++i) {
    total += payloads[i].size();
    if (i > 0 && total > limit) {
      ids.resize(i);
      payloads.resize(i);
      return;
    }
  }
}

std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds backoff) {
  std::chrono::nanoseconds next = backoff * 2;
  if (next < kMinBackoff) next = kMinBackoff;
  if (next > kMaxBackoff) next = kMaxBackoff;
  return next;
}

std::chrono::nanoseconds pushPeriod(std::chrono::nanoseconds push,
                                    std::chrono::nanoseconds interval) {
  std::chrono::nanoseconds period = push >= interval ? push : interval;
  return std::max<std::chrono::nanoseconds>(period, kMinPushPeriod);
}

std::string fingerprint(std::string_view encodedDescription) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(encodedDescription.data(), encodedDescription.size(), digest, &len, EVP_sha256(),
             nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace qv::cmd
