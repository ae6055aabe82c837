// LoopClock: where the delivery loop and its pushes read the time. The service reads the
// real clocks; tests and the fleet simulation give a virtual time.
#pragma once

#include <chrono>

#include "base/timefmt.h"

namespace qv::service {

using LoopTimePoint = std::chrono::steady_clock::time_point;

class LoopClock {
 public:
  virtual ~LoopClock() = default;
  // The steady time every span and wait of the loop is measured on.
  virtual LoopTimePoint now() const = 0;
  // The wall time, only for what is reported (the time of the last push).
  virtual timefmt::SysTime wall() const = 0;
};

}  // namespace qv::service
