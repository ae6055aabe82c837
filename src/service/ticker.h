// Ticker: the schedule of the sampling task. Ticks fall due every interval, the first one
// interval after the start. While a tick is being handled at most one further tick waits;
// every other tick that falls due meanwhile is dropped, not made up.
#pragma once

#include <chrono>

namespace qv::service {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  Ticker(Clock::time_point start, Clock::duration interval)
      : interval_(interval), due_(start + interval) {}

  // When the next tick falls (or fell) due.
  Clock::time_point due() const { return due_; }

  // The tick that was due has been handled, finishing at the given time: moves to the
  // next tick. A tick that fell due while handling waits (it is due at once); the ones
  // after it up to the finish are dropped.
  void handled(Clock::time_point finished) {
    Clock::time_point next = due_ + interval_;
    if (next <= droppedUntil_) {
      const auto skipped = (droppedUntil_ - next) / interval_ + 1;
      next += skipped * interval_;
    }
    if (next <= finished) droppedUntil_ = finished;
    due_ = next;
  }

 private:
  Clock::duration interval_;
  Clock::time_point due_;
  Clock::time_point droppedUntil_ = Clock::time_point::min();
};

}  // namespace qv::service
