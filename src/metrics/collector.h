// Collector: turns the kernel's cumulative counters into one Sample per tick.
#pragma once

#include <chrono>

#include "base/hostfs.h"
#include "protocol/sample.h"

namespace qv::metrics {

class Collector {
 public:
  // Starts the kernel log watcher, then primes the counters at the current time.
  explicit Collector(HostFs host = HostFs());

  // One sample for the tick at wall-clock time now. Never fails.
  protocol::Sample sample(timefmt::SysTime now);

  // (Private state and the rest of the interface: see collector.h in its own change.)
};

}  // namespace qv::metrics
