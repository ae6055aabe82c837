/*
 * Turns kernel text files on pressure, process states, file handles, sockets, network and memory
 * errors and watchdogs into structs. Parsing is mostly kept apart from reading: the parse
 * functions take plain text, and thin wrappers fetch it through HostFs. Counters laid out as a
 * line of names over a line of values go through pairs, which writes straight into the caller's
 * fields. One buffer serves several files in turn, so each text has to be parsed before the next
 * read replaces it.
 */
#include "metrics/health.h"

#include <unistd.h>

#include <algorithm>

#include "base/text.h"
#include "metrics/parsers.h"

namespace qv::metrics {

using text::nextField;

// The second field of a line is taken by position, without checking that it is named avg10. A line
// with fewer than two fields is skipped.
Pressure parsePSI(std::string_view text) {
  Pressure p;
  text::eachLine(text, [&](std::string_view line) {
    std::string_view kind = nextField(line);
    std::string_view avg10 = nextField(line);
    if (avg10.empty()) return true;
    const int32_t v = permilleOf(avg10);
    if (kind == "full") {
      p.full = v;
    } else if (kind == "some") {
      p.some = v;
      // Only a "some" line marks the result as found; a "full" line alone fills its value but
      // leaves this false.
      p.found = true;
    }
    return true;
  });
  return p;
}

Pressure readPSI(const HostFs& host, std::string_view resource) {
  std::string path = "/proc/pressure/";
  path.append(resource);
  return parsePSI(host.readFile(path));
}

// Turns a percentage into tenths of a percent: "avg10=2.50" gives 25. A field without "=" gives 0.
int32_t permilleOf(std::string_view field) {
  size_t eq = field.find('=');
  if (eq == std::string_view::npos) return 0;
  return truncTo32(text::doubleOr0(field.substr(eq + 1)) * 10);
}

TaskStates parseProcsState(std::string_view statText) {
  TaskStates t;
  text::eachLine(statText, [&](std::string_view line) {
    // Only lines of exactly two fields count; the prefix test skips the long per-CPU and
    // interrupt lines without walking their fields.
    std::string_view rest = text::trim(line);
    if (!rest.starts_with("procs_")) return true;
    std::string_view name = nextField(rest);
    std::string_view value = nextField(rest);
    if (value.empty() || !nextField(rest).empty()) return true;
    if (name == "procs_running") t.running = clamp32(text::intOr0(value));
    if (name == "procs_blocked") t.blocked = clamp32(text::intOr0(value));
    return true;
  });
  return t;
}

TaskStates procsState(const HostFs& host) { return parseProcsState(host.readFile(kStatPath)); }

// Takes the first and third fields and skips the second: "1952 0 65536" gives 1952 and 65536. With
// fewer than three fields the result stays at its defaults.
FileHandles parseFileNr(std::string_view text) {
  std::string_view rest = text;
  std::string_view used = nextField(rest);
  nextField(rest);
  std::string_view max = nextField(rest);
  if (max.empty()) return {};
  return {text::intOr0(used), text::intOr0(max)};
}

FileHandles fileDescriptors(const HostFs& host) { return parseFileNr(host.readFile(kFileNrPath)); }

// The first TCP or TCP6 line holding at least one name and value decides the result; without one
// nothing is returned. "mem" counts pages: 3 with a page size of 4096 gives 12288 bytes.
std::optional<protocol::Sockets> parseSockstat(std::string_view text, int64_t pageSize) {
  std::optional<protocol::Sockets> out;
  text::eachLine(text, [&](std::string_view line) {
    std::string_view rest = line;
    std::string_view label = nextField(rest);
    if (label != "TCP:" && label != "TCP6:") return true;
    // Keeps the start of the pairs, because the field count check below consumes rest.
    std::string_view pairsText = rest;
    if (nextField(rest).empty() || nextField(rest).empty()) return true;  // fewer than 3 fields
    protocol::Sockets s;
    for (;;) {
      std::string_view name = nextField(pairsText);
      std::string_view value = nextField(pairsText);
      if (value.empty()) break;
      auto v = text::parseInt(value);
      // Drops this pair only; name and value were both consumed, so the following pairs stay
      // aligned.
      if (!v) continue;
      if (name == "inuse") {
        s.InUse = clamp32(*v);
      } else if (name == "orphan") {
        s.Orphan = clamp32(*v);
      } else if (name == "tw") {
        s.TimeWait = clamp32(*v);
      } else if (name == "alloc") {
        s.Alloc = clamp32(*v);
      } else if (name == "mem") {
        s.MemBytes = scaleOr0(*v, pageSize);
      }
    }
    out = s;
    return false;
  });
  return out;
}

std::optional<protocol::Sockets> readSockstat(const HostFs& host, std::string_view path) {
  return parseSockstat(host.readFile(path), pageSize());
}

// Looks for two adjacent lines with the prefix, names above values: "Tcp: ActiveOpens RetransSegs"
// over "Tcp: 3 7" stores 3 and 7. Names are matched by column, so their order in wanted is free. A
// target whose name is missing or whose value does not parse is left untouched.
void pairs(std::string_view text, std::string_view prefix, std::span<const PairField> wanted) {
  std::string_view header;
  std::string_view values;
  bool previousMatches = false;
  std::string_view previous;
  text::eachLine(text, [&](std::string_view line) {
    const bool matches = line.starts_with(prefix);
    if (matches && previousMatches) {
      header = previous;
      values = line;
      return false;
    }
    previous = line;
    previousMatches = matches;
    return true;
  });
  if (values.empty()) return;
  // The first field of each line is the group's label.
  nextField(header);
  nextField(values);
  // Bit i set: wanted[i] is still to be found (at most 64 names are looked for).
  const size_t n = std::min<size_t>(wanted.size(), 64);
  // Shifting a 64-bit value by 64 is undefined, so the full set is written out. Two names give
  // binary 11.
  uint64_t left = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
  while (left != 0) {
    const std::string_view name = nextField(header);
    const std::string_view value = nextField(values);
    if (name.empty() || value.empty()) return;
    for (size_t i = 0; i < n; ++i) {
      if ((left >> i & 1) == 0 || wanted[i].name != name) continue;
      if (auto v = text::parseInt(value)) {
        *wanted[i].value = *v;
        // Cleared only after a successful parse, so a later column of the same name can still fill
        // the target.
        left &= ~(uint64_t{1} << i);
      }
      break;
    }
  }
}

// Asks the system once and keeps the answer; 4096 stands in when the call fails.
int64_t pageSize() {
  static const int64_t size = [] {
    long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<int64_t>(v) : int64_t{4096};
  }();
  return size;
}

Counters readCounters(const HostFs& host, const NetDev& dev, HeldFile& snmp, HeldFile& netstat,
                      std::string& buffer) {
  Counters c;
  // The Tcp values must be taken out of buffer before the netstat read below overwrites it.
  snmp.readInto(buffer);
  const PairField tcp[] = {{"RetransSegs", &c.Retrans},
                           {"ActiveOpens", &c.ActiveOpens},
                           {"PassiveOpens", &c.PassiveOpens},
                           {"AttemptFails", &c.AttemptFails}};
  pairs(buffer, "Tcp:", tcp);
  netstat.readInto(buffer);
  const PairField tcpExt[] = {{"ListenOverflows", &c.ListenOverflows},
                              {"ListenDrops", &c.ListenDrops}};
  pairs(buffer, "TcpExt:", tcpExt);
  c.NetErrIn = dev.errIn;
  c.NetErrOut = dev.errOut;
  c.NetDropIn = dev.dropIn;
  c.NetDropOut = dev.dropOut;
  // One listing of the memory controllers serves both counters (a controller without one
  // of the files adds nothing to it). Pattern expansion is costly even where nothing
  // matches, so a host without the EDAC tree, most virtual machines, skips it.
  if (host.exists("/sys/devices/system/edac/mc")) {
    for (const std::string& mc : host.globAll("/sys/devices/system/edac/mc/mc*")) {
      host.readInto(mc + "/ce_count", buffer);
      // Added up over all controllers; text that is not a number adds 0.
      c.ECCCorrected = addSat(c.ECCCorrected, text::intOr0(text::trim(buffer)));
      host.readInto(mc + "/ue_count", buffer);
      c.ECCUncorrected = addSat(c.ECCUncorrected, text::intOr0(text::trim(buffer)));
    }
  }
  return c;
}

Counters readCounters(const HostFs& host) {
  std::string buffer;
  host.readInto(kNetDevPath, buffer);
  const NetDev dev = parseNetDev(buffer);
  HeldFile snmp(host, kSnmpPath);
  HeldFile netstat(host, kNetstatPath);
  return readCounters(host, dev, snmp, netstat, buffer);
}

std::vector<Watchdog> watchdogs(const HostFs& host) {
  std::vector<Watchdog> out;
  if (!host.exists("/sys/class/watchdog")) return out;  // spares the pattern expansion
  std::string buffer;
  for (const std::string& dir : host.globAll("/sys/class/watchdog/watchdog*")) {
    Watchdog d;
    d.Name = dir.substr(dir.rfind('/') + 1);
    host.readInto(dir + "/state", buffer);
    d.State = text::trim(buffer);
    host.readInto(dir + "/identity", buffer);
    d.Identity = text::trim(buffer);
    host.readInto(dir + "/timeout", buffer);
    // The range is checked before narrowing, so an oversized timeout stays unset instead of
    // wrapping.
    if (auto t = text::parseInt(text::trim(buffer)); t && *t >= INT32_MIN && *t <= INT32_MAX) {
      d.Timeout = static_cast<int32_t>(*t);
    }
    // An entry with nothing but its name is dropped. A timeout of 0 counts as present, since the
    // test is whether one was read.
    if (!d.State.empty() || !d.Identity.empty() || d.Timeout) out.push_back(std::move(d));
  }
  return out;
}

void writeWatchdog(json::Writer& w, const Watchdog& d) {
  w.beginObject();
  w.key("name").string(d.Name);
  w.nonEmpty("state", d.State);
  w.nonEmpty("identity", d.Identity);
  if (d.Timeout) w.key("timeout").integer(*d.Timeout);
  w.endObject();
}

void writeWatchdogs(json::Writer& w, const std::vector<Watchdog>& list) {
  w.beginArray();
  for (const Watchdog& d : list) writeWatchdog(w, d);
  w.endArray();
}

}  // namespace qv::metrics
