// DeliveryLoop: the delivery loop's state and its passes (wait for the push period or a wake,
// keep the spacing, back off after a failure, push, drain, rebuild the description), given
// its clock, its push and describe steps and, to run, its waits. The service runs it on the
// real clock; tests and the fleet simulation run it in a virtual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "hostinfo/info.h"
#include "service/delivery.h"
#include "service/describe.h"
#include "service/loop_clock.h"
#include "service/wake.h"

namespace qv::service {

// The loop's two waits; the stop cuts both short.
class LoopSleeper {
 public:
  virtual ~LoopSleeper() = default;
  // Waits for d; false as soon as the stop comes (at once when it came before).
  virtual bool sleep(std::chrono::nanoseconds d) = 0;
  // Waits until a wake signal is waiting (and takes it) or d has passed; false as soon as
  // the stop comes. A signal that comes within notBefore (at most d) may be taken then, or
  // only once notBefore has passed: the loop keeps its spacing either way, but a sleeper
  // that holds the signal spares it a second wait.
  virtual bool waitWake(std::chrono::nanoseconds d, std::chrono::nanoseconds notBefore) = 0;
};

// The service's time: the steady clock, sleeps under the stop context, the sampler's Wake.
class RealLoopTime final : public LoopClock, public LoopSleeper {
 public:
  RealLoopTime(const Context& stopCtx, Wake& wake) : ctx_(stopCtx), wake_(wake) {}
  LoopTimePoint now() const override { return std::chrono::steady_clock::now(); }
  timefmt::SysTime wall() const override { return std::chrono::system_clock::now(); }
  bool sleep(std::chrono::nanoseconds d) override { return ctx_.sleep(d); }
  bool waitWake(std::chrono::nanoseconds d, std::chrono::nanoseconds notBefore) override {
    wake_.waitFor(d, notBefore, ctx_.stopToken());
    return !ctx_.stopped();
  }

 private:
  const Context& ctx_;
  Wake& wake_;
};

// The steps the loop drives.
struct LoopSteps {
  // One push of the oldest queued rows under the context, with the description when given.
  std::function<PushResult(const Context&, const hostinfo::Description*)> push;
  // How many rows wait in the queue.
  std::function<int64_t()> queued;
  // A fresh description of the host, with its fingerprint.
  std::function<DescribedHost()> describe;
  // Told when a rebuilt description differs from the one last accepted.
  std::function<void()> described = [] {};
};

// How the extra wait after a failure is chosen.
enum class BackoffMode {
  // The doubled backoff b (1, 2, 4, 8, 16, 30, 30 ... s) itself.
  kExact,
  // Drawn uniformly between b/2 and b, so that hosts that failed together spread out; a
  // longer Retry-After of the server (at most kMaxRetryAfter) is waited instead.
  kJittered,
};

struct LoopSettings {
  std::chrono::nanoseconds period{std::chrono::seconds(1)};     // the push period
  std::chrono::nanoseconds describe{std::chrono::minutes(10)};  // rebuild of the description
  BackoffMode backoff = BackoffMode::kJittered;
  uint64_t seed = 0;  // of the draw of the jittered waits
};

class DeliveryLoop {
 public:
  // The next wait the loop asks for: a pass's first wait (push period, wake or stop), a
  // sleep, or none (the loop has ended). A pass's first wait also says how long it is until
  // the next push may go (notBefore): a wake sooner would only be followed by a sleep for
  // the rest, so a driver may hold the wake until then instead.
  enum class WaitKind { kWake, kSleep, kDone };
  struct Wait {
    WaitKind kind = WaitKind::kDone;
    std::chrono::nanoseconds length{0};
    std::chrono::nanoseconds notBefore{0};
  };

  // Builds the first description (it is pending) and sets the next rebuild a describe
  // period from now. ctx is the stop context every push of the loop runs under.
  DeliveryLoop(LoopSettings settings, LoopSteps steps, const LoopClock& clock, Context ctx);

  // Runs passes until the stop, waiting with the sleeper.
  void run(LoopSleeper& sleeper);
  // The last push at stop, without a description, under a fresh deadline that the stop does
  // not cut short.
  void lastPush();

  // The loop as steps, for a driver that keeps many loops in one time: begin() gives the
  // first wait, resume() the next one once the wait asked for ended; stopped when the stop
  // cut it short (the loop then ends). run() is exactly this driven by a sleeper.
  Wait begin();
  Wait resume(bool stopped);

  // The doubled backoff b after the failures so far, 0 after a success.
  std::chrono::nanoseconds backoff() const { return backoff_; }

 private:
  enum class Phase { kIdle, kSpacing, kBackoff, kDraining, kDone };

  Wait afterWake();
  Wait afterSpacing();
  Wait attempt();
  Wait drainOrSettle(const PushResult& pushed);
  Wait idle();
  Wait sleepIn(Phase phase, std::chrono::nanoseconds d);
  void failed(std::chrono::seconds retryAfter);

  // SplitMix64: enough for spreading waits, and 8 bytes where a fleet keeps many loops.
  class Random {
   public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t operator()() {
      uint64_t z = (state_ += 0x9e3779b97f4a7c15);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
      z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
      return z ^ (z >> 31);
    }

   private:
    uint64_t state_;
  };

  LoopSettings settings_;
  LoopSteps steps_;
  const LoopClock& clock_;
  Context ctx_;
  Random random_;

  Phase phase_ = Phase::kIdle;
  std::optional<hostinfo::Description> pending_;
  std::string currentFingerprint_;
  std::string sentFingerprint_;
  LoopTimePoint lastAttempt_{};
  bool attempted_ = false;
  LoopTimePoint nextDescribe_{};
  std::chrono::nanoseconds backoff_{0};      // the doubled backoff b
  std::chrono::nanoseconds backoffWait_{0};  // the wait chosen for it
};

}  // namespace qv::service
