// Delivery of the queue to the server: one push of a batch, and the delivery loop's
// arithmetic (batch cutting, the failure backoff, the push period, the description
// fingerprint).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "hostinfo/info.h"
#include "service/loop_clock.h"
#include "spool/spool.h"
#include "transport/transport.h"

namespace qv::service {

inline constexpr int kBatchRows = 1000;  // rows asked for per batch
inline constexpr size_t kBatchBytes =
    4 * 1024 * 1024;                              // payload bytes per batch, but at least one row
inline constexpr int64_t kDrainThreshold = 1000;  // queue length that triggers draining
inline constexpr std::chrono::milliseconds kDrainPause{200};
inline constexpr std::chrono::seconds kMinBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{30};
inline constexpr std::chrono::seconds kMinPushPeriod{1};
inline constexpr std::chrono::seconds kLastPushDeadline{10};
inline constexpr std::chrono::minutes kMaxRetryAfter{10};  // the longest Retry-After waited

// Cuts both lists before the first row after the first whose payload would take the total
// past kBatchBytes (a single oversized row is kept alone).
void fitBatch(std::vector<int64_t>& ids, std::vector<std::string>& payloads,
              size_t limit = kBatchBytes);

// The extra wait after one more failed attempt: doubled, at least 1 s, at most 30 s.
std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds backoff);

// The wait actually taken for the backoff b: drawn uniformly between b/2 and b from
// randomBits (so it is never longer than b), unless the server's Retry-After asked for
// longer, which is then waited, up to kMaxRetryAfter.
std::chrono::nanoseconds jitteredWait(std::chrono::nanoseconds backoff,
                                      std::chrono::seconds retryAfter, uint64_t randomBits);

// The push period: the configured push when it is at least the interval, else the interval;
// then at least 1 s.
std::chrono::nanoseconds pushPeriod(std::chrono::nanoseconds push,
                                    std::chrono::nanoseconds interval);

// First 8 bytes of the SHA-256 of the encoded description, as 16 lowercase hex digits.
std::string fingerprint(std::string_view encodedDescription);

// Where and how the queue goes: everything one push needs beside the context.
struct Delivery {
  Logger& log;
  transport::Client& client;
  spool::Spool& spool;
  std::string credential;
  std::chrono::nanoseconds interval;  // the sampling interval, sent with every push
  std::string version;                // the agent's version, sent with every push
};

// What one push came to.
struct PushResult {
  bool accepted = false;
  // The queue yielded a whole batch of kBatchRows rows (when it did not, fewer are left and
  // there is nothing to drain).
  bool fullBatch = false;
  // How long the server asked the agent to wait (Retry-After of a 429 or 503), 0 when it
  // did not.
  std::chrono::seconds retryAfter{0};
};

// The body of a push of the queued payloads, joined as they are (a payload is a sample's
// wire form). A payload that does not decode as a sample is left out.
std::string pushBody(std::string_view version, std::chrono::nanoseconds interval,
                     const std::vector<std::string>& payloads,
                     const hostinfo::Description* description);

// One push of the oldest queued rows (at most 1000 rows and 4 MiB), with the description
// when one is given; the accepted rows are removed (and the rows left out with them), and
// the clock's wall time is stored as the time of the last push.
PushResult deliver(const Context& ctx, const Delivery& to, const hostinfo::Description* description,
                   const LoopClock& clock);

}  // namespace qv::service
