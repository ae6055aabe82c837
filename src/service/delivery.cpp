/*
 * Sends one batch of queued rows and works out the waits between pushes. Rows flow from the spool
 * through fitBatch, which cuts them to size, and pushBody, which joins them, to the client; they
 * leave the spool only once a reply has come. The timing helpers keep no state: the caller holds
 * the current backoff and passes it in.
 */
#include "service/delivery.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <utility>

#include "protocol/protocol.h"

namespace qv::service {

void fitBatch(std::vector<int64_t>& ids, std::vector<std::string>& payloads, size_t limit) {
  size_t total = 0;
  for (size_t i = 0; i < payloads.size(); ++i) {
    total += payloads[i].size();
    // The first row is exempt, so an oversized one cannot block the queue. With a limit of 7 and
    // sizes 3, 4 and 5 the totals run 3, 7, 12 and two rows stay. Both lists must run in parallel,
    // as they are cut at the same index.
    if (i > 0 && total > limit) {
      ids.resize(i);
      payloads.resize(i);
      return;
    }
  }
}

std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds backoff) {
  // Zero stands for no failure yet and is raised to 1 s; later 16 s doubles to 32 s and is cut to
  // 30 s.
  std::chrono::nanoseconds next = backoff * 2;
  if (next < kMinBackoff) next = kMinBackoff;
  if (next > kMaxBackoff) next = kMaxBackoff;
  return next;
}

std::chrono::nanoseconds jitteredWait(std::chrono::nanoseconds backoff,
                                      std::chrono::seconds retryAfter, uint64_t randomBits) {
  const std::chrono::nanoseconds half = backoff / 2;
  // For 1 s, half is 500 ms and the draw adds 0 to 500 ms. The + 1 below includes the upper end
  // and keeps the divisor above zero when the backoff is zero.
  const auto span = static_cast<uint64_t>((backoff - half).count());
  const std::chrono::nanoseconds drawn(half.count() +
                                       static_cast<int64_t>(randomBits % (span + 1)));
  // Compared in seconds: a huge Retry-After would overflow in nanoseconds.
  const std::chrono::seconds asked = std::min<std::chrono::seconds>(retryAfter, kMaxRetryAfter);
  return std::max<std::chrono::nanoseconds>(drawn, asked);
}

std::chrono::nanoseconds pushPeriod(std::chrono::nanoseconds push,
                                    std::chrono::nanoseconds interval) {
  std::chrono::nanoseconds period = push >= interval ? push : interval;
  return std::max<std::chrono::nanoseconds>(period, kMinPushPeriod);
}

std::string fingerprint(std::string_view encodedDescription) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, encodedDescription.size(),
                reinterpret_cast<const uint8_t*>(encodedDescription.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string pushBody(std::string_view version, std::chrono::nanoseconds interval,
                     const std::vector<std::string>& payloads,
                     const hostinfo::Description* description) {
  protocol::EncodedPush push;
  push.Version = version;
  // Whole seconds, rounded towards zero: 1500 ms is sent as 1.
  push.Interval = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  push.Samples.reserve(payloads.size());
  for (const std::string& payload : payloads) {
    // A row that no longer decodes is left out, but still acknowledged with the batch. It
    // goes as it is, so it is only checked, not decoded into a record.
    if (protocol::sampleDecodes(payload)) push.Samples.emplace_back(payload);
  }
  push.Info = description;
  return protocol::encode(push);
}

PushResult deliver(const Context& ctx, const Delivery& to, const hostinfo::Description* description,
                   const LoopClock& clock) {
  PushResult result;
  Logger& log = to.log;
  spool::Spool& spool = to.spool;
  std::vector<int64_t> ids;
  std::vector<std::string> payloads;
  if (Status st = spool.batch(kBatchRows, ids, payloads); !st) {
    log.error("spool read", {{"err", st.error()}});
    return result;
  }
  // Taken before fitBatch shortens ids; afterwards a batch cut by bytes would look like a nearly
  // empty queue and end the drain.
  result.fullBatch = ids.size() >= static_cast<size_t>(kBatchRows);
  fitBatch(ids, payloads);
  std::string body = pushBody(to.version, to.interval, payloads, description);
  // The body now holds the rows, so their memory is given up before the network wait; clear alone
  // would keep the list's capacity.
  payloads.clear();
  payloads.shrink_to_fit();

  transport::PushAnswer answer = to.client.push(ctx, to.credential, body);
  // Copied before the reply is checked, so a failed push still hands the server's wait to the
  // caller.
  result.retryAfter = answer.retryAfter;
  if (!answer.reply) {
    const Error& err = answer.reply.error();
    if (transport::isRefused(err)) {
      log.error("push refused", {{"err", err}});
    } else {
      log.warn("push failed, keeping the queue", {{"queued", spool.len()}, {"err", err}});
    }
    return result;
  }
  // The rows go and the time of the push is stored in one transaction; when that fails,
  // the time is stored on its own all the same.
  const std::string now = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count());
  if (Status acked = spool.ack(ids, now); !acked) {
    log.error("spool ack", {{"err", acked.error()}});
    (void)spool.set(spool::kKeyLastPush, now);
  }
  if (answer.reply->Dropped > 0) {
    log.warn("server dropped samples", {{"dropped", answer.reply->Dropped}});
  }
  result.accepted = true;
  return result;
}

}  // namespace qv::service
