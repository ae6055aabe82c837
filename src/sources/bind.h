// Statistics of the BIND name server (its JSON statistics channel on the loopback address),
// the "bind" key of a sample: running totals as the server reports them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/due.h"
#include "base/hostfs.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/timefmt.h"
#include "sources/source_state.h"

namespace qv::transport {
class Http;
}

namespace qv::sources {

struct Listener;  // bind_internal.h
class ListenerQuery;

// Every field is left out of the JSON when it is 0 or empty.
struct BindStats {
  int64_t NoError = 0;     // "noerror"
  int64_t NXDomain = 0;    // "nxdomain"
  int64_t Refused = 0;     // "refused"
  int64_t ServFail = 0;    // "servfail"
  int64_t FormErr = 0;     // "formerr"
  int64_t Queries = 0;     // "queries"
  int64_t Updates = 0;     // "updates"
  int64_t Notifies = 0;    // "notifies"
  int64_t ReqV4 = 0;       // "req_v4"
  int64_t ReqV6 = 0;       // "req_v6"
  int64_t ReqTCP = 0;      // "req_tcp"
  int64_t AuthRej = 0;     // "auth_rej"
  int64_t RecRej = 0;      // "rec_rej"
  int64_t NotifyIn = 0;    // "notify_in"
  int64_t NotifyRej = 0;   // "notify_rej"
  int64_t SOAOut = 0;      // "soa_out"
  int64_t AXFRReq = 0;     // "axfr_req"
  int64_t IXFRReq = 0;     // "ixfr_req"
  int64_t XfrSuccess = 0;  // "xfr_ok"
  int64_t XfrFail = 0;     // "xfr_fail"
  std::string Version;     // "version"
  int64_t BootTS = 0;      // "boot": Unix seconds
  int64_t Zones = 0;       // "zones"

  bool operator==(const BindStats&) const = default;
};

void writeBindStats(json::Writer& w, const BindStats& b);

// The part of the statistics document that is read; every other member is ignored. A group
// that the document lacks (or gives as null) is absent; an empty object is present.
struct BindDoc {
  using Counters = std::map<std::string, int64_t, std::less<>>;
  std::string BootTime;               // "boot-time"
  std::string Version;                // "version"
  std::optional<Counters> Opcodes;    // "opcodes"
  std::optional<Counters> Rcodes;     // "rcodes"
  std::optional<Counters> NSStats;    // "nsstats"
  std::optional<Counters> ZoneStats;  // "zonestats"
  // "views": view name → the number of entries of its "zones" list (only the count is used).
  std::map<std::string, int64_t, std::less<>> Views;
};

// Decodes one statistics document in one pass, keeping only what BindDoc holds. Nothing
// when it is not one JSON object (containers nested deeper than json::Scanner::kMaxDepth
// anywhere in it included), or when a member read above has the wrong type: a counter that
// is not an integer in 0…2^63−1, a "zones" that is not a list of objects, a "name" that is
// not a string.
std::optional<BindDoc> decodeBindDoc(std::string_view text);

// The record of a decoded document; nothing when "opcodes", "rcodes" and "nsstats" are all
// absent.
std::optional<BindStats> fromBindDoc(const BindDoc& doc);

// The name server's statistics channel, where the server offers it.
inline constexpr std::string_view kBindURL = "http://127.0.0.1:8653/json/v1";
// The whole exchange with the channel is limited to this, and its answer to kBindMaxBody.
inline constexpr std::chrono::milliseconds kBindTimeout{3000};
inline constexpr size_t kBindMaxBody = size_t{8} << 20;
// After a successful attempt the record is served this long without a request; after a
// failed one no request is made for kBindRetry.
inline constexpr std::chrono::seconds kBindRefresh{10};
inline constexpr std::chrono::seconds kBindRetry{300};

// A sample that makes an attempt waits this long at most for its answer, so that normally
// the sample that asked carries it.
inline constexpr std::chrono::milliseconds kBindAnswerWait{250};

// Where the listeners of the channel's port come from.
using ListenerSource = std::function<std::vector<Listener>(uint16_t port)>;

// What tests set in a BindReader.
struct BindSeams {
  ListenerSource listeners;  // the kernel's (sock_diag) when empty
  std::chrono::nanoseconds answerWait = kBindAnswerWait;
};

// The name server's statistics channel on the loopback address, asked at most as often as
// its answers allow; one per service, its cache lives as long as it does.
//
// Any local account may listen on a free loopback port, and any process may call itself
// named, so an answer counts only when each socket listening there belongs to root, or to a
// system account and is held by a process that runs the DNS server's program (a root-owned
// file called named in a root-owned directory, neither writable by anyone else); never
// when it belongs to an account of the host's users (uid 1000 and above). The listeners
// are asked of the kernel before and after each request; the processes are looked into
// only when the listeners changed. Otherwise there is no record, and the log says why once
// (again only after an answer was taken).
//
// Once start() is called the requests run on a thread of the reader's own, so a slow
// answer holds up a sample by kBindAnswerWait at most; until then (one-shot use, tests of
// the pace) bind() asks the channel itself.
class BindReader {
 public:
  // The channel's fixed address; the processes are read through host.
  explicit BindReader(HostFs host = HostFs(), Logger* log = nullptr);
  // A reader of another address on 127.0.0.1 (tests only: the channel's address is fixed).
  BindReader(HostFs host, Logger* log, std::string url, BindSeams seams = {});
  ~BindReader();
  BindReader(const BindReader&) = delete;
  BindReader& operator=(const BindReader&) = delete;

  // Starts the thread that makes the requests bind() asks for. Starts nothing twice.
  void start();
  // Ends the thread, cancelling a request under way, and waits for it. bind() then asks
  // the channel itself again.
  void stop();

  // The statistics for the sample at now: the last good record. An attempt is due when
  // 10 s have passed since the last successful attempt or 300 s since a failed one, on the
  // steady clock (a wall clock set back or forward changes nothing), and none is under
  // way; it is made at now. With the thread running, bind() hands the attempt to it and
  // waits for its answer up to kBindAnswerWait: an answer within that comes with this
  // sample, a slower one with a later sample. Nothing until an attempt has succeeded.
  std::optional<BindStats> bind(timefmt::SysTime now, SteadyTime steady);

  // Waits until no attempt handed to the thread is under way (tests and benchmarks).
  void waitIdle();

  // One request to the channel: the record of its answer, or nothing when the channel's
  // listeners are not the DNS server's (above), there is no answer within 3 s or before
  // ctx ends, its status is not 200, or its document is over 8 MiB, does not decode or
  // holds none of the three counter groups. Never through a proxy. One call at a time.
  std::optional<BindStats> readBind(const Context& ctx = Context());

  // What the last attempt found, for `status`: "statistics read from 127.0.0.1:8653",
  // "no DNS server answers on 127.0.0.1:8653". Safe from any thread.
  SourceState state();

 private:
  // The last attempt, the last good record, and whether an attempt is under way.
  struct BindCache {
    std::mutex mu;
    bool failed = false;  // the last attempt gave no record
    Due refresh{kBindRefresh};
    Due retry{kBindRetry};
    std::optional<BindStats> last;
    bool threaded = false;  // the fetching thread runs
    bool fetching = false;  // an attempt was handed to it and has not ended
    std::condition_variable_any wanted;
    std::condition_variable_any idle;
  };

  // The fetching thread: one request per attempt handed over, until stopped.
  void fetchLoop(const std::stop_token& stop);
  // The listeners of the channel's port.
  std::vector<Listener> listeners();
  // Whether the listeners are the DNS server's; logs the first refusal.
  bool trusted(const std::vector<Listener>& listeners);

  HostFs host_;
  Logger* log_;
  std::string url_;
  uint16_t port_;  // of url_; 0 when it is not an address on 127.0.0.1
  BindSeams seams_;
  std::unique_ptr<ListenerQuery> query_;  // the kernel's answer, without seams.listeners
  std::unique_ptr<transport::Http> http_;
  std::atomic<bool> refusalLogged_{false};
  // The listeners last found to be the DNS server's (used by the one caller of readBind).
  std::vector<Listener> trustedListeners_;
  BindCache bindCache_;
  std::jthread fetcher_;
};

}  // namespace qv::sources
