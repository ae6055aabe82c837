// Sample encoding and decoding, and the body of a 1000-sample push as the delivery builds it
// (every queued payload checked to decode as a sample, then joined as it is), beside the way
// it was built before (every payload decoded, the decoded samples encoded again).
//
// Floors in the same run: copying the payload bytes (the least any encoder must do) and
// parsing the payload into nlohmann's document (the general-purpose peer). Memory: every
// allocation goes through the counting operator new below; the push benchmark reports the
// peak of live bytes above the starting point, against the body size.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "service/delivery.h"

namespace {

std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};

void noteAlloc(void* p) {
  const int64_t live = gLive.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                       static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = gPeak.load(std::memory_order_relaxed);
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
}

void* countedNew(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}

void countedDelete(void* p) {
  if (p == nullptr) return;
  gLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return countedNew(n); }
void* operator new[](size_t n) { return countedNew(n); }
void operator delete(void* p) noexcept { countedDelete(p); }
void operator delete[](void* p) noexcept { countedDelete(p); }
void operator delete(void* p, size_t) noexcept { countedDelete(p); }
void operator delete[](void* p, size_t) noexcept { countedDelete(p); }

namespace {

using qv::protocol::Sample;

// A sample as a busy web server produces it: about 5 KB, most of it in "extra".
Sample typicalSample(int64_t unixSeconds) {
  Sample s;
  s.TS = qv::timefmt::SysTime(std::chrono::seconds(unixSeconds) + std::chrono::milliseconds(417));
  s.CPU = 237;
  s.IOWait = 12;
  s.Load1 = 137;
  s.Load5 = 121;
  s.Load15 = 98;
  s.TempC = 54;
  s.CPUMHz = 2893;
  s.MemTotal = 67271786496;
  s.MemUsed = 23871234048;
  s.MemAvail = 43400552448;
  s.MemFree = 2147483648;
  s.MemBuffers = 1073741824;
  s.MemCached = 38654705664;
  s.SwapUsed = 104857600;
  s.SwapTotal = 8589930496;
  s.Procs = 1873;
  s.NetRx = 12873456;
  s.NetTx = 98234112;
  s.DiskRead = 1048576;
  s.DiskWrite = 7340032;
  s.DiskBusy = 87;
  s.PSICPUSome = 23;
  s.PSIMemSome = 1;
  s.PSIIOSome = 14;
  s.PSIIOFull = 9;
  s.ProcsRunning = 3;
  s.FDsUsed = 28672;
  s.FDsMax = 9223372036854775807;
  s.CPUMHzMin = 1200;
  s.TCP4 = qv::protocol::Sockets{812, 3, 2091, 901, 5242880};
  s.TCP6 = qv::protocol::Sockets{97, 0, 0, 0, 0};
  s.TCPRetrans = 4;
  s.TCPActiveOpens = 31;
  s.TCPPassiveOpens = 412;

  std::string x = R"({"boot_id":"3f1c2a9e-5b7d-4c1e-9a0f-2d6b8e4c7a31","cores":[)";
  for (int i = 0; i < 16; ++i) x += fmt::format("{}{}", i ? "," : "", 1200 + i * 117);
  x += R"j(],"kernel":[{"ts":1773480410,"kind":"oom",)j"
       R"j("text":"Out of memory: Killed process 4121 (php-fpm8.2)"}],)j";
  x += R"("kernel_counts":{"oom":1},"mounts":[)";
  const char* mounts[] = {"/",     "/boot", "/var",        "/var/www",
                          "/home", "/tmp",  "/srv/backup", "/var/lib/mysql"};
  for (int i = 0; i < 8; ++i) {
    x += fmt::format(
        R"({}{{"path":"{}","device":"/dev/nvme0n1p{}","fs":"ext4","size":{},"used":{},"avail":{},"inodes":{},"inodes_used":{}}})",
        i ? "," : "", mounts[i], i + 1, 107374182400LL * (i + 1), 53687091200LL + i * 1234567,
        53687091200LL - i * 1234567, 6553600 * (i + 1), 412345 + i * 1000);
  }
  x += R"(],"temps":{)";
  for (int i = 0; i < 10; ++i) {
    x += fmt::format(R"({}"coretemp/Core {}":{})", i ? "," : "", i, 45 + i);
  }
  x += R"(},"uptime":8734512,"users":[)";
  for (int i = 0; i < 22; ++i) {
    x += fmt::format(
        R"({}{{"name":"client{:02d}","uid":{},"cpu":{},"mem":{},"procs":{},"disk_read":{},"disk_write":{},"kind":"user"}})",
        i ? "," : "", i, 10000 + i, i * 13, 104857600LL * (i + 1), i + 2, i * 4096, i * 8192);
  }
  x += "]}";
  s.Extra = std::move(x);
  return s;
}

const std::string& typicalPayload() {
  static const std::string payload = qv::protocol::encodeSample(typicalSample(1773480413));
  return payload;
}

void BM_CopyPayloadFloor(benchmark::State& state) {
  const std::string& payload = typicalPayload();
  std::string out;
  for (auto _ : state) {
    out.clear();
    out.append(payload);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_CopyPayloadFloor);

void BM_NlohmannParsePeer(benchmark::State& state) {
  const std::string& payload = typicalPayload();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(payload);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_NlohmannParsePeer);

void BM_EncodeSample(benchmark::State& state) {
  const Sample s = typicalSample(1773480413);
  std::string out;
  for (auto _ : state) {
    out.clear();
    qv::protocol::encodeSample(s, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["payload_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeSample);

void BM_DecodeSample(benchmark::State& state) {
  const std::string& payload = typicalPayload();
  for (auto _ : state) {
    auto s = qv::protocol::decodeSample(payload);
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeSample);

// The goal: one encode plus one decode of a typical sample under 20 µs.
void BM_EncodeDecodeSample(benchmark::State& state) {
  const Sample s = typicalSample(1773480413);
  for (auto _ : state) {
    const std::string payload = qv::protocol::encodeSample(s);
    auto back = qv::protocol::decodeSample(payload);
    if (!back) state.SkipWithError(back.error().message().c_str());
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_EncodeDecodeSample)->Unit(benchmark::kMicrosecond);

std::vector<std::string> queuedRows(size_t n) {
  std::vector<std::string> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    rows.push_back(qv::protocol::encodeSample(typicalSample(1773480413 + static_cast<int64_t>(i))));
  }
  return rows;
}

// The least a push body costs: the queued bytes joined into one buffer.
void BM_PushBodyFloor(benchmark::State& state) {
  const auto rows = queuedRows(1000);
  for (auto _ : state) {
    size_t size = 64;
    for (const auto& r : rows) size += r.size() + 1;
    std::string body;
    body.reserve(size);
    body += R"({"version":"0.0.0-dev","interval":1,"samples":[)";
    for (const auto& r : rows) {
      body += r;
      body += ',';
    }
    body.back() = ']';
    body += '}';
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_PushBodyFloor)->Unit(benchmark::kMillisecond);

// Runs build() once per iteration and reports the body size and the peak of live bytes
// above the starting point.
template <typename Build>
void pushBody(benchmark::State& state, const std::vector<std::string>& rows, Build&& build) {
  size_t bodySize = 0;
  int64_t peakExtra = 0;
  for (auto _ : state) {
    const int64_t base = gLive.load();
    gPeak.store(base);
    {
      const std::string body = build(rows);
      bodySize = body.size();
      benchmark::DoNotOptimize(body.data());
    }
    peakExtra = std::max(peakExtra, gPeak.load() - base);
  }
  state.counters["body_bytes"] = static_cast<double>(bodySize);
  state.counters["peak_extra_bytes"] = static_cast<double>(peakExtra);
  state.counters["peak_per_body"] = static_cast<double>(peakExtra) / static_cast<double>(bodySize);
}

// The goal: a 1000-sample push body under 10 ms, peak extra memory under 3x the body; as
// deliver builds it: each row checked to decode, then joined as it is.
void BM_PushBody1000(benchmark::State& state) {
  pushBody(state, queuedRows(1000), [](const std::vector<std::string>& rows) {
    return qv::service::pushBody("0.0.0-dev", std::chrono::seconds(1), rows, nullptr);
  });
}
BENCHMARK(BM_PushBody1000)->Unit(benchmark::kMillisecond);

// The body as it was built before: every row decoded, the samples encoded again.
void BM_PushBodyDecodedAndEncoded1000(benchmark::State& state) {
  pushBody(state, queuedRows(1000), [](const std::vector<std::string>& rows) {
    qv::protocol::Push push;
    push.Version = "0.0.0-dev";
    push.Interval = 1;
    push.Samples.reserve(rows.size());
    for (const auto& r : rows) {
      auto s = qv::protocol::decodeSample(r);
      if (s) push.Samples.push_back(std::move(*s));
    }
    return qv::protocol::encode(push);
  });
}
BENCHMARK(BM_PushBodyDecodedAndEncoded1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
