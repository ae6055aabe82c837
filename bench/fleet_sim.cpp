// fleet_sim: a fleet of hosts, each running the agent's real DeliveryLoop, in one process and
// in virtual time, against a model server that goes down for a while and comes back. Prints
// how hard the fleet hits the server when it returns and how long the fleet takes to empty
// its queues, against the physical limit (backlog / spare capacity), for the exact and the
// jittered backoff.
//
// Usage: fleet_sim [hosts=10000] [outage_s=600] [capacity=2] [seed=1]
//
// The virtual clock is an event queue of wake-up times: each host has one pending event, the
// end of the wait its loop asked for.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "service/delivery_loop.h"

namespace {

using qv::Context;
using qv::service::BackoffMode;
using qv::service::DeliveryLoop;
using qv::service::LoopSettings;
using qv::service::LoopSteps;
using qv::service::PushResult;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

struct Params {
  int hosts = 10000;
  nanoseconds interval = 1s;  // sampling and push period of every host
  nanoseconds warmUp = 60s;   // steady running before the outage
  nanoseconds outage = 600s;
  double capacity = 2;            // the server's capacity, in multiples of the steady load
  nanoseconds serverQueue = 1s;   // the most work the server lets wait; beyond it, 503
  nanoseconds answerTime = 50ms;  // added to every answer
  nanoseconds horizon =
      1800s;  // after the return: given up when not drained by then (3x the limit)
  uint64_t seed = 1;
};

// The central server: down for the outage; otherwise two limits (requests and rows per
// second), each a queue of work; a push whose wait would exceed the queue is answered 503.
class ModelServer {
 public:
  struct Answer {
    bool accepted;
    nanoseconds after;  // the time until the answer
  };

  explicit ModelServer(const Params& p)
      : p_(p),
        perRequest_(nanoseconds(static_cast<int64_t>(1e9 / (p.capacity * p.hosts)))),
        perRow_(perRequest_),
        downFrom_(p.warmUp),
        downUntil_(p.warmUp + p.outage) {}

  Answer offer(nanoseconds t, int64_t rows) {
    if (t >= downFrom_ && t < downUntil_) return {false, p_.answerTime};
    const nanoseconds startRequests = std::max(t, requestsBusy_);
    const nanoseconds startRows = std::max(t, rowsBusy_);
    if (std::max(startRequests, startRows) - t > p_.serverQueue) {
      ++refused_;
      return {false, p_.answerTime};
    }
    requestsBusy_ = startRequests + perRequest_;
    rowsBusy_ = startRows + perRow_ * rows;
    return {true, std::max(requestsBusy_, rowsBusy_) - t + p_.answerTime};
  }

  int64_t refused() const { return refused_; }
  nanoseconds returns() const { return downUntil_; }

 private:
  const Params& p_;
  nanoseconds perRequest_, perRow_;  // the server's time for one request, one row
  nanoseconds downFrom_, downUntil_;
  nanoseconds requestsBusy_{0}, rowsBusy_{0};  // when the queued work of each limit ends
  int64_t refused_ = 0;
};

// One host: its sampler fills the queue at every tick from its start (phase), its loop's
// clock is the host's own (a push moves it on by the answer time).
struct Host final : qv::service::LoopClock {
  nanoseconds phase{0};
  nanoseconds now_{0};
  int64_t acked = 0;
  int64_t wakesTaken = 0;  // ticks whose wake signal has been taken
  bool waitingForWake = false;
  bool behind = false;  // a push failed since its queue was last emptied
  std::unique_ptr<DeliveryLoop> loop;

  qv::service::LoopTimePoint now() const override { return qv::service::LoopTimePoint() + now_; }
  qv::timefmt::SysTime wall() const override { return qv::timefmt::SysTime() + now_; }
  int64_t ticks(nanoseconds t, nanoseconds interval) const {
    return t < phase ? 0 : (t - phase) / interval;
  }
};

struct Outcome {
  double steadyRequests = 0, steadyRows = 0;  // peak per second before the outage
  int64_t peakRequests = 0, peakRows = 0;     // peak per second after the return
  int64_t refused = 0;                        // pushes refused for want of capacity
  int64_t backlog = 0;                        // rows queued when the server returned
  double drained = -1;                        // seconds after the return; -1: not in horizon
  int64_t behind = 0;                         // hosts still behind at the end
  double limit = 0;                           // backlog / spare capacity, seconds
  double wall = 0;                            // seconds of real time
  int64_t events = 0;
};

class Fleet {
 public:
  Fleet(const Params& p, BackoffMode mode) : p_(p), server_(p), hosts_(p.hosts) {
    std::mt19937_64 random(p.seed);
    for (int i = 0; i < p.hosts; ++i) {
      Host& h = hosts_[i];
      h.phase = nanoseconds(static_cast<int64_t>(random() % p.interval.count()));
      h.now_ = h.phase;
      LoopSteps steps{
          [this, i](const Context&, const qv::hostinfo::Description*) { return push(i); },
          [this, i] { return queued(hosts_[i], hosts_[i].now_); },
          [] {
            return qv::service::DescribedHost{qv::hostinfo::Description(), "fleet"};
          },
      };
      const LoopSettings settings{p.interval, 600s, mode, random()};
      h.loop = std::make_unique<DeliveryLoop>(settings, std::move(steps), h, Context());
      schedule(i, h.loop->begin());
    }
  }

  Outcome run() {
    const auto started = std::chrono::steady_clock::now();
    Outcome out;
    const nanoseconds back = server_.returns();
    const nanoseconds end = back + p_.horizon;
    bool counted = false;
    while (!events_.empty()) {
      const nanoseconds t(events_.top().first);
      const int i = events_.top().second;
      events_.pop();
      if (t > end) break;
      if (!counted && t >= back) {
        counted = true;
        for (const Host& h : hosts_) out.backlog += queued(h, back);
      }
      Host& h = hosts_[i];
      h.now_ = t;
      if (h.waitingForWake) h.wakesTaken = h.ticks(t, p_.interval);
      ++out.events;
      schedule(i, h.loop->resume(false));
      if (counted && behind_ == 0) {
        out.drained = std::chrono::duration<double>(lastCaughtUp_ - back).count();
        break;
      }
    }
    // The steady reference: the busiest second of the last half of the warm-up.
    for (size_t s = before_.size() / 2; s < before_.size(); ++s) {
      out.steadyRequests = std::max<double>(out.steadyRequests, before_[s].first);
      out.steadyRows = std::max<double>(out.steadyRows, before_[s].second);
    }
    for (const auto& [requests, rows] : after_) {
      out.peakRequests = std::max(out.peakRequests, requests);
      out.peakRows = std::max(out.peakRows, rows);
    }
    out.refused = server_.refused();
    out.behind = behind_;
    const double spareRows =
        (p_.capacity - 1) * p_.hosts / std::chrono::duration<double>(p_.interval).count();
    out.limit = static_cast<double>(out.backlog) / spareRows;
    out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return out;
  }

 private:
  using Event = std::pair<int64_t, int>;  // virtual time in ns, host

  int64_t queued(const Host& h, nanoseconds t) const { return h.ticks(t, p_.interval) - h.acked; }

  // The host's wait ends: a wake wait at once when a signal waits, else at the next tick or
  // its length, whichever comes first; a sleep after its length.
  void schedule(int i, DeliveryLoop::Wait wait) {
    Host& h = hosts_[i];
    h.waitingForWake = wait.kind == DeliveryLoop::WaitKind::kWake;
    nanoseconds at = h.now_ + wait.length;
    if (wait.kind == DeliveryLoop::WaitKind::kDone) return;
    if (h.waitingForWake) {
      const int64_t ticks = h.ticks(h.now_, p_.interval);
      if (ticks > h.wakesTaken) {
        at = h.now_;
      } else {
        at = std::min(at, h.phase + (ticks + 1) * p_.interval);
      }
    }
    events_.emplace(at.count(), i);
  }

  PushResult push(int i) {
    Host& h = hosts_[i];
    const nanoseconds t = h.now_;
    const int64_t waiting = queued(h, t);
    const int64_t rows = std::min<int64_t>(waiting, qv::service::kBatchRows);
    count(t, rows);
    const ModelServer::Answer answer = server_.offer(t, rows);
    h.now_ += answer.after;
    PushResult result;
    result.accepted = answer.accepted;
    result.fullBatch = rows >= qv::service::kBatchRows;
    if (!answer.accepted) {
      if (!h.behind) ++behind_;
      h.behind = true;
      return result;
    }
    h.acked += rows;
    if (h.behind && rows == waiting) {
      h.behind = false;
      --behind_;
      lastCaughtUp_ = std::max(lastCaughtUp_, h.now_);
    }
    return result;
  }

  // Arrivals at the server, per second: before the outage and after the return.
  void count(nanoseconds t, int64_t rows) {
    const nanoseconds back = server_.returns();
    std::vector<std::pair<int64_t, int64_t>>* buckets = nullptr;
    nanoseconds from{0};
    if (t < p_.warmUp) {
      buckets = &before_;
    } else if (t >= back) {
      buckets = &after_;
      from = back;
    } else {
      return;
    }
    const auto s = static_cast<size_t>((t - from) / 1s);
    if (buckets->size() <= s) buckets->resize(s + 1);
    (*buckets)[s].first += 1;
    (*buckets)[s].second += rows;
  }

  const Params& p_;
  ModelServer server_;
  std::vector<Host> hosts_;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
  std::vector<std::pair<int64_t, int64_t>> before_, after_;
  int64_t behind_ = 0;  // hosts with a failed push since their queue was last emptied
  nanoseconds lastCaughtUp_{0};
};

void print(const char* name, const Outcome& o, const Params& p) {
  const double steadyRequests = o.steadyRequests > 0 ? o.steadyRequests : 1;
  const double steadyRows = o.steadyRows > 0 ? o.steadyRows : 1;
  char drained[64];
  if (o.drained < 0) {
    std::snprintf(drained, sizeof drained, "> %lld s (%lld behind)",
                  static_cast<long long>(p.horizon / 1s), static_cast<long long>(o.behind));
  } else {
    std::snprintf(drained, sizeof drained, "%.0f s (%.2fx limit)", o.drained, o.drained / o.limit);
  }
  char requests[32], rows[32];
  std::snprintf(requests, sizeof requests, "%lld (%.1fx)", static_cast<long long>(o.peakRequests),
                o.peakRequests / steadyRequests);
  std::snprintf(rows, sizeof rows, "%lld (%.1fx)", static_cast<long long>(o.peakRows),
                o.peakRows / steadyRows);
  std::printf("%-9s  %-15s  %-18s  %8lld  %-24s  %5.0f s  %5.1f s  %9lld\n", name, requests, rows,
              static_cast<long long>(o.refused), drained, o.limit, o.wall,
              static_cast<long long>(o.events));
}

}  // namespace

int main(int argc, char** argv) {
  Params p;
  if (argc > 1) p.hosts = std::atoi(argv[1]);
  if (argc > 2) p.outage = std::chrono::seconds(std::atoll(argv[2]));
  if (argc > 3) p.capacity = std::atof(argv[3]);
  if (argc > 4) p.seed = std::strtoull(argv[4], nullptr, 10);
  if (p.hosts <= 0 || p.outage < 0s || p.capacity <= 1) {
    std::fprintf(stderr, "usage: %s [hosts>0] [outage_s>=0] [capacity>1] [seed]\n", argv[0]);
    return 2;
  }
  std::printf(
      "%d hosts at 1 s, outage %lld s after %lld s, server %.1fx the steady load, queue %lld ms,"
      " answer %lld ms, seed %llu\n",
      p.hosts, static_cast<long long>(p.outage / 1s), static_cast<long long>(p.warmUp / 1s),
      p.capacity, static_cast<long long>(p.serverQueue / 1ms),
      static_cast<long long>(p.answerTime / 1ms), static_cast<unsigned long long>(p.seed));
  std::printf(
      "After the return: peak arrivals per second (x the steady peak), pushes refused,\n"
      "time until every queue is empty, and the physical limit (backlog / spare).\n");
  std::printf("%-9s  %-15s  %-18s  %8s  %-24s  %7s  %7s  %9s\n", "backoff", "peak req/s",
              "peak rows/s", "refused", "every queue empty after", "limit", "wall", "events");
  const Outcome exact = Fleet(p, BackoffMode::kExact).run();
  print("exact", exact, p);
  const Outcome jittered = Fleet(p, BackoffMode::kJittered).run();
  print("jittered", jittered, p);
  std::printf(
      "jittered/exact: peak rows %.3f, peak requests %.3f; goal: peak rows at most 0.1, "
      "every queue empty within 1.2x the limit\n",
      static_cast<double>(jittered.peakRows) / std::max<int64_t>(exact.peakRows, 1),
      static_cast<double>(jittered.peakRequests) / std::max<int64_t>(exact.peakRequests, 1));
  return 0;
}
