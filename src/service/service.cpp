#include "service/service.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <thread>

#include "base/logger.h"
#include "base/open_files.h"
#include "base/thread_name.h"
#include "protocol/sample.h"
#include "service/delivery.h"
#include "service/delivery_loop.h"
#include "service/describe.h"
#include "service/signals.h"
#include "service/ticker.h"
#include "service/wake.h"
#include "sources/collector.h"
#include "sources/source_set.h"
#include "sources/source_state.h"
#include "sources/stored.h"
#include "spool/spool.h"
#include "transport/transport.h"

namespace qv::service {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::nanoseconds;

int64_t unixSeconds(timefmt::SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The wall-clock time at which a steady-clock point fell (or falls) due.
timefmt::SysTime wallTimeOf(Steady::time_point when) {
  const auto wallNow = std::chrono::system_clock::now();
  const auto steadyNow = Steady::now();
  return std::chrono::time_point_cast<nanoseconds>(wallNow) -
         std::chrono::duration_cast<nanoseconds>(steadyNow - when);
}

// Waits until the time point or the stop; true when the time came.
bool waitUntil(const std::stop_token& stop, Steady::time_point until) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

// The sampling task: a sample at every tick until the stop.
void sampleLoop(const std::stop_token& stop, nanoseconds interval, sources::SourceSet& sourceSet,
                spool::Spool& spool, Logger& log, Wake& wake) {
  sources::SourceStateNote states;
  Ticker ticker(Steady::now(), interval);
  while (waitUntil(stop, ticker.due())) {
    const protocol::Sample sample = sourceSet.collector().sample(wallTimeOf(ticker.due()));
    const std::string payload = protocol::encodeSample(sample);
    if (Status st = spool.add(unixSeconds(sample.TS), payload); !st) {
      log.error("spool", {{"err", st.error()}});
    }
    // The sources are asked what they see only when their state may be stored.
    if (const Steady::time_point now = Steady::now(); states.mayStore(now)) {
      if (const std::optional<std::string> seen =
              states.toStore(sourceSet.states(), sample.TS, now)) {
        (void)spool.set(spool::kKeySources, *seen);
      }
    }
    wake.post();
    ticker.handled(Steady::now());
  }
}

}  // namespace

int run(const config::Config& cfg, const std::string& statePath, std::string_view version) {
  Logger log(cfg.LogFile);
  if (cfg.Server.empty()) {
    log.error("no server is named; set `server:` in the configuration and enrol");
    return 2;
  }
  Result<std::unique_ptr<spool::Spool>> opened = spool::Spool::open(statePath, cfg.Spool.MaxSize);
  if (!opened.has_value()) {
    log.error("state", {{"err", opened.error()}});
    return 1;
  }
  spool::Spool& spool = **opened;
  const std::string credential = spool.get(spool::kKeyCredential);
  if (credential.empty()) {
    log.error("not enrolled", {{"hint", "quorvane-agent enrol <join-token>"}});
    (void)spool.close();
    return 2;
  }
  // Room for deleting what the server took, should the disk fill up.
  (void)spool.keepReserve();
  // Room for a descriptor per followed site log beside the database and the pushes.
  raiseOpenFileLimit();

  // From here on every thread is started with the stop signals blocked.
  std::stop_source stopSource;
  std::optional<StopSignals> signals;
  signals.emplace(stopSource);
  const Context stopCtx = Context().withStop(stopSource.get_token());

  transport::Client client(cfg.Server);
  // What the samples read beyond the pseudo-files, alive for the whole service.
  const HostFs host;
  // What the one-shot commands stored: the sites and disks, for the samples and the
  // description alike.
  const sources::StoredKey stored = [&spool](std::string_view key) { return spool.get(key); };
  sources::SourceSet sourceSet(cfg, host, statePath, &log, stored);
  sourceSet.start(sources::SourceSet::DnsRequests::kOwnThread);

  const nanoseconds period = pushPeriod(cfg.Push, cfg.Interval);
  log.info("agent started", {{"version", version},
                             {"server", transport::maskPassword(cfg.Server)},
                             {"every", cfg.Interval},
                             {"push", Duration(period)}});

  const Delivery delivery{log, client, spool, credential, cfg.Interval, std::string(version)};
  Wake wake;
  std::jthread sampler([&](const std::stop_token& stop) {
    nameThisThread("qv-sampler");
    sampleLoop(stop, cfg.Interval, sourceSet, spool, log, wake);
  });
  // The sampler also ends when the service is told to stop.
  std::stop_callback stopSampler(stopSource.get_token(), [&] { sampler.request_stop(); });

  RealLoopTime time(stopCtx, wake);
  LoopSteps steps{
      [&](const Context& ctx, const hostinfo::Description* info) {
        return deliver(ctx, delivery, info, time);
      },
      [&] { return spool.len(); },
      [&] { return describe(host, cfg.UplinkMbit, sources::storedDisks(stored)); },
      [&] { log.info("the machine's description changed, sending it again"); },
  };
  DeliveryLoop loop({period, cfg.Describe, BackoffMode::kJittered, std::random_device()()},
                    std::move(steps), time, stopCtx);
  loop.run(time);

  // The last push, under a deadline of its own that the stop does not cut short.
  sampler.request_stop();
  sampler.join();
  sourceSet.stop();
  loop.lastPush();
  log.info("stopping", {{"queued", spool.len()}});
  signals.reset();
  (void)spool.close();
  return 0;
}

}  // namespace qv::service
