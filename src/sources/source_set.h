// The sources of the samples, as the service builds them: everything a sample reads beyond
// the host's pseudo-files, each made from the configuration, the host root, the state
// database's path and what the one-shot commands stored there, and the Collector over them.
// The service and the sample command both take their samples from a SourceSet, so a new
// source is added here, once.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/hostfs.h"
#include "base/logger.h"
#include "config/config.h"
#include "sources/certs.h"
#include "sources/collector.h"
#include "sources/disk_temps.h"
#include "sources/mail_queue.h"
#include "sources/mount_watch.h"
#include "sources/site_logs.h"
#include "sources/source_state.h"
#include "sources/stored.h"

namespace qv::sources {

// A measure that a sample takes against the previous pass of its source, and the least time
// between two passes that gives it.
struct PassPeriod {
  std::chrono::nanoseconds every;
  std::string_view what;  // for people: what has no value until a second pass
};

// Every such measure. A source that measures against its previous pass adds its row here.
inline constexpr PassPeriod kPassPeriods[] = {
    {std::chrono::seconds(1), "rates"},  // CPU, traffic, TCP and error counters: any interval
    {sources::kUserPassEvery, "per-user usage"},
    {sources::ServiceWatch::kPassEvery, "service health"},
    {sources::LogFollower::kPassEvery, "per-site traffic"},
};

// The wall clock may be slewed (or its readings taken a little late) around a wait, so a
// second pass waits this much beyond its period.
inline constexpr std::chrono::milliseconds kPassMargin{250};

// How long after one sample the next finds every measure with a previous pass: the longest
// period with the margin.
inline constexpr std::chrono::nanoseconds kSecondSampleAfter =
    std::max_element(std::begin(kPassPeriods), std::end(kPassPeriods),
                     [](const PassPeriod& a, const PassPeriod& b) { return a.every < b.every; })
        ->every +
    kPassMargin;

class SourceSet {
 public:
  // Builds every source and the collector (primed now) on the host. Starts no thread and
  // changes nothing process-wide (the caller sees to the open-file limit that thousands of
  // followed logs need). log, when given, hears the sources' lines. stored reads the state
  // database's keys: the sites the last inventory stored ("sites"), for the site traffic
  // when the configuration names no logs, and the disks ("disks"), whose temperatures the
  // samples carry. bindUrl is the DNS server's statistics channel (tests only: the
  // channel's address is fixed). steadyNow is the steady clock of the sources that stamp
  // their own readings (the walk over /proc), as the caller's samples read it.
  SourceSet(
      const config::Config& cfg, const HostFs& host, const std::string& statePath, Logger* log,
      const StoredKey& stored, std::string bindUrl = std::string(sources::kBindURL),
      ProcessWalker::SteadyClock steadyNow = [] { return std::chrono::steady_clock::now(); });
  SourceSet(const SourceSet&) = delete;
  SourceSet& operator=(const SourceSet&) = delete;

  // Who asks the DNS server's statistics channel: a thread of its own, so that a slow answer
  // never holds up a sample (the service), or the sample itself (a one-shot command, which
  // then has the record in the sample that asked).
  enum class DnsRequests { kOwnThread, kInline };

  // Starts the sources' own threads (the kernel log watcher follows the device from now on;
  // the certificate watch, whatever dns says).
  void start(DnsRequests dns);
  // Ends them and waits for them; never blocks for long. Also done on destruction.
  void stop();

  sources::Collector& collector() { return collector_; }

  // What each source sees, for `status`, in name order; from the sampling task (the sources it owns
  // are touched by it alone).
  std::vector<SourceState> states();

 private:
  sources::KernelLog kernel_;
  sources::BindReader dns_;
  sources::FirewallFile firewall_;
  sources::ProcessWalker processes_;
  sources::StoredDiskTemps diskTemps_;
  sources::MountWatch mounts_;
  std::unique_ptr<sources::LogFollower> siteLogs_;  // null when the site traffic is off
  sources::ServiceWatch units_;
  std::unique_ptr<sources::MailQueue> mail_;  // null when the mail queue is off
  std::unique_ptr<sources::Certs> certs_;     // null when the certificates are off
  sources::Collector collector_;
};

}  // namespace qv::sources
