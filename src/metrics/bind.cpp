/*
 * Asks the name server's statistics channel over HTTP and turns the JSON answer into the flat
 * record that goes into a sample. Data runs one way: bind() decides whether a request is due,
 * readBind() makes it, decodeBindDoc() streams the body through BindDocReader into a BindDoc, and
 * fromBindDoc() picks the counters out of that. The cache behind bind(), guarded by its own mutex,
 * keeps the last good record and the time and outcome of the last attempt. writeBindStats() stands
 * apart and works on a finished record.
 */
#include "metrics/bind.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/saturating.h"
#include "transport/http.h"

namespace qv::metrics {

void writeBindStats(json::Writer& w, const BindStats& b) {
  w.beginObject();
  // Zero is dropped here, so whoever reads the JSON has to take a missing key as 0. A record with
  // nothing set is written as an empty object.
  auto counter = [&](std::string_view key, int64_t v) {
    if (v != 0) w.key(key).integer(v);
  };
  counter("noerror", b.NoError);
  counter("nxdomain", b.NXDomain);
  counter("refused", b.Refused);
  counter("servfail", b.ServFail);
  counter("formerr", b.FormErr);
  counter("queries", b.Queries);
  counter("updates", b.Updates);
  counter("notifies", b.Notifies);
  counter("req_v4", b.ReqV4);
  counter("req_v6", b.ReqV6);
  counter("req_tcp", b.ReqTCP);
  counter("auth_rej", b.AuthRej);
  counter("rec_rej", b.RecRej);
  counter("notify_in", b.NotifyIn);
  counter("notify_rej", b.NotifyRej);
  counter("soa_out", b.SOAOut);
  counter("axfr_req", b.AXFRReq);
  counter("ixfr_req", b.IXFRReq);
  counter("xfr_ok", b.XfrSuccess);
  counter("xfr_fail", b.XfrFail);
  if (!b.Version.empty()) w.key("version").string(b.Version);
  counter("boot", b.BootTS);
  counter("zones", b.Zones);
  w.endObject();
}

namespace {

// Reads a statistics document event by event and keeps only what BindDoc holds, so the
// counters of every other part of the document (resolver, memory, sockets, traffic…) are
// checked for well-formedness but never stored.
class BindDocReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The reader fills the caller's document in place and keeps only a reference, so the document
  // must outlive it. After a failed parse it holds whatever was read up to that point.
  explicit BindDocReader(BindDoc& doc) : doc_(doc) {}

  bool null() override {
    // A null stands for an absent member, a zero counter, an empty view or zone entry.
    return scalar(Value::kNull, 0);
  }
  bool boolean(bool /*v*/) override { return scalar(Value::kOther, 0); }
  // The parser reports a number here only when it has a minus sign. So -1 becomes kOther, which a
  // counter group refuses, while -0 arrives as 0 and passes as a count.
  bool number_integer(number_integer_t v) override {
    return scalar(v < 0 ? Value::kOther : Value::kCount, v);
  }
  bool number_unsigned(number_unsigned_t v) override {
    // A value such as 9223372036854775808 fits the parser's unsigned type but not int64_t. As
    // kOther it fails the document inside a counter group and is ignored in a skipped part, where
    // a wrapped negative count could otherwise slip in. Numbers beyond 64 bits come in through
    // number_float and end the same way.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return scalar(Value::kOther, 0);
    }
    return scalar(Value::kCount, static_cast<int64_t>(v));
  }
  bool number_float(number_float_t /*v*/, const string_t& /*s*/) override {
    return scalar(Value::kOther, 0);
  }
  bool string(string_t& v) override {
    if (!expect(Value::kString)) return false;
    if (top() == Frame::kTop) {
      if (key_ == "boot-time") doc_.BootTime = std::move(v);
      if (key_ == "version") doc_.Version = std::move(v);
    }
    return true;
  }
  bool binary(binary_t& /*v*/) override { return false; }

  bool start_object(std::size_t /*n*/) override {
    // Taken before the push below, because the new frame depends on where the object stands, not
    // on the object itself.
    const Frame parent = top();
    if (!expect(Value::kObject)) return false;
    Frame f = Frame::kSkip;
    switch (parent) {
      case Frame::kNone:
        f = Frame::kTop;
        break;
      case Frame::kTop:
        // groupOf() creates the group as soon as its object opens, so "nsstats": {} counts as
        // present even though it holds no counter.
        if (BindDoc::Counters* group = groupOf(key_)) {
          counters_ = group;
          f = Frame::kCounters;
        } else if (key_ == "views") {
          f = Frame::kViews;
        }
        break;
      case Frame::kViews:
        // The lookup creates the view with a count of 0, which is what a view without a "zones"
        // member keeps.
        zones_ = &doc_.Views[key_];
        f = Frame::kView;
        break;
      case Frame::kZones:
        ++*zones_;
        f = Frame::kZone;
        break;
      // Objects inside a view, a zone or a skipped value land here and are skipped with everything
      // below them.
      default:
        break;
    }
    frames_.push_back(f);
    return true;
  }
  // One string serves all depths. That works because every member value directly follows its key,
  // so key_ is fresh whenever a value arrives inside an object. Inside an array it is stale, and
  // there only the frame may decide.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*n*/) override {
    const Frame parent = top();
    if (!expect(Value::kArray)) return false;
    // The count starts again from 0 when the array opens, so a repeated "zones" member replaces
    // the earlier count instead of adding to it.
    if (parent == Frame::kView && key_ == "zones") {
      *zones_ = 0;
      frames_.push_back(Frame::kZones);
    } else {
      frames_.push_back(Frame::kSkip);
    }
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*ex*/) override {
    return false;
  }

 private:
  // Where the reader stands: the document itself, the members read, or a value skipped.
  enum class Frame { kNone, kTop, kCounters, kViews, kView, kZones, kZone, kSkip };
  enum class Value { kNull, kCount, kString, kObject, kArray, kOther };

  Frame top() const { return frames_.empty() ? Frame::kNone : frames_.back(); }

  BindDoc::Counters* groupOf(std::string_view name) {
    std::optional<BindDoc::Counters>* group = nullptr;
    if (name == "opcodes") group = &doc_.Opcodes;
    if (name == "rcodes") group = &doc_.Rcodes;
    if (name == "nsstats") group = &doc_.NSStats;
    if (name == "zonestats") group = &doc_.ZoneStats;
    if (group == nullptr) return nullptr;
    // An existing group is kept, so if a group name occurs twice the two objects merge and the
    // later value of a counter wins.
    if (!*group) group->emplace();
    return &**group;
  }

  // Whether a value of this kind may stand where the reader is.
  bool expect(Value v) const {
    const bool null = v == Value::kNull;
    switch (top()) {
      case Frame::kNone:
        // A bare null is accepted as a document. It leaves BindDoc empty, and fromBindDoc() then
        // gives nothing for it.
        return v == Value::kObject || null;
      case Frame::kTop:
        if (key_ == "boot-time" || key_ == "version") return v == Value::kString || null;
        if (key_ == "opcodes" || key_ == "rcodes" || key_ == "nsstats" || key_ == "zonestats" ||
            key_ == "views") {
          return v == Value::kObject || null;
        }
        return true;
      case Frame::kCounters:
        // This holds for every counter of the group, including those fromBindDoc() never asks for:
        // one negative or fractional value fails the whole document.
        return v == Value::kCount || null;
      case Frame::kViews:
        return v == Value::kObject || null;
      case Frame::kView:
        return key_ != "zones" || v == Value::kArray || null;
      case Frame::kZones:
        return v == Value::kObject || null;
      case Frame::kZone:
        return key_ != "name" || v == Value::kString || null;
      case Frame::kSkip:
        return true;
    }
    return false;
  }

  bool scalar(Value v, int64_t count) {
    if (!expect(v)) return false;
    switch (top()) {
      case Frame::kCounters:
        (*counters_)[key_] = count;
        break;
      case Frame::kTop:
        // Members come in document order, so a null after an object of the same name discards the
        // counters already stored.
        if (v == Value::kNull) clearGroup();
        break;
      case Frame::kViews:
        doc_.Views[key_];
        break;
      case Frame::kZones:
        ++*zones_;  // a null entry is an entry all the same
        break;
      default:
        break;
    }
    return true;
  }

  // A member given as null reads as absent.
  void clearGroup() {
    if (key_ == "opcodes") doc_.Opcodes.reset();
    if (key_ == "rcodes") doc_.Rcodes.reset();
    if (key_ == "nsstats") doc_.NSStats.reset();
    if (key_ == "zonestats") doc_.ZoneStats.reset();
  }

  BindDoc& doc_;
  // Innermost frame last; empty before the root object opens and again after it closes.
  std::vector<Frame> frames_;
  std::string key_;
  BindDoc::Counters* counters_ = nullptr;  // the group being read
  int64_t* zones_ = nullptr;               // the zone count of the view being read
};

int64_t counter(const std::optional<BindDoc::Counters>& group, std::string_view name) {
  if (!group) return 0;
  const auto it = group->find(name);
  return it == group->end() ? 0 : it->second;
}

}  // namespace

// Parsing is strict: text after the closing brace fails it, as does the first callback that
// returns false. The partly filled document is then dropped, so callers get a whole document or
// nothing.
std::optional<BindDoc> decodeBindDoc(std::string_view text) {
  BindDoc doc;
  BindDocReader reader(doc);
  try {
    if (!nlohmann::json::sax_parse(text, &reader)) return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return doc;
}

std::optional<BindStats> fromBindDoc(const BindDoc& doc) {
  // Zone statistics alone are not enough for a record. A group that is present but empty is, and
  // gives a record of zeros.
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
  // IPv4 and IPv6 are counted apart by the server and joined here: 14 and 1 give 15. The sum stops
  // at the largest int64_t instead of overflowing.
  b.NotifyIn = addSat(counter(zs, "NotifyInv4"), counter(zs, "NotifyInv6"));
  b.NotifyRej = counter(zs, "NotifyRej");
  b.SOAOut = addSat(counter(zs, "SOAOutv4"), counter(zs, "SOAOutv6"));
  b.AXFRReq = addSat(counter(zs, "AXFRReqv4"), counter(zs, "AXFRReqv6"));
  b.IXFRReq = addSat(counter(zs, "IXFRReqv4"), counter(zs, "IXFRReqv6"));
  b.XfrSuccess = counter(zs, "XfrSuccess");
  b.XfrFail = counter(zs, "XfrFail");
  b.Version = doc.Version;
  // A boot time that is missing or does not parse leaves BootTS at 0, which the writer omits. The
  // fraction is floored away, so 09:26:53.418 counts as 09:26:53.
  if (auto boot = timefmt::parseRfc3339(doc.BootTime)) {
    b.BootTS = std::chrono::floor<std::chrono::seconds>(*boot).time_since_epoch().count();
  }
  for (const auto& [view, zones] : doc.Views) {
    // Only this exact name is left out, so "_bind2" or "_BIND" still add their zones.
    if (view != "_bind") b.Zones = addSat(b.Zones, zones);
  }
  return b;
}

BindReader::BindReader() : BindReader(std::string(kBindURL)) {}

BindReader::BindReader(std::string url)
    : url_(std::move(url)),
      http_(std::make_unique<transport::Http>(transport::HttpOptions{kBindTimeout, ""})) {}

BindReader::~BindReader() = default;

std::optional<BindStats> BindReader::readBind() {
  Result<transport::HttpReply> reply = http_->get(Context(), url_, kBindMaxBody);
  std::optional<BindDoc> doc;
  // A body cut off at kBindMaxBody is refused before decoding, and so is any status but 200, even
  // with a valid document.
  if (reply && reply->status == 200 && !reply->truncated) doc = decodeBindDoc(reply->body);
  if (!doc) {
    // Whatever the connection still holds is not read: the next attempt starts afresh.
    http_->closeConnections();
    return std::nullopt;
  }
  // This can still be empty when the document decodes but has no counter group. The connection
  // stays open in that case, yet bind() counts it as a failure.
  return fromBindDoc(*doc);
}

std::optional<BindStats> BindReader::bind(timefmt::SysTime now) {
  // Held across the request as well, so callers arriving meanwhile wait for it and then share its
  // outcome instead of asking too.
  std::lock_guard lock(bindCache_.mu);
  BindCache& c = bindCache_;
  // If the clock was set back, now lies before the last attempt and the pause cannot be measured,
  // so the server is asked at once. Otherwise a large step back would silence requests until the
  // clock caught up.
  if (c.attempted && now >= c.attempt) {
    const std::chrono::seconds pause = c.failed ? kBindRetry : kBindRefresh;
    if (now - c.attempt < pause) return c.last;
  }
  c.attempted = true;
  c.attempt = now;
  std::optional<BindStats> r = readBind();
  c.failed = !r;
  // A failure leaves the previous record in place, and it is returned for as long as the failures
  // last. Before the first success that is nothing.
  if (r) c.last = std::move(r);
  return c.last;
}

}  // namespace qv::metrics
