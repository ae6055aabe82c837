// The sample command: what the service would queue, printed instead. Its parts take the
// host root, the clocks, the wait between the samples and the output streams as
// parameters, so tests run it on fixtures without waiting.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "base/hostfs.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "sources/bind.h"

namespace qv::cmd {

struct SampleSetup {
  HostFs host = HostFs();  // where every source reads ("" is the real root)
  // The time of a sample: the wall clock for the record, the steady clock for its rates.
  std::function<timefmt::SysTime()> wallNow = [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
  std::function<std::chrono::steady_clock::time_point()> steadyNow = [] {
    return std::chrono::steady_clock::now();
  };
  // Lets the given time pass between the two samples.
  std::function<void(std::chrono::nanoseconds)> wait = [](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
  };
  std::string bindUrl = std::string(sources::kBindURL);  // the DNS statistics channel
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Builds the sources as the service does and prints, as indented JSON, the second of two
// samples taken sources::kSecondSampleAfter apart (saying on err what it waits for), or
// with info the host description. The stored disks are read from the state database
// without writing it; nothing is queued or sent. 0 when printed, 1 when the output cannot
// be written.
int reportSample(const config::Config& cfg, const std::string& statePath, bool info,
                 const SampleSetup& setup);

}  // namespace qv::cmd
