/*
 * Runs the agent as two loops that share the spool. A sampler thread writes one encoded sample per
 * tick into the spool and posts a wake; the calling thread waits on that wake, paces itself and
 * pushes queued rows to the server. Rows are acknowledged in the spool only after the server
 * accepts them, so a failed push leaves them queued for a later attempt. The host description
 * travels with a push only while it is pending, that is, until a push carrying it succeeds. On
 * stop, sampling ends first, then one last push goes out under its own deadline.
 */
#include "cmd/service.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <thread>

#include "cmd/commands.h"
#include "cmd/delivery.h"
#include "cmd/signals.h"
#include "cmd/ticker.h"
#include "cmd/version.h"
#include "cmd/wake.h"
#include "metrics/clocks.h"
#include "metrics/collector.h"
#include "metrics/disks.h"
#include "protocol/protocol.h"

namespace qv::cmd {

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
  // A point 200 ms in the past gives the wall clock minus 200 ms; for a future point the
  // difference is negative, so the result lies ahead of now.
  return std::chrono::time_point_cast<nanoseconds>(wallNow) -
         std::chrono::duration_cast<nanoseconds>(steadyNow - when);
}

// Waits until the time point or the stop; true when the time came.
bool waitUntil(const std::stop_token& stop, Steady::time_point until) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is constantly false, so a spurious wakeup goes back to waiting and only the
  // deadline or the stop ends the call. The mutex and condition variable are local because nobody
  // else notifies them.
  cv.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

// The sampling task: a sample at every tick until the stop.
void sampleLoop(const std::stop_token& stop, nanoseconds interval, metrics::Collector& collector,
                spool::Spool& spool, Logger& log, Wake& wake) {
  Ticker ticker(Steady::now(), interval);
  while (waitUntil(stop, ticker.due())) {
    // The sample is stamped with the time the tick was due, not the time the thread woke, so a
    // late wakeup does not shift its timestamp.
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

DescribedHost describe(const HostFs& host, int64_t uplinkMbit, spool::Spool& spool,
                       metrics::DiskTempNote& diskTemps) {
  DescribedHost out;
  out.description = metrics::info(host, uplinkMbit);
  const std::string stored = spool.get(spool::kKeyDisks);
  if (!stored.empty()) {
    Result<std::vector<metrics::Disk>> disks = metrics::decodeDisks(stored);
    // Stored disks replace the description's entry only when they decode to a non-empty list;
    // otherwise the description stays as metrics::info built it.
    if (disks.has_value() && !disks->empty()) {
      out.description["disks"] = metrics::encodeDisks(*disks);
      metrics::DiskTemps noted;
      for (const metrics::Disk& d : *disks) noted.insert_or_assign(d.Name, d.TempC);
      diskTemps.noteDiskTemps(noted);
    }
  }
  // Taken after the disks are in place, so a changed inventory also changes the fingerprint that
  // run() compares.
  out.fingerprint = fingerprint(json::encodeRawObject(out.description));
  return out;
}

bool deliver(const Context& ctx, Logger& log, transport::Client& client,
             const std::string& credential, spool::Spool& spool, const config::Config& cfg,
             std::string_view version, const metrics::Description* description) {
  std::vector<int64_t> ids;
  std::vector<std::string> payloads;
  // There is no early return for an empty batch: the push still goes out, and can carry a
  // description without samples.
  if (Status st = spool.batch(kBatchRows, ids, payloads); !st) {
    log.error("spool read", {{"err", st.error()}});
    return false;
  }
  // Ids and payloads are parallel lists and are fitted together, because the ids left here are
  // exactly the rows acknowledged below.
  fitBatch(ids, payloads);

  protocol::Push push;
  push.Version = std::string(version);
  // The cast drops fractions: an interval of 1.5 s is reported as 1.
  push.Interval = std::chrono::duration_cast<std::chrono::seconds>(cfg.Interval).count();
  push.Samples.reserve(payloads.size());
  for (const std::string& payload : payloads) {
    // A row that no longer decodes is left out, but still acknowledged with the batch.
    Result<protocol::Sample> sample = protocol::decodeSample(payload);
    if (sample.has_value()) push.Samples.push_back(std::move(*sample));
  }
  // The encoded rows are released before the network call, since the decoded samples are all that
  // is still needed.
  payloads.clear();
  payloads.shrink_to_fit();
  if (description != nullptr) push.Info = *description;

  protocol::PushResponse reply;
  Status st = client.push(ctx, credential, push, reply);
  if (!st) {
    // Refusal and other failures differ only in the log line; both return before the ack, so the
    // rows stay queued.
    if (transport::isRefused(st.error())) {
      log.error("push refused", {{"err", st.error()}});
    } else {
      log.warn("push failed, keeping the queue", {{"queued", spool.len()}, {"err", st.error()}});
    }
    return false;
  }
  // A failed ack is logged but does not change the result, because the server has already accepted
  // the push.
  if (Status acked = spool.ack(ids); !acked) {
    log.error("spool ack", {{"err", acked.error()}});
  }
  (void)spool.set(spool::kKeyLastPush, std::to_string(std::time(nullptr)));
  if (reply.Dropped > 0) log.warn("server dropped samples", {{"dropped", reply.Dropped}});
  return true;
}

int run(const config::Config& cfg, const std::string& statePath) {
  Logger log(cfg.LogFile);
  // Exit code 2 means the agent is not set up (no server or no credential), 1 that the state could
  // not be opened.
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
  metrics::Collector collector(host, {&kernel, &dns, &firewall, &processes, &diskTemps});
  kernel.startKmsg();

  const nanoseconds period = pushPeriod(cfg.Push, cfg.Interval);
  log.info("agent started", {{"version", buildVersion()},
                             {"server", cfg.Server},
                             {"every", cfg.Interval},
                             {"push", Duration(period)}});

  // Declared before the sampler, whose lambda holds a reference to it; the jthread is destroyed,
  // and so joined, first.
  Wake wake;
  std::jthread sampler([&](const std::stop_token& stop) {
    sampleLoop(stop, cfg.Interval, collector, spool, log, wake);
  });
  // The sampler also ends when the service is told to stop.
  std::stop_callback stopSampler(stopSource.get_token(), [&] { sampler.request_stop(); });

  DescribedHost first = describe(host, cfg.UplinkMbit, spool, diskTemps);
  std::optional<metrics::Description> pending = std::move(first.description);
  std::string currentFingerprint = std::move(first.fingerprint);
  // Empty until a description is accepted; it then holds the fingerprint of the one the server
  // has.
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
      // Wakes may come faster than pushes are due: with a 10 s period and the last attempt 4 s
      // ago, this sleeps the other 6 s. An interrupted sleep returns to the top, where the stop is
      // checked.
      const nanoseconds since = Steady::now() - lastAttempt;
      if (since < period && !stopCtx.sleep(period - since)) continue;
    }
    // The backoff comes on top of the period, so an attempt after a failure waits for both.
    if (backoff > nanoseconds::zero() && !stopCtx.sleep(backoff)) continue;
    lastAttempt = Steady::now();
    attempted = true;

    // Rebuilding waits while a description is still unsent, and happens only on a push attempt, so
    // a period longer than cfg.Describe sets the pace.
    if (!pending && lastAttempt > nextDescribe) {
      nextDescribe = lastAttempt + cfg.Describe;
      DescribedHost rebuilt = describe(host, cfg.UplinkMbit, spool, diskTemps);
      if (rebuilt.fingerprint != sentFingerprint) {
        log.info("the machine's description changed, sending it again");
        pending = std::move(rebuilt.description);
        currentFingerprint = std::move(rebuilt.fingerprint);
      }
    }

    const bool accepted = deliver(stopCtx, log, client, credential, spool, cfg, buildVersion(),
                                  pending ? &*pending : nullptr);
    if (!accepted) {
      backoff = nextBackoff(backoff);
      continue;
    }
    if (pending) {
      // Recorded only on acceptance; after a failure the description stays pending and goes along
      // with the next attempt.
      sentFingerprint = currentFingerprint;
      pending.reset();
    }
    // A long queue is drained in further batches with a short pause between them, without waiting
    // for the period. A stop or a failed push ends the drain.
    while (spool.len() >= kDrainThreshold) {
      if (!stopCtx.sleep(kDrainPause)) break;
      if (!deliver(stopCtx, log, client, credential, spool, cfg, buildVersion(), nullptr)) break;
    }
    backoff = nanoseconds::zero();
  }

  // The last push, under a deadline of its own that the stop does not cut short.
  sampler.request_stop();
  // Joining first means no sample is being taken when the kernel log reader stops, and the final
  // sample is already queued for the last push.
  sampler.join();
  kernel.stop();
  const Context lastCtx = Context().withTimeout(kLastPushDeadline);
  deliver(lastCtx, log, client, credential, spool, cfg, buildVersion(), nullptr);
  log.info("stopping", {{"queued", spool.len()}});
  signals.reset();
  (void)spool.close();
  return 0;
}

}  // namespace qv::cmd
