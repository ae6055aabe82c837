// Firewall packet counters, the "nft" key of a sample. The firewall command reads the named
// counters of nftables (over netlink, or through the nft program when netlink fails) and
// leaves them in a counters file beside the state database; the service's samples take them
// from that file while it is fresh.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "sources/source_state.h"

namespace qv::sources {

// "table/counter" → packets, keys in byte order. Counters of equal table and counter names
// in tables of different families share one key: their packets are added.
using FirewallCounters = std::map<std::string, int64_t>;

void writeFirewallCounters(json::Writer& w, const FirewallCounters& counters);

// The counters file that belongs to a state database: "firewall.json" in its directory.
std::string firewallFile(std::string_view statePath);

// A counters file older than this at sample time is stale.
inline constexpr std::chrono::seconds kFirewallFresh{60};
// A counters file longer than this is not read (tens of thousands of counters).
inline constexpr size_t kFirewallMaxFileBytes = size_t{1} << 20;
// The time limit of the firewall command, which bounds the run of the nft program.
inline constexpr std::chrono::seconds kFirewallTimeout{20};

// A decoded file is kept for as long as the file's identity stays the same, but only once
// its modification time lies this far behind the sample time: a file written again within
// the timestamp granularity of the last one could otherwise look unchanged.
inline constexpr std::chrono::seconds kFirewallSettled{1};

// The counters file as the service reads it: used only while fresh. Keeps the last decoded
// set and reuses it while the file is the same one (device, inode, size, modification and
// change times), so a sample of an unchanged file costs one stat. Used by one thread.
class FirewallFile {
 public:
  explicit FirewallFile(std::string path);

  const std::string& path() const { return path_; }

  // The counter set for the sample at now, or nothing when the path is empty, the file is
  // missing, modified more than 60 s before now (a time after now counts as fresh), longer
  // than kFirewallMaxFileBytes, not one JSON object of 64-bit integers, or empty. The set is
  // shared with later samples of the same file and never changes.
  std::shared_ptr<const FirewallCounters> firewall(timefmt::SysTime now);

  // What the last sample found ("firewall"): how many counters and how old the file was, or
  // why it gave none.
  SourceState state() const;

 private:
  // What a sample found in the file.
  enum class Seen {
    notLooked,    // no sample yet
    missing,      // no file at the path (or no path)
    unreadable,   // stat, open or read failed: seenErrno_
    notRegular,   // a directory, a FIFO, ...
    stale,        // older than kFirewallFresh
    tooLong,      // longer than kFirewallMaxFileBytes
    changing,     // rewritten in place while it was read
    notCounters,  // not one JSON object of 64-bit integers
    counters,     // a set of seenCount_ counters (perhaps none)
  };
  // Records what the sample at now found in a file modified at modified.
  void note(Seen seen, timefmt::SysTime now, timefmt::SysTime modified, int err = 0);
  // What tells one file from another without reading it.
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const Identity&) const = default;
  };
  static Identity identityOf(const struct stat& st);

  std::string path_;
  // The file last decoded and what it gave (null: nothing), while it may be reused.
  std::optional<Identity> kept_;
  std::shared_ptr<const FirewallCounters> keptCounters_;
  Seen keptSeen_ = Seen::notLooked;  // what the kept file held

  Seen seen_ = Seen::notLooked;
  int seenErrno_ = 0;
  int64_t seenAge_ = 0;  // whole seconds between the file's modification and the sample
  size_t seenCount_ = 0;
};

// Decodes the counters file's text; nothing when it is not exactly one JSON object whose
// members are integers within 64 bits.
std::optional<FirewallCounters> decodeFirewallCounters(std::string_view text);

// Writes the set as compact JSON to path + ".tmp." + the process id (mode 0644) and renames
// it to path, so a reader sees the old file or the new one whole. The temporary file is
// always a new one: whatever had its name is removed first, and it is created exclusively
// and never through a symbolic link. Fails with "remove|open|write|chmod|rename <path>:
// <cause>"; a temporary file left by a failed write stays.
Status writeFirewall(const std::string& path, const FirewallCounters& counters);

// The firewall's counters: over netlink, or, when netlink fails, through `nft -j list
// counters` under ctx. Nothing without error when there is no counter, or when netlink
// fails and no nft program exists; the nft program is not tried when netlink works. When
// both fail: "netlink: <netlink's error>; nft: <nft's error>", with the nft error's code.
Result<std::optional<FirewallCounters>> collectFirewall(const Context& ctx);

}  // namespace qv::sources
