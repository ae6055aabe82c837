// Health readers: pressure stall information, task states, file handles, TCP socket
// counts, TCP and interface error counters, memory ECC errors and hardware watchdogs.
// Each is a pure parse of text plus a thin read through HostFs; none reports an error: a
// missing file, field or number gives the reader's empty result or 0 for that value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hostfs.h"
#include "base/json.h"
#include "protocol/sample.h"

namespace qv::metrics {

// Pressure of one resource, 10-second averages in permille.
struct Pressure {
  int32_t some = 0;
  int32_t full = 0;
  bool found = false;  // the "some" line was there
};

// The text of a /proc/pressure file. A file with only a "full" line is not found.
Pressure parsePSI(std::string_view text);
// /proc/pressure/<resource> for "cpu", "memory" or "io"; not found when unreadable.
Pressure readPSI(const HostFs& host, std::string_view resource);

// "avg10=1.25" gives 12 (the value × 10, truncated); 0 without "=" or when the value is
// not a number.
int32_t permilleOf(std::string_view field);

struct TaskStates {
  int32_t running = 0;
  int32_t blocked = 0;
};
// "procs_running" and "procs_blocked" of /proc/stat text; 0 when missing.
TaskStates parseProcsState(std::string_view statText);
TaskStates procsState(const HostFs& host);

struct FileHandles {
  int64_t used = 0;
  int64_t max = 0;
};
// /proc/sys/fs/file-nr: allocated and maximum handles; 0, 0 with fewer than 3 fields.
FileHandles parseFileNr(std::string_view text);
FileHandles fileDescriptors(const HostFs& host);

// The TCP line ("TCP:" or "TCP6:", at least 3 fields) of /proc/net/sockstat{,6} text, with
// "mem" converted from pages to bytes; nothing when there is no such line.
std::optional<protocol::Sockets> parseSockstat(std::string_view text, int64_t pageSize);
// Reads the file at path with the system's page size; nothing when unreadable.
std::optional<protocol::Sockets> readSockstat(const HostFs& host, std::string_view path);

// One value wanted from a header/value line pair: the field called name, stored in *value.
struct PairField {
  std::string_view name;
  int64_t* value;
};
// The first header/value line pair that both begin with prefix (as in /proc/net/snmp): for
// each wanted name, *value is set from the first position from the second field on that both
// lines have, whose header is that name and whose value parses as a 64-bit integer. A name
// not found leaves its value as it was. Only the wanted values are parsed, and the walk along
// the lines ends once every name is found (TcpExt holds over a hundred counters). At most
// 64 names.
void pairs(std::string_view text, std::string_view prefix, std::span<const PairField> wanted);

// The cumulative counters that a sample turns into rates (and the ECC running totals).
struct Counters {
  int64_t Retrans = 0;
  int64_t ActiveOpens = 0;
  int64_t PassiveOpens = 0;
  int64_t AttemptFails = 0;
  int64_t ListenOverflows = 0;
  int64_t ListenDrops = 0;
  int64_t NetErrIn = 0;
  int64_t NetErrOut = 0;
  int64_t NetDropIn = 0;
  int64_t NetDropOut = 0;
  int64_t ECCCorrected = 0;
  int64_t ECCUncorrected = 0;

  bool operator==(const Counters&) const = default;
};
// From /proc/net/snmp, /proc/net/netstat, /proc/net/dev and the EDAC memory controllers;
// all zero where nothing is readable.
Counters readCounters(const HostFs& host);

// One hardware watchdog; the optional attributes are present only when their file is
// non-empty (and, for the timeout, parses as a 32-bit integer).
struct Watchdog {
  std::string Name;                // "name"
  std::string State;               // "state", omitted when empty
  std::string Identity;            // "identity", omitted when empty
  std::optional<int32_t> Timeout;  // "timeout", omitted when absent

  bool operator==(const Watchdog&) const = default;
};
// /sys/class/watchdog/watchdog* in byte order, each kept only when it has at least one
// attribute; empty when there is none.
std::vector<Watchdog> watchdogs(const HostFs& host);
void writeWatchdog(json::Writer& w, const Watchdog& d);
void writeWatchdogs(json::Writer& w, const std::vector<Watchdog>& list);

}  // namespace qv::metrics
