#include "protocol/sample.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "base/json.h"
#include "base/json_scan.h"
#include "base/text.h"

namespace qv::protocol {

namespace {

enum class Type { kTime, kInt32, kInt64, kSockets, kRaw };

// One member of the record: its key, how it is written, and where it lives.
struct Field {
  std::string_view key;
  Type type;
  bool omitEmpty;
  int32_t Sample::*i32 = nullptr;
  int64_t Sample::*i64 = nullptr;
  std::optional<Sockets> Sample::*sockets = nullptr;
};

constexpr Field i32(std::string_view key, int32_t Sample::*m, bool omitEmpty) {
  return {key, Type::kInt32, omitEmpty, m, nullptr, nullptr};
}
constexpr Field i64(std::string_view key, int64_t Sample::*m, bool omitEmpty) {
  return {key, Type::kInt64, omitEmpty, nullptr, m, nullptr};
}
constexpr Field sockets(std::string_view key, std::optional<Sockets> Sample::*m) {
  return {key, Type::kSockets, true, nullptr, nullptr, m};
}

constexpr bool kAlways = false;
constexpr bool kOmit = true;

// The members in declaration order, which is the order of their keys on the wire.
constexpr std::array kFields = {
    Field{"ts", Type::kTime, kAlways},
    i32("cpu", &Sample::CPU, kAlways),
    i32("iowait", &Sample::IOWait, kOmit),
    i32("load1", &Sample::Load1, kAlways),
    i32("load5", &Sample::Load5, kOmit),
    i32("load15", &Sample::Load15, kOmit),
    i32("temp", &Sample::TempC, kOmit),
    i32("cpu_mhz", &Sample::CPUMHz, kOmit),
    i64("mem_total", &Sample::MemTotal, kAlways),
    i64("mem_used", &Sample::MemUsed, kAlways),
    i64("mem_avail", &Sample::MemAvail, kAlways),
    i64("mem_free", &Sample::MemFree, kOmit),
    i64("mem_buffers", &Sample::MemBuffers, kOmit),
    i64("mem_cached", &Sample::MemCached, kOmit),
    i64("swap_used", &Sample::SwapUsed, kAlways),
    i64("swap_total", &Sample::SwapTotal, kOmit),
    i32("procs", &Sample::Procs, kAlways),
    i64("net_rx", &Sample::NetRx, kAlways),
    i64("net_tx", &Sample::NetTx, kAlways),
    i64("disk_read", &Sample::DiskRead, kAlways),
    i64("disk_write", &Sample::DiskWrite, kAlways),
    i32("disk_busy", &Sample::DiskBusy, kOmit),
    i32("psi_cpu", &Sample::PSICPUSome, kOmit),
    i32("psi_cpu_full", &Sample::PSICPUFull, kOmit),
    i32("psi_mem", &Sample::PSIMemSome, kOmit),
    i32("psi_mem_full", &Sample::PSIMemFull, kOmit),
    i32("psi_io", &Sample::PSIIOSome, kOmit),
    i32("psi_io_full", &Sample::PSIIOFull, kOmit),
    i32("procs_running", &Sample::ProcsRunning, kOmit),
    i32("procs_blocked", &Sample::ProcsBlocked, kOmit),
    i64("fds", &Sample::FDsUsed, kOmit),
    i64("fds_max", &Sample::FDsMax, kOmit),
    i32("cpu_mhz_min", &Sample::CPUMHzMin, kOmit),
    sockets("tcp4", &Sample::TCP4),
    sockets("tcp6", &Sample::TCP6),
    i32("tcp_retrans", &Sample::TCPRetrans, kOmit),
    i32("tcp_active", &Sample::TCPActiveOpens, kOmit),
    i32("tcp_passive", &Sample::TCPPassiveOpens, kOmit),
    i32("tcp_fails", &Sample::TCPAttemptFails, kOmit),
    i32("listen_overflow", &Sample::ListenOverflows, kOmit),
    i32("listen_drops", &Sample::ListenDrops, kOmit),
    i32("net_errs", &Sample::NetErrs, kOmit),
    i32("net_drops", &Sample::NetDrops, kOmit),
    i64("ecc_ce", &Sample::ECCCorrected, kOmit),
    i64("ecc_ue", &Sample::ECCUncorrected, kOmit),
    Field{"extra", Type::kRaw, kOmit},
};

struct SocketsField {
  std::string_view key;
  bool omitEmpty;
  int32_t Sockets::*i32 = nullptr;
  int64_t Sockets::*i64 = nullptr;
};

constexpr std::array kSocketsFields = {
    SocketsField{"inuse", kAlways, &Sockets::InUse},
    SocketsField{"orphan", kOmit, &Sockets::Orphan},
    SocketsField{"tw", kOmit, &Sockets::TimeWait},
    SocketsField{"alloc", kOmit, &Sockets::Alloc},
    SocketsField{"mem", kOmit, nullptr, &Sockets::MemBytes},
};

constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();
constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// The longest text a member can take apart from "extra": quotes, colon, comma and the
// longest value of its type ("-9223372036854775808"; a time stamp of at most 36 bytes).
constexpr size_t kLongestInteger = 20;
constexpr size_t kLongestTime = 36;

constexpr size_t socketsMaxSize() {
  size_t n = 2;
  for (const auto& f : kSocketsFields) n += f.key.size() + 4 + kLongestInteger;
  return n;
}

constexpr size_t fixedMaxSize() {
  size_t n = 2;
  for (const auto& f : kFields) {
    n += f.key.size() + 4;
    switch (f.type) {
      case Type::kTime:
        n += kLongestTime;
        break;
      case Type::kInt32:
      case Type::kInt64:
        n += kLongestInteger;
        break;
      case Type::kSockets:
        n += socketsMaxSize();
        break;
      case Type::kRaw:
        break;
    }
  }
  return n;
}

void writeSockets(json::Writer& w, const Sockets& s) {
  w.beginObject();
  for (const auto& f : kSocketsFields) {
    const int64_t v = f.i32 != nullptr ? s.*f.i32 : s.*f.i64;
    if (f.omitEmpty && v == 0) continue;
    w.key(f.key).integer(v);
  }
  w.endObject();
}

// The field named key, trying first the one after the previous match (payloads list their
// keys in declaration order). Nothing for a key the record does not know.
template <size_t N, typename F>
const F* findField(const std::array<F, N>& fields, std::string_view key, size_t& next) {
  if (next < N && fields[next].key == key) return &fields[next++];
  for (size_t i = 0; i < N; ++i) {
    if (fields[i].key == key) {
      next = i + 1;
      return &fields[i];
    }
  }
  return nullptr;
}

// The readers below store what they read into their target, or only check it when the
// target is null: the same scan decides both ways whether a payload decodes.

bool readSockets(json::Scanner& sc, Sockets* s) {
  if (!sc.beginObject()) return false;
  std::string_view key;
  size_t next = 0;
  while (sc.nextMember(key)) {
    const SocketsField* f = findField(kSocketsFields, key, next);
    if (f == nullptr) {
      if (!sc.skipValue()) return false;
    } else if (!sc.skipNull()) {
      int64_t v = 0;
      if (f->i32 != nullptr) {
        if (!sc.readInt(v, kMin32, kMax32)) return false;
        if (s != nullptr) s->*f->i32 = static_cast<int32_t>(v);
      } else {
        if (!sc.readInt(v, kMin64, kMax64)) return false;
        if (s != nullptr) s->*f->i64 = v;
      }
    }
  }
  return sc.ok();
}

// Reads the value of one known member into s. A null leaves the member as it is, except
// that it makes a socket record absent and "extra" empty.
bool readField(json::Scanner& sc, const Field& f, Sample* s) {
  if (sc.skipNull()) {
    if (s != nullptr && f.type == Type::kSockets) (s->*f.sockets).reset();
    if (s != nullptr && f.type == Type::kRaw) s->Extra.clear();
    return true;
  }
  switch (f.type) {
    case Type::kTime: {
      std::string_view text;
      if (!sc.readString(text)) return false;
      const auto t = timefmt::parseRfc3339(text);
      if (!t) return sc.fail(fmt::format("{} is not an RFC 3339 time", text::quote(text)));
      if (s != nullptr) s->TS = *t;
      return true;
    }
    case Type::kInt32: {
      int64_t v = 0;
      if (!sc.readInt(v, kMin32, kMax32)) return false;
      if (s != nullptr) s->*f.i32 = static_cast<int32_t>(v);
      return true;
    }
    case Type::kInt64: {
      int64_t v = 0;
      if (!sc.readInt(v, kMin64, kMax64)) return false;
      if (s != nullptr) s->*f.i64 = v;
      return true;
    }
    case Type::kSockets: {
      if (s == nullptr) return readSockets(sc, nullptr);
      auto& slot = s->*f.sockets;
      if (!slot) slot.emplace();
      return readSockets(sc, &*slot);
    }
    case Type::kRaw: {
      std::string_view raw;
      if (!sc.skipValue(&raw)) return false;
      if (s != nullptr) s->Extra.assign(raw);
      return true;
    }
  }
  return false;
}

// Reads a whole payload into s (or only checks it when s is null); an error when it does
// not decode.
Status scanSample(std::string_view payload, Sample* s) {
  json::Scanner sc(payload);
  std::string_view key;
  const Field* failed = nullptr;
  if (sc.beginObject()) {
    size_t next = 0;
    while (sc.nextMember(key)) {
      const Field* f = findField(kFields, key, next);
      if (f == nullptr ? !sc.skipValue() : !readField(sc, *f, s)) {
        failed = f;
        break;
      }
    }
  }
  if (!sc.finish()) {
    if (failed != nullptr) return Error(fmt::format("sample: \"{}\": {}", failed->key, sc.error()));
    return Error("sample: " + sc.error());
  }
  return Status::ok();
}

void writeFields(json::Writer& w, const Sample& s, bool withExtra) {
  w.beginObject();
  for (const Field& f : kFields) {
    switch (f.type) {
      case Type::kTime:
        w.key(f.key).string(timefmt::utcNano(s.TS));
        break;
      case Type::kInt32:
        if (f.omitEmpty && s.*f.i32 == 0) break;
        w.key(f.key).integer(s.*f.i32);
        break;
      case Type::kInt64:
        if (f.omitEmpty && s.*f.i64 == 0) break;
        w.key(f.key).integer(s.*f.i64);
        break;
      case Type::kSockets:
        if (!(s.*f.sockets)) break;
        w.key(f.key);
        writeSockets(w, *(s.*f.sockets));
        break;
      case Type::kRaw:
        if (!withExtra || s.Extra.empty()) break;
        w.key(f.key).raw(s.Extra);
        break;
    }
  }
  w.endObject();
}

}  // namespace

size_t maxEncodedSize(const Sample& s) { return fixedMaxSize() + s.Extra.size(); }

void writeSample(json::Writer& w, const Sample& s) { writeFields(w, s, true); }

void encodeSample(const Sample& s, std::string& out) {
  // This is where a payload enters the queue: an "extra" that is not one JSON value would
  // make the whole payload undecodable, so it is left out and the rest of the sample kept.
  json::Writer w(out);
  writeFields(w, s, s.Extra.empty() || json::valid(s.Extra));
}

std::string encodeSample(const Sample& s) {
  std::string out;
  out.reserve(maxEncodedSize(s));
  encodeSample(s, out);
  return out;
}

Result<Sample> decodeSample(std::string_view payload) {
  Sample s;
  if (Status st = scanSample(payload, &s); !st) return st.error();
  return s;
}

bool sampleDecodes(std::string_view payload) { return scanSample(payload, nullptr).has_value(); }

}  // namespace qv::protocol
