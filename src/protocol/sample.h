// Sample: one observation of the host, one per tick. Its JSON form is both the queue's
// payload and the wire form inside a push.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace qv::protocol {

// TCP socket counts of one IP stack ("tcp4", "tcp6").
struct Sockets {
  int32_t InUse = 0;     // "inuse", always written
  int32_t Orphan = 0;    // "orphan", omitted when 0
  int32_t TimeWait = 0;  // "tw", omitted when 0
  int32_t Alloc = 0;     // "alloc", omitted when 0
  int64_t MemBytes = 0;  // "mem", omitted when 0

  bool operator==(const Sockets&) const = default;
};

// Fields in declaration order, which is the order of their keys on the wire.
struct Sample {
  timefmt::SysTime TS{};        // "ts"
  int32_t CPU = 0;              // "cpu"
  int32_t IOWait = 0;           // "iowait" (omitted when 0)
  int32_t Load1 = 0;            // "load1"
  int32_t Load5 = 0;            // "load5" (omitted when 0)
  int32_t Load15 = 0;           // "load15" (omitted when 0)
  int32_t TempC = 0;            // "temp" (omitted when 0)
  int32_t CPUMHz = 0;           // "cpu_mhz" (omitted when 0)
  int64_t MemTotal = 0;         // "mem_total"
  int64_t MemUsed = 0;          // "mem_used"
  int64_t MemAvail = 0;         // "mem_avail"
  int64_t MemFree = 0;          // "mem_free" (omitted when 0)
  int64_t MemBuffers = 0;       // "mem_buffers" (omitted when 0)
  int64_t MemCached = 0;        // "mem_cached" (omitted when 0)
  int64_t SwapUsed = 0;         // "swap_used"
  int64_t SwapTotal = 0;        // "swap_total" (omitted when 0)
  int32_t Procs = 0;            // "procs"
  int64_t NetRx = 0;            // "net_rx"
  int64_t NetTx = 0;            // "net_tx"
  int64_t DiskRead = 0;         // "disk_read"
  int64_t DiskWrite = 0;        // "disk_write"
  int32_t DiskBusy = 0;         // "disk_busy" (omitted when 0)
  int32_t PSICPUSome = 0;       // "psi_cpu" (omitted when 0)
  int32_t PSICPUFull = 0;       // "psi_cpu_full" (omitted when 0)
  int32_t PSIMemSome = 0;       // "psi_mem" (omitted when 0)
  int32_t PSIMemFull = 0;       // "psi_mem_full" (omitted when 0)
  int32_t PSIIOSome = 0;        // "psi_io" (omitted when 0)
  int32_t PSIIOFull = 0;        // "psi_io_full" (omitted when 0)
  int32_t ProcsRunning = 0;     // "procs_running" (omitted when 0)
  int32_t ProcsBlocked = 0;     // "procs_blocked" (omitted when 0)
  int64_t FDsUsed = 0;          // "fds" (omitted when 0)
  int64_t FDsMax = 0;           // "fds_max" (omitted when 0)
  int32_t CPUMHzMin = 0;        // "cpu_mhz_min" (omitted when 0)
  std::optional<Sockets> TCP4;  // "tcp4" (omitted when absent)
  std::optional<Sockets> TCP6;  // "tcp6" (omitted when absent)
  int32_t TCPRetrans = 0;       // "tcp_retrans" (omitted when 0)
  int32_t TCPActiveOpens = 0;   // "tcp_active" (omitted when 0)
  int32_t TCPPassiveOpens = 0;  // "tcp_passive" (omitted when 0)
  int32_t TCPAttemptFails = 0;  // "tcp_fails" (omitted when 0)
  int32_t ListenOverflows = 0;  // "listen_overflow" (omitted when 0)
  int32_t ListenDrops = 0;      // "listen_drops" (omitted when 0)
  int32_t NetErrs = 0;          // "net_errs" (omitted when 0)
  int32_t NetDrops = 0;         // "net_drops" (omitted when 0)
  int64_t ECCCorrected = 0;     // "ecc_ce" (omitted when 0)
  int64_t ECCUncorrected = 0;   // "ecc_ue" (omitted when 0)
  std::string Extra;  // "extra": an encoded JSON object, embedded as it is (omitted when empty)

  bool operator==(const Sample&) const = default;
};

// Appends the JSON encoding of the sample to out. An Extra that is not exactly one JSON
// value is left out (the rest of the sample is kept), so the result always decodes.
void encodeSample(const Sample& s, std::string& out);
std::string encodeSample(const Sample& s);
// Writes the sample as the next value of w (an element of a push's "samples" list),
// embedding Extra without checking it: for samples that came from decodeSample, whose
// Extra is valid by construction.
void writeSample(json::Writer& w, const Sample& s);
// An upper bound of the encoding's length, for reserving a buffer that will not grow.
size_t maxEncodedSize(const Sample& s);

// Reads a queued payload back into a Sample; "extra" keeps its bytes exactly. A payload
// that does not decode gives an error, never a half-filled record.
Result<Sample> decodeSample(std::string_view payload);
// Whether decodeSample would give a sample, by the same scan, building nothing: for a
// payload that is only checked before it is sent as it is.
bool sampleDecodes(std::string_view payload);

}  // namespace qv::protocol
