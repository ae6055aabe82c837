// Collector: turns the kernel's cumulative counters into one Sample per tick, keeping the
// counters of the previous sample so that rates and shares cover exactly the time between
// two samples.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/held_file.h"
#include "base/hostfs.h"
#include "base/timefmt.h"
#include "metrics/clocks.h"
#include "metrics/health.h"
#include "metrics/mounts.h"
#include "metrics/raid.h"
#include "metrics/readers.h"
#include "protocol/sample.h"
#include "sources/bind.h"
#include "sources/certs.h"
#include "sources/disk_temps.h"
#include "sources/firewall.h"
#include "sources/kmsg.h"
#include "sources/mail_queue.h"
#include "sources/mount_watch.h"
#include "sources/services.h"
#include "sources/site_logs.h"
#include "sources/users.h"

namespace qv::sources {

using metrics::Counters;
using metrics::CpuClocks;
using metrics::CpuTimes;

// What a sample reads beyond the host's pseudo-files: the long-lived sources, which the
// service owns (SourceSet builds them) and hands to its collector; one left out reads as
// absent. Each field is named after its class; the comment gives the keys it fills.
struct CollectorInputs {
  KernelLog* kernelLog = nullptr;              // "kernel", "kernel_counts"
  BindReader* bindReader = nullptr;            // "bind"
  FirewallFile* firewallFile = nullptr;        // "nft"
  ProcessWalker* processWalker = nullptr;      // "users"
  StoredDiskTemps* storedDiskTemps = nullptr;  // disk temperatures merged into "temps"
  MountWatch* mountWatch = nullptr;            // "mounts" with bounded statfs (else unbounded)
  LogFollower* logFollower = nullptr;          // "sites"
  ServiceWatch* serviceWatch = nullptr;        // "services", "units_failed"
  MailQueue* mailQueue = nullptr;              // "mail"
  Certs* certs = nullptr;                      // "certs"
};

class Collector {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Primes the counters at the current time; starts nothing.
  explicit Collector(HostFs host = HostFs(), CollectorInputs inputs = {});
  // As above, primed at the given wall-clock and steady-clock time (for tests that control
  // the time between samples).
  Collector(HostFs host, CollectorInputs inputs, timefmt::SysTime now, SteadyTime steadyNow);

  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Takes the CPU, network and disk counters as the base of the next sample's rates. The
  // TCP and error counters are left alone: their first rates come one sample later.
  void prime(timefmt::SysTime now, SteadyTime steadyNow);

  // One sample for the tick at wall-clock time now; elapsed times come from the steady
  // clock read at the call. Never fails: what cannot be read stays 0 or is left out.
  protocol::Sample sample(timefmt::SysTime now);
  // As above with the steady-clock reading given.
  protocol::Sample sample(timefmt::SysTime now, SteadyTime steadyNow);

 private:
  // A point in time: the wall-clock time for the record, the steady reading for every
  // elapsed time.
  struct Instant {
    timefmt::SysTime wall{};
    SteadyTime steady{};
  };

  // The "extra" object of a sample, keys in byte order.
  std::string extra(const Instant& at, const std::vector<int32_t>& cores);

  HostFs host_;
  // The kernel's files read at every sample, each through a descriptor held open.
  HeldFile stat_, loadavg_, meminfo_, netDev_, diskstats_, psiCpu_, psiMemory_, psiIo_, fileNr_,
      cpuinfo_, sockstat_, sockstat6_, snmp_, netstat_, mounts_, bootId_, mdstat_, uptime_;
  CollectorInputs inputs_;
  CpuClocks clocks_;
  Instant prevAt_;
  CpuTimes prevCPU_;
  std::array<int64_t, 2> prevNet_{};   // received, sent bytes
  std::array<int64_t, 3> prevDisk_{};  // read, written bytes; largest busy ms
  bool primed_ = false;
  Counters prevCounters_;
  bool haveCounters_ = false;
  // Scratch space for the files read at every sample; keeps its capacity.
  std::string buffer_;
};

}  // namespace qv::sources
