#include "sources/bind.h"

#include <limits>
#include <utility>

#include "base/context.h"
#include "base/json_scan.h"
#include "base/saturating.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "sources/bind_internal.h"
#include "transport/http.h"

namespace qv::sources {

void writeBindStats(json::Writer& w, const BindStats& b) {
  w.beginObject();
  w.nonZero("noerror", b.NoError);
  w.nonZero("nxdomain", b.NXDomain);
  w.nonZero("refused", b.Refused);
  w.nonZero("servfail", b.ServFail);
  w.nonZero("formerr", b.FormErr);
  w.nonZero("queries", b.Queries);
  w.nonZero("updates", b.Updates);
  w.nonZero("notifies", b.Notifies);
  w.nonZero("req_v4", b.ReqV4);
  w.nonZero("req_v6", b.ReqV6);
  w.nonZero("req_tcp", b.ReqTCP);
  w.nonZero("auth_rej", b.AuthRej);
  w.nonZero("rec_rej", b.RecRej);
  w.nonZero("notify_in", b.NotifyIn);
  w.nonZero("notify_rej", b.NotifyRej);
  w.nonZero("soa_out", b.SOAOut);
  w.nonZero("axfr_req", b.AXFRReq);
  w.nonZero("ixfr_req", b.IXFRReq);
  w.nonZero("xfr_ok", b.XfrSuccess);
  w.nonZero("xfr_fail", b.XfrFail);
  w.nonEmpty("version", b.Version);
  w.nonZero("boot", b.BootTS);
  w.nonZero("zones", b.Zones);
  w.endObject();
}

namespace {

// One group of counters ("opcodes", …) into group: an object of integers in 0…2^63−1, a
// null member counting 0. A group named twice adds the second's members to the first's.
bool readCounters(json::Scanner& sc, std::optional<BindDoc::Counters>& group) {
  if (!group) group.emplace();
  if (!sc.beginObject()) return false;
  std::string_view key;
  while (sc.nextMember(key)) {
    // The key's view ends with the next call: take it first.
    std::string name(key);
    int64_t value = 0;
    if (!sc.skipNull() && !sc.readInt(value, 0, std::numeric_limits<int64_t>::max())) {
      return false;
    }
    (*group)[std::move(name)] = value;
  }
  return sc.ok();
}

// One view's "zones": a list of objects (or nulls), each with an optional string "name";
// only their number is kept.
bool readZones(json::Scanner& sc, int64_t& zones) {
  zones = 0;
  if (!sc.beginArray()) return false;
  std::string_view key;
  while (sc.nextElement()) {
    ++zones;  // a null entry is an entry all the same
    if (sc.skipNull()) continue;
    if (!sc.beginObject()) return false;
    while (sc.nextMember(key)) {
      std::string_view name;
      const bool read = key == "name" ? sc.skipNull() || sc.readString(name) : sc.skipValue();
      if (!read) return false;
    }
  }
  return sc.ok();
}

// "views": view name → its zone count; a view without "zones" (or null) counts none.
bool readViews(json::Scanner& sc, std::map<std::string, int64_t, std::less<>>& views) {
  if (!sc.beginObject()) return false;
  std::string_view key;
  while (sc.nextMember(key)) {
    int64_t& zones = views[std::string(key)];
    if (sc.skipNull()) continue;
    if (!sc.beginObject()) return false;
    while (sc.nextMember(key)) {
      const bool read = key == "zones" ? sc.skipNull() || readZones(sc, zones) : sc.skipValue();
      if (!read) return false;
    }
  }
  return sc.ok();
}

int64_t counter(const std::optional<BindDoc::Counters>& group, std::string_view name) {
  if (!group) return 0;
  const auto it = group->find(name);
  return it == group->end() ? 0 : it->second;
}

}  // namespace

std::optional<BindDoc> decodeBindDoc(std::string_view text) {
  // One pass over the text in place: the members read are checked and kept, every other
  // part of the document (resolver, memory, sockets, traffic, per-zone statistics…) is
  // checked for well-formedness and skipped without being stored.
  json::Scanner sc(text);
  BindDoc doc;
  if (sc.skipNull()) return sc.finish() ? std::optional(std::move(doc)) : std::nullopt;
  if (!sc.beginObject()) return std::nullopt;
  std::string_view key;
  while (sc.nextMember(key)) {
    std::optional<BindDoc::Counters>* group = nullptr;
    if (key == "opcodes") group = &doc.Opcodes;
    if (key == "rcodes") group = &doc.Rcodes;
    if (key == "nsstats") group = &doc.NSStats;
    if (key == "zonestats") group = &doc.ZoneStats;
    bool read = true;
    if (group != nullptr) {
      // A group given as null reads as absent.
      if (sc.skipNull()) {
        group->reset();
      } else {
        read = readCounters(sc, *group);
      }
    } else if (key == "boot-time" || key == "version") {
      std::string& field = key == "version" ? doc.Version : doc.BootTime;
      read = sc.skipNull() || sc.readString(field);
    } else if (key == "views") {
      read = sc.skipNull() || readViews(sc, doc.Views);
    } else {
      read = sc.skipValue();
    }
    if (!read) return std::nullopt;
  }
  if (!sc.ok() || !sc.finish()) return std::nullopt;
  return doc;
}

std::optional<BindStats> fromBindDoc(const BindDoc& doc) {
  if (!doc.Opcodes && !doc.Rcodes && !doc.NSStats) return std::nullopt;
  BindStats b;
  b.NoError = counter(doc.Rcodes, "NOERROR");
  b.NXDomain = counter(doc.Rcodes, "NXDOMAIN");
  b.Refused = counter(doc.Rcodes, "REFUSED");
  b.ServFail = counter(doc.Rcodes, "SERVFAIL");
  b.FormErr = counter(doc.Rcodes, "FORMERR");
  b.Queries = counter(doc.Opcodes, "QUERY");
  b.Updates = counter(doc.Opcodes, "UPDATE");
  b.Notifies = counter(doc.Opcodes, "NOTIFY");
  b.ReqV4 = counter(doc.NSStats, "Requestv4");
  b.ReqV6 = counter(doc.NSStats, "Requestv6");
  b.ReqTCP = counter(doc.NSStats, "ReqTCP");
  b.AuthRej = counter(doc.NSStats, "AuthQryRej");
  b.RecRej = counter(doc.NSStats, "RecQryRej");
  const auto& zs = doc.ZoneStats;
  b.NotifyIn = addSat(counter(zs, "NotifyInv4"), counter(zs, "NotifyInv6"));
  b.NotifyRej = counter(zs, "NotifyRej");
  b.SOAOut = addSat(counter(zs, "SOAOutv4"), counter(zs, "SOAOutv6"));
  b.AXFRReq = addSat(counter(zs, "AXFRReqv4"), counter(zs, "AXFRReqv6"));
  b.IXFRReq = addSat(counter(zs, "IXFRReqv4"), counter(zs, "IXFRReqv6"));
  b.XfrSuccess = counter(zs, "XfrSuccess");
  b.XfrFail = counter(zs, "XfrFail");
  b.Version = doc.Version;
  if (auto boot = timefmt::parseRfc3339(doc.BootTime)) {
    b.BootTS = std::chrono::floor<std::chrono::seconds>(*boot).time_since_epoch().count();
  }
  for (const auto& [view, zones] : doc.Views) {
    if (view != "_bind") b.Zones = addSat(b.Zones, zones);
  }
  return b;
}

namespace {

// The port of an address "http://127.0.0.1:<port>/…", 0 for any other address.
uint16_t loopbackPort(std::string_view url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return 0;
  url.remove_prefix(kPrefix.size());
  const std::string_view digits = url.substr(0, url.find('/'));
  const std::optional<uint64_t> port = text::parseUint(digits);
  return port && *port <= 65535 ? static_cast<uint16_t>(*port) : 0;
}

}  // namespace

BindReader::BindReader(HostFs host, Logger* log)
    : BindReader(std::move(host), log, std::string(kBindURL)) {}

BindReader::BindReader(HostFs host, Logger* log, std::string url, BindSeams seams)
    : host_(std::move(host)),
      log_(log),
      url_(std::move(url)),
      port_(loopbackPort(url_)),
      seams_(std::move(seams)),
      query_(std::make_unique<ListenerQuery>()),
      // The channel is on this host: never a proxy named by the environment.
      http_(std::make_unique<transport::Http>(transport::HttpOptions{
          .timeout = kBindTimeout, .caFile = "", .proxyFromEnvironment = false})) {}

BindReader::~BindReader() { stop(); }

void BindReader::start() {
  std::lock_guard lock(bindCache_.mu);
  if (bindCache_.threaded) return;
  fetcher_ = std::jthread([this](const std::stop_token& stop) { fetchLoop(stop); });
  bindCache_.threaded = true;
}

void BindReader::stop() {
  if (!fetcher_.joinable()) return;
  // Wakes the thread's wait and cancels a request under way.
  fetcher_.request_stop();
  fetcher_.join();
  std::lock_guard lock(bindCache_.mu);
  bindCache_.threaded = false;
  bindCache_.fetching = false;
  bindCache_.idle.notify_all();
}

void BindReader::fetchLoop(const std::stop_token& stop) {
  nameThisThread("qv-dns");
  BindCache& c = bindCache_;
  std::unique_lock lock(c.mu);
  for (;;) {
    if (!c.wanted.wait(lock, stop, [&] { return c.fetching; })) return;
    lock.unlock();
    std::optional<BindStats> r = readBind(Context().withStop(stop));
    lock.lock();
    c.failed = !r;
    if (r) c.last = std::move(r);
    c.fetching = false;
    c.idle.notify_all();
  }
}

void BindReader::waitIdle() {
  std::unique_lock lock(bindCache_.mu);
  bindCache_.idle.wait(lock, [&] { return !bindCache_.fetching; });
}

bool BindReader::trusted(const std::vector<Listener>& listeners) {
  // The same sockets as last time keep their verdict: a socket's owner never changes, and
  // the processes are then not read again.
  if (!listeners.empty() && listeners == trustedListeners_) return true;
  const std::optional<std::string> why = distrust(
      listeners, [&](const Listener& l) { return dnsServerHolds(host_, l.inode); });
  if (!why) {
    trustedListeners_ = listeners;
    return true;
  }
  // Nothing listening is no one's forgery: not logged.
  if (!why->empty() && log_ != nullptr && !refusalLogged_.exchange(true)) {
    log_->warn("leaving out the DNS statistics: the channel is not the DNS server's",
               {{"address", "127.0.0.1:" + std::to_string(port_)}, {"why", *why}});
  }
  return false;
}

std::vector<Listener> BindReader::listeners() {
  return seams_.listeners ? seams_.listeners(port_) : (*query_)(port_);
}

std::optional<BindStats> BindReader::readBind(const Context& ctx) {
  const std::vector<Listener> listeners = this->listeners();
  if (!trusted(listeners)) return std::nullopt;
  Result<transport::HttpReply> reply = http_->get(ctx, url_, kBindMaxBody);
  std::optional<BindDoc> doc;
  if (reply && reply->status == 200 && !reply->truncated) doc = decodeBindDoc(reply->body);
  // The same sockets still listen: no other one can have taken the connection meanwhile.
  if (doc && this->listeners() != listeners) doc.reset();
  if (!doc) {
    // Whatever the connection still holds is not read: the next attempt starts afresh.
    http_->closeConnections();
    return std::nullopt;
  }
  std::optional<BindStats> stats = fromBindDoc(*doc);
  if (stats) refusalLogged_ = false;
  return stats;
}

std::optional<BindStats> BindReader::bind(timefmt::SysTime /*now*/, SteadyTime steady) {
  std::unique_lock lock(bindCache_.mu);
  BindCache& c = bindCache_;
  if (c.fetching || !(c.failed ? c.retry : c.refresh).due(steady)) return c.last;
  c.refresh.mark(steady);
  c.retry.mark(steady);
  if (c.threaded) {
    c.fetching = true;
    c.wanted.notify_one();
    // The answer usually comes within milliseconds: then the sample that asked carries it.
    c.idle.wait_for(lock, seams_.answerWait, [&] { return !c.fetching; });
    return c.last;
  }
  std::optional<BindStats> r = readBind();
  c.failed = !r;
  if (r) c.last = std::move(r);
  return c.last;
}

SourceState BindReader::state() {
  const std::string where = port_ != 0 ? "127.0.0.1:" + std::to_string(port_) : url_;
  std::unique_lock lock(bindCache_.mu);
  SourceState s{.name = "dns"};
  if (!bindCache_.refresh.last() || (bindCache_.fetching && !bindCache_.last)) {
    s.seen = "not asked yet";
  } else if (bindCache_.failed || !bindCache_.last) {
    s.seen = "no DNS server answers on " + where;
  } else {
    s.works = true;
    s.seen = "statistics read from " + where;
  }
  return s;
}

}  // namespace qv::sources
