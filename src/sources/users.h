// Per-user and per-container usage, the "users" key of a sample: who uses the machine,
// grouped by owner (a container, else the user).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/due.h"
#include "base/hostfs.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "metrics/readers.h"
#include "sources/source_state.h"
#include "sources/string_pool.h"

namespace qv::sources {

using metrics::CpuTimes;

// One owner's use since the previous pass.
struct UserUsage {
  std::string Name;  // "name": "container:<name>", the user name, or the decimal uid
  int64_t UID = 0;   // "uid": uid of the owner's first process met in the pass
  int64_t CPU = 0;   // "cpu": tenths of a percent of one CPU (1000 = one CPU busy throughout)
  int64_t RSS = 0;   // "rss": resident bytes of the owner's processes
  int64_t Mem = 0;   // "mem": share of its control groups' charged memory, omitted when 0
  int64_t N = 0;     // "n": number of processes

  bool operator==(const UserUsage&) const = default;
};

void writeUserUsage(json::Writer& w, const UserUsage& u);
void writeUsers(json::Writer& w, const std::vector<UserUsage>& users);

// One process as the previous pass saw it. Its owner and control group are the walker's
// pooled copies, one for all the processes that share them.
struct ProcCPU {
  int64_t uid = 0;
  const std::string* owner = nullptr;   // as UserUsage::Name; null until it is known
  const std::string* cgroup = nullptr;  // unified control-group path, "" when none
  int64_t jiffies = 0;                  // user + system clock ticks so far
  int64_t kids = 0;  // user + system clock ticks of its waited-for children so far
};

// uid → user name.
using UserNames = std::unordered_map<int64_t, std::string>;

struct ProcUse;  // one process as the accounting of a pass takes it (internal.h)

// The shortest time between two passes of the walk: a pass sooner after the previous one
// gives nothing and changes nothing.
inline constexpr std::chrono::seconds kUserPassEvery{5};

// The walk over the host's process table that tells who uses the machine. One per service:
// it keeps the previous pass's process table and its name caches between passes. Every
// file is read through the HostFs, so the walk runs on a fixture tree as on the host.
class ProcessWalker {
 public:
  // The steady clock, read where a pass reads the machine's CPU counters (tests give a
  // virtual one).
  using SteadyClock = std::function<SteadyTime()>;

  explicit ProcessWalker(
      HostFs host, SteadyClock clock = [] { return std::chrono::steady_clock::now(); });
  ~ProcessWalker();
  ProcessWalker(const ProcessWalker&) = delete;
  ProcessWalker& operator=(const ProcessWalker&) = delete;

  // Per-owner usage since the previous pass, sorted by CPU, then resident memory, both
  // descending. Empty within 5 s of the previous pass (which then changes nothing), on the
  // first pass and when /proc cannot be listed. The pace counts from steady, the sample's
  // steady time; the CPU shares are over the span between the two passes' readings of the
  // machine's CPU counters at the end of their walks, each stamped by the clock as it is
  // read, so a walk that takes long stretches neither the ticks nor the span against the
  // other. Both are steady-clock times: a wall clock set back or forward neither holds a
  // pass back nor distorts the shares; the sample's wall-clock time (now) is not part of
  // what the usage reports. Called from the sampling task only.
  std::vector<UserUsage> sampleUsers(timefmt::SysTime now, SteadyTime steady);

  // What the last pass saw ("users"): how many processes of how many owners, or why it saw
  // none.
  SourceState state() const;

  // The uid → name map of /etc/passwd, read again once it is 60 s old (by the steady clock's
  // now); empty when the file cannot be read. Safe from any thread.
  std::shared_ptr<const UserNames> userNames(SteadyTime now);

  // A container's name from its runtime's configuration (docker, then containerd), else
  // the first 12 characters of the id; cached, failures too, until a pass meets no process
  // in that container. Safe from any thread.
  std::string containerName(std::string_view id);

  // The memory the kernel charges to a control group, bytes; 0 for "", "/", a path with
  // ".." or an unreadable memory.stat.
  int64_t cgroupMemory(std::string_view path);

 private:
  // A process directory of /proc: its name (a pid in decimal) and the pid.
  struct PidName {
    char name[20] = {};
    uint8_t len = 0;
    int64_t pid = 0;

    std::string_view view() const { return {name, len}; }
  };
  // One process of a pass. The table is kept in the listing's name order, so the previous
  // pass is looked up by walking both tables in step.
  struct ProcEntry {
    PidName id;
    ProcCPU proc;
  };
  // A cached container name; seen tells whether a process of the pass runs in it.
  struct ContainerName {
    std::string name;
    bool seen = false;
  };

  // Fills entry.proc's owner and cgroup: taken over from prev when that is the same process
  // with the same uid, else read from the host.
  void ownerOf(int procFd, ProcEntry& entry, const ProcEntry* prev, const UserNames& names);
  // Drops the cached names of the containers that no process of the last pass runs in.
  void forgetContainers();

  HostFs host_;
  // What the last pass saw, for state(): no pass yet, /proc unlistable (listErrno_), or
  // processes_ processes of owners_ owners (none on a pass without a previous one).
  enum class Walked { notYet, unlistable, walked };
  Walked walked_ = Walked::notYet;
  int listErrno_ = 0;
  size_t processes_ = 0;
  std::optional<size_t> owners_;

  SteadyClock clock_;
  Due pass_{kUserPassEvery};          // the walk's passes, by the samples' steady times
  std::vector<ProcEntry> prevProcs_;  // the last pass's table, in name order
  // The owners and control groups of the tables' processes, each held once: thousands of
  // processes share a few of them. What the last pass did not meet is dropped after it.
  StringPool strings_;
  CpuTimes prevBusy_;                     // the machine's CPU counters at the end of the last walk
  std::optional<SteadyTime> prevBusyAt_;  // when they were read: the span's start

  // Scratch space reused from pass to pass, so a steady process table costs no
  // allocation per process.
  std::vector<ProcEntry> next_;
  std::vector<PidName> listing_;
  std::vector<ProcUse> uses_;  // views into next_, which does not grow during a pass
  std::string buffer_;
  std::string path_;

  std::mutex passwdMu_;  // guards the two below
  std::shared_ptr<const UserNames> passwdCache_;
  Due passwdRead_;

  std::mutex containerMu_;  // guards containerNames_
  std::map<std::string, ContainerName, std::less<>> containerNames_;
};

}  // namespace qv::sources
