// "At most once per period": the one rule for every pass, check and refresh that must not
// run more often than a period allows. It counts on the steady clock, so a wall clock set
// back or forward neither holds a pass back nor brings one forward.
#pragma once

#include <chrono>
#include <optional>

namespace qv {

using SteadyTime = std::chrono::steady_clock::time_point;

class Due {
 public:
  explicit Due(std::chrono::nanoseconds every) : every_(every) {}

  // Whether a pass is due at now: none was made yet, or the last one is at least a period
  // old.
  bool due(SteadyTime now) const { return !last_ || now - *last_ >= every_; }
  // Records a pass made at now.
  void mark(SteadyTime now) { last_ = now; }
  // due(now), and when it is, mark(now).
  bool take(SteadyTime now) {
    if (!due(now)) return false;
    mark(now);
    return true;
  }
  // Makes the next pass due at once (a change that must be seen without waiting).
  void reset() { last_.reset(); }

  std::chrono::nanoseconds every() const { return every_; }
  // The last pass, unset before the first.
  std::optional<SteadyTime> last() const { return last_; }

 private:
  std::chrono::nanoseconds every_;
  std::optional<SteadyTime> last_;
};

}  // namespace qv
