/*
 * Derives child contexts by copying the parent, which stays unchanged, and turns a stop or a
 * passed deadline into an error or a shortened wait.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>

namespace qv {

Context Context::withDeadline(Clock::time_point deadline) const {
  Context c = *this;
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::withStop(std::stop_token token) const {
  Context c = *this;
  c.stop_ = std::move(token);
  return c;
}

std::optional<Error> Context::err() const {
  // Stop is tested first, so a context both stopped and expired reports kCanceled.
  if (stopped()) return Error("context canceled", ErrorCode::kCanceled);
  if (expired()) return Error("context deadline exceeded", ErrorCode::kDeadline);
  return std::nullopt;
}

bool Context::sleep(Clock::duration d) const {
  Clock::time_point until = Clock::now() + d;
  // With 30ms left and a d of 10s, the wait lasts 30ms and the result is false.
  const bool cut = deadline_ && *deadline_ < until;
  if (cut) until = *deadline_;
  // Nothing notifies cv and the predicate stays false, so only the stop token or the time ends the
  // wait.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Returns true only when the stop was requested; a timeout returns false.
  const bool stoppedEarly = cv.wait_until(lock, stop_, until, [] { return false; });
  if (stoppedEarly || stop_.stop_requested()) return false;
  return !cut;
}

}  // namespace qv
