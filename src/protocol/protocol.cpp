#include "protocol/protocol.h"

#include <fmt/format.h>

#include <limits>

#include "base/json_scan.h"

namespace qv::protocol {

namespace {

constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// The longest a string can grow when written: every byte as a \u00XX escape, plus quotes.
size_t maxStringSize(std::string_view s) { return 6 * s.size() + 2; }

size_t maxObjectSize(const json::RawObject& object) {
  size_t n = 2;
  for (const auto& [k, v] : object) n += maxStringSize(k) + 2 + v.size();
  return n;
}

void writeInfo(json::Writer& w, const json::RawObject& info) {
  if (info.empty()) return;
  w.key("info");
  json::writeRawObject(w, info);
}

// Walks the members of a record's object. A JSON null is a record left zero; any other
// value that is not an object is an error. member(sc, key) reads the value of one member
// (or skips it) and returns false on error.
template <typename Member>
Status decodeRecord(std::string_view body, std::string_view what, Member&& member) {
  json::Scanner sc(body);
  if (!sc.skipNull() && sc.beginObject()) {
    std::string_view key;
    while (sc.nextMember(key)) {
      if (!member(sc, key)) break;
    }
  }
  if (!sc.finish()) return Error(fmt::format("{}: {}", what, sc.error()));
  return Status::ok();
}

// A string member: null leaves it as it is.
bool readString(json::Scanner& sc, std::string& out) { return sc.skipNull() || sc.readString(out); }

bool readInt(json::Scanner& sc, int64_t& out) {
  return sc.skipNull() || sc.readInt(out, kMin64, kMax64);
}

// An object of any values, each kept as its encoded bytes; null leaves it empty.
bool readRawObject(json::Scanner& sc, json::RawObject& out) {
  if (sc.skipNull()) return true;
  if (!sc.beginObject()) return false;
  std::string_view key;
  std::string_view raw;
  while (sc.nextMember(key)) {
    std::string name(key);
    if (!sc.skipValue(&raw)) return false;
    out.insert_or_assign(std::move(name), std::string(raw));
  }
  return sc.ok();
}

bool readSamples(json::Scanner& sc, std::vector<Sample>& out) {
  out.clear();
  if (sc.skipNull()) return true;
  if (!sc.beginArray()) return false;
  std::string_view raw;
  while (sc.nextElement()) {
    if (!sc.skipValue(&raw)) return false;
    auto s = decodeSample(raw);
    if (!s) return sc.fail(fmt::format("samples[{}]: {}", out.size(), s.error().message()));
    out.push_back(std::move(*s));
  }
  return sc.ok();
}

}  // namespace

std::string encode(const EnrolRequest& r) {
  std::string out;
  out.reserve(64 + maxStringSize(r.Token) + maxStringSize(r.Name) + maxStringSize(r.Version) +
              maxObjectSize(r.Info));
  json::Writer w(out);
  w.beginObject();
  w.key("token").string(r.Token);
  w.key("name").string(r.Name);
  w.key("version").string(r.Version);
  writeInfo(w, r.Info);
  w.endObject();
  return out;
}

std::string encode(const EnrolResponse& r) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("credential").string(r.Credential);
  w.key("host").string(r.Host);
  w.nonEmpty("error", r.Error);
  w.endObject();
  return out;
}

namespace {

// A push body: the envelope around its samples, each written by writeOne; "samples" is null
// when there are none. size is the longest the body can be, reserved so that it is written
// once and never moved.
template <typename Samples, typename WriteOne>
std::string encodePush(size_t size, std::string_view version, int64_t interval,
                       const Samples& samples, const json::RawObject* info, WriteOne writeOne) {
  std::string out;
  out.reserve(size);
  json::Writer w(out);
  w.beginObject();
  w.key("version").string(version);
  w.key("interval").integer(interval);
  w.key("samples");
  if (samples.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& s : samples) writeOne(w, s);
    w.endArray();
  }
  if (info != nullptr) writeInfo(w, *info);
  w.endObject();
  return out;
}

}  // namespace

std::string encode(const Push& p) {
  size_t size = 64 + maxStringSize(p.Version) + maxObjectSize(p.Info);
  for (const Sample& s : p.Samples) size += maxEncodedSize(s) + 1;
  return encodePush(size, p.Version, p.Interval, p.Samples, &p.Info,
                    [](json::Writer& w, const Sample& s) { writeSample(w, s); });
}

std::string encode(const EncodedPush& p) {
  size_t size = 64 + maxStringSize(p.Version) + (p.Info != nullptr ? maxObjectSize(*p.Info) : 0);
  for (std::string_view s : p.Samples) size += s.size() + 1;
  return encodePush(size, p.Version, p.Interval, p.Samples, p.Info,
                    [](json::Writer& w, std::string_view s) { w.raw(s); });
}

std::string encode(const PushResponse& r) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("stored").integer(r.Stored);
  w.key("dropped").integer(r.Dropped);
  w.nonEmpty("error", r.Error);
  w.endObject();
  return out;
}

Status decode(std::string_view body, EnrolResponse& out) {
  EnrolResponse r;
  Status st = decodeRecord(body, "enrol reply", [&r](json::Scanner& sc, std::string_view key) {
    if (key == "credential") return readString(sc, r.Credential);
    if (key == "host") return readString(sc, r.Host);
    if (key == "error") return readString(sc, r.Error);
    return sc.skipValue();
  });
  if (st) out = std::move(r);
  return st;
}

Status decode(std::string_view body, PushResponse& out) {
  PushResponse r;
  Status st = decodeRecord(body, "push reply", [&r](json::Scanner& sc, std::string_view key) {
    if (key == "stored") return readInt(sc, r.Stored);
    if (key == "dropped") return readInt(sc, r.Dropped);
    if (key == "error") return readString(sc, r.Error);
    return sc.skipValue();
  });
  if (st) out = std::move(r);
  return st;
}

Status decode(std::string_view body, EnrolRequest& out) {
  EnrolRequest r;
  Status st = decodeRecord(body, "enrol request", [&r](json::Scanner& sc, std::string_view key) {
    if (key == "token") return readString(sc, r.Token);
    if (key == "name") return readString(sc, r.Name);
    if (key == "version") return readString(sc, r.Version);
    if (key == "info") return readRawObject(sc, r.Info);
    return sc.skipValue();
  });
  if (st) out = std::move(r);
  return st;
}

Status decode(std::string_view body, Push& out) {
  Push p;
  Status st = decodeRecord(body, "push", [&p](json::Scanner& sc, std::string_view key) {
    if (key == "version") return readString(sc, p.Version);
    if (key == "interval") return readInt(sc, p.Interval);
    if (key == "samples") return readSamples(sc, p.Samples);
    if (key == "info") return readRawObject(sc, p.Info);
    return sc.skipValue();
  });
  if (st) out = std::move(p);
  return st;
}

}  // namespace qv::protocol
