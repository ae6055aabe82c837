// Timing helpers the benchmark programs share: the calling thread's CPU time and the median
// of a run's measurements.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qv::bench {

inline int64_t threadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

inline double median(std::vector<int64_t>& v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : static_cast<double>(v[v.size() / 2]);
}

}  // namespace qv::bench
