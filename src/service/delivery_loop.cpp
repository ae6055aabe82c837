#include "service/delivery_loop.h"

#include <algorithm>
#include <utility>

namespace qv::service {

using std::chrono::nanoseconds;

DeliveryLoop::DeliveryLoop(LoopSettings settings, LoopSteps steps, const LoopClock& clock,
                           Context ctx)
    : settings_(settings),
      steps_(std::move(steps)),
      clock_(clock),
      ctx_(std::move(ctx)),
      random_(settings.seed) {
  DescribedHost first = steps_.describe();
  pending_ = std::move(first.description);
  currentFingerprint_ = std::move(first.fingerprint);
  nextDescribe_ = clock_.now() + settings_.describe;
}

void DeliveryLoop::run(LoopSleeper& sleeper) {
  for (Wait wait = begin(); wait.kind != WaitKind::kDone;) {
    const bool went = wait.kind == WaitKind::kWake ? sleeper.waitWake(wait.length, wait.notBefore)
                                                   : sleeper.sleep(wait.length);
    wait = resume(!went);
  }
}

void DeliveryLoop::lastPush() {
  (void)steps_.push(Context().withTimeout(kLastPushDeadline), nullptr);
}

DeliveryLoop::Wait DeliveryLoop::begin() { return idle(); }

DeliveryLoop::Wait DeliveryLoop::resume(bool stopped) {
  // Whatever the loop waited for, the stop ends it (a pass cut short begins the next one,
  // whose first wait then ends the loop).
  if (stopped || phase_ == Phase::kDone) {
    phase_ = Phase::kDone;
    return {};
  }
  switch (phase_) {
    case Phase::kIdle:
      return afterWake();
    case Phase::kSpacing:
      return afterSpacing();
    case Phase::kBackoff:
      return attempt();
    case Phase::kDraining:
      return drainOrSettle(steps_.push(ctx_, nullptr));
    case Phase::kDone:
      break;
  }
  return {};
}

DeliveryLoop::Wait DeliveryLoop::idle() {
  phase_ = Phase::kIdle;
  nanoseconds notBefore{0};
  if (attempted_) {
    notBefore = std::max(nanoseconds::zero(), lastAttempt_ + settings_.period - clock_.now());
  }
  return {WaitKind::kWake, settings_.period, std::min(notBefore, settings_.period)};
}

DeliveryLoop::Wait DeliveryLoop::sleepIn(Phase phase, nanoseconds d) {
  phase_ = phase;
  return {WaitKind::kSleep, d};
}

// Pushes keep at least a push period apart, whatever woke the pass.
DeliveryLoop::Wait DeliveryLoop::afterWake() {
  if (attempted_) {
    const nanoseconds since = clock_.now() - lastAttempt_;
    if (since < settings_.period) return sleepIn(Phase::kSpacing, settings_.period - since);
  }
  return afterSpacing();
}

// After a failure, or a drain push answered with Retry-After, the extra wait comes first.
DeliveryLoop::Wait DeliveryLoop::afterSpacing() {
  if (backoffWait_ > nanoseconds::zero()) return sleepIn(Phase::kBackoff, backoffWait_);
  return attempt();
}

DeliveryLoop::Wait DeliveryLoop::attempt() {
  lastAttempt_ = clock_.now();
  attempted_ = true;
  if (!pending_ && lastAttempt_ > nextDescribe_) {
    nextDescribe_ = lastAttempt_ + settings_.describe;
    DescribedHost rebuilt = steps_.describe();
    if (rebuilt.fingerprint != sentFingerprint_) {
      steps_.described();
      pending_ = std::move(rebuilt.description);
      currentFingerprint_ = std::move(rebuilt.fingerprint);
    }
  }
  const PushResult pushed = steps_.push(ctx_, pending_ ? &*pending_ : nullptr);
  if (!pushed.accepted) {
    failed(pushed.retryAfter);
    return idle();
  }
  if (pending_) {
    sentFingerprint_ = currentFingerprint_;
    pending_.reset();
  }
  return drainOrSettle(pushed);
}

// After an accepted push, a queue of kDrainThreshold rows or more goes in batches
// kDrainPause apart; a push that is not accepted ends the drain. After a batch that was not
// full there is nothing to drain: the queue is not counted. Either way the backoff is over,
// but a drain push the server answered with Retry-After (a jittered loop honours it) makes
// the next push wait as asked, at most kMaxRetryAfter.
DeliveryLoop::Wait DeliveryLoop::drainOrSettle(const PushResult& pushed) {
  if (pushed.accepted && pushed.fullBatch && steps_.queued() >= kDrainThreshold) {
    return sleepIn(Phase::kDraining, kDrainPause);
  }
  backoff_ = nanoseconds::zero();
  backoffWait_ = nanoseconds::zero();
  if (!pushed.accepted && settings_.backoff == BackoffMode::kJittered) {
    backoffWait_ = std::min<std::chrono::seconds>(pushed.retryAfter, kMaxRetryAfter);
  }
  return idle();
}

void DeliveryLoop::failed(std::chrono::seconds retryAfter) {
  backoff_ = nextBackoff(backoff_);
  backoffWait_ = settings_.backoff == BackoffMode::kExact
                     ? backoff_
                     : jitteredWait(backoff_, retryAfter, random_());
}

}  // namespace qv::service
