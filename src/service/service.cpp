#include "service/service.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/logger.h"
#include "metrics/collector.h"
#include "protocol/sample.h"
#include "service/delivery.h"
#include "service/describe.h"
#include "service/signals.h"
#include "service/ticker.h"
#include "service/wake.h"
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
void sampleLoop(const std::stop_token& stop, nanoseconds interval, metrics::Collector& collector,
                spool::Spool& spool, Logger& log, Wake& wake) {
  Ticker ticker(Steady::now(), interval);
  while (waitUntil(stop, ticker.due())) {
    const protocol::Sample sample = collector.sample(wallTimeOf(ticker.due()));
    const std::string payload = protocol::encodeSample(sample);
    if (Status st = spool.add(unixSeconds(sample.TS), payload); !st) {
      log.error("spool", {{"err", st.error()}});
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

  // From here on every thread is started with the stop signals blocked.
  std::stop_source stopSource;
  std::optional<StopSignals> signals;
  signals.emplace(stopSource);
  const Context stopCtx = Context().withStop(stopSource.get_token());

  transport::Client client(cfg.Server);
  // What the samples read beyond the pseudo-files, alive for the whole service.
  const HostFs host;
  metrics::KernelLog kernel(host);
  metrics::BindReader dns;
  metrics::FirewallFile firewall(metrics::firewallFile(statePath));
  metrics::ProcessWalker processes(host);
  metrics::DiskTempNote diskTemps;
  metrics::MountWatch mounts(host, &log);
  metrics::ServiceWatch units(host, cfg.Services, &log);
  metrics::Collector collector(host,
                               {&kernel, &dns, &firewall, &processes, &diskTemps, &mounts, &units});
  kernel.startKmsg();

  const nanoseconds period = pushPeriod(cfg.Push, cfg.Interval);
  log.info("agent started", {{"version", version},
                             {"server", cfg.Server},
                             {"every", cfg.Interval},
                             {"push", Duration(period)}});

  const Delivery delivery{log, client, spool, credential, cfg.Interval, std::string(version)};
  Wake wake;
  std::jthread sampler([&](const std::stop_token& stop) {
    sampleLoop(stop, cfg.Interval, collector, spool, log, wake);
  });
  // The sampler also ends when the service is told to stop.
  std::stop_callback stopSampler(stopSource.get_token(), [&] { sampler.request_stop(); });

  DescribedHost first = describe(host, cfg.UplinkMbit, spool, diskTemps);
  std::optional<hostinfo::Description> pending = std::move(first.description);
  std::string currentFingerprint = std::move(first.fingerprint);
  std::string sentFingerprint;
  Steady::time_point lastAttempt{};
  bool attempted = false;
  Steady::time_point nextDescribe = Steady::now() + cfg.Describe;
  nanoseconds backoff{0};

  const std::stop_token stop = stopSource.get_token();
  for (;;) {
    wake.waitFor(period, stop);
    if (stop.stop_requested()) break;
    if (attempted) {
      const nanoseconds since = Steady::now() - lastAttempt;
      if (since < period && !stopCtx.sleep(period - since)) continue;
    }
    if (backoff > nanoseconds::zero() && !stopCtx.sleep(backoff)) continue;
    lastAttempt = Steady::now();
    attempted = true;

    if (!pending && lastAttempt > nextDescribe) {
      nextDescribe = lastAttempt + cfg.Describe;
      DescribedHost rebuilt = describe(host, cfg.UplinkMbit, spool, diskTemps);
      if (rebuilt.fingerprint != sentFingerprint) {
        log.info("the machine's description changed, sending it again");
        pending = std::move(rebuilt.description);
        currentFingerprint = std::move(rebuilt.fingerprint);
      }
    }

    bool fullBatch = false;
    const bool accepted = deliver(stopCtx, delivery, pending ? &*pending : nullptr, &fullBatch);
    if (!accepted) {
      backoff = nextBackoff(backoff);
      continue;
    }
    if (pending) {
      sentFingerprint = currentFingerprint;
      pending.reset();
    }
    // After a batch that was not full there is nothing to drain: the queue is not counted.
    while (fullBatch && spool.len() >= kDrainThreshold) {
      if (!stopCtx.sleep(kDrainPause)) break;
      if (!deliver(stopCtx, delivery, nullptr, &fullBatch)) break;
    }
    backoff = nanoseconds::zero();
  }

  // The last push, under a deadline of its own that the stop does not cut short.
  sampler.request_stop();
  sampler.join();
  kernel.stop();
  const Context lastCtx = Context().withTimeout(kLastPushDeadline);
  deliver(lastCtx, delivery, nullptr);
  log.info("stopping", {{"queued", spool.len()}});
  signals.reset();
  (void)spool.close();
  return 0;
}

}  // namespace qv::service
