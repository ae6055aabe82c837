// Filesystems, for the "mounts" key of a sample: the counted ones of the mount table with
// their sizes, and the watch that keeps a hung filesystem from holding the samples.
#pragma once

#include <sys/statfs.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/hostfs.h"
#include "base/json.h"
#include "base/logger.h"

namespace qv::metrics {

struct Mount {
  std::string Path;         // "path"
  int64_t Total = 0;        // "total"
  int64_t Used = 0;         // "used"
  int64_t InodesUsed = 0;   // "inodes_used" (omitted when 0)
  int64_t InodesTotal = 0;  // "inodes_total" (omitted when 0)
};

// Real filesystems of the eight counted types, at most 32, in /proc/mounts order, each
// filesystem once. Never fails: an empty list when nothing qualifies.
std::vector<Mount> readMounts(const HostFs& host);
void writeMounts(json::Writer& w, const std::vector<Mount>& mounts);

// Returns the statfs result for a mount point (as /proc/mounts writes it, octal escapes
// already undone), or nothing when the call fails.
using StatFsFn = std::function<std::optional<struct statfs>(std::string_view)>;

// readMounts for the service, whose samples must not wait on a filesystem that hangs in the
// kernel (a suspended pool, a dying disk behind a queueing multipath device, a frozen
// filesystem). Each statfs runs on a helper thread, and the mounts step waits for the
// answers at most `bound` in all (a mount asked after that budget is spent still gets a
// quarter of it). A mount point that did not answer in time is left out of the samples and is
// not asked again while its call still hangs, so one stuck thread is all it costs; it is
// back in the first sample after the call returns. The logger, when given, hears once when
// a mount point stops answering and once when it answers again.
//
// One per service, used by the sampling task only. Constructing it starts nothing.
class MountWatch {
 public:
  static constexpr std::chrono::milliseconds kBound{1000};

  // statfs of the host's mount points.
  MountWatch(const HostFs& host, Logger* log);
  // statfs answered by statFs (tests hand in one that blocks).
  MountWatch(StatFsFn statFs, Logger* log, std::chrono::milliseconds bound = kBound);
  // Ends the idle helper thread; one stuck in a hung call is left to end by itself.
  ~MountWatch();
  MountWatch(const MountWatch&) = delete;
  MountWatch& operator=(const MountWatch&) = delete;

  // The records readMounts gives, from host's /proc/mounts, each statfs bounded as above.
  std::vector<Mount> readMounts(const HostFs& host);
  // The same from the text of /proc/mounts.
  std::vector<Mount> mountsFrom(std::string_view mountsText);

 private:
  struct Helper;
  using Clock = std::chrono::steady_clock;

  std::optional<struct statfs> ask(const std::string& path, Clock::time_point deadline);
  // Forgets the hung calls that have returned, logging each mount point as back.
  void sweepHung();

  StatFsFn statFs_;
  Logger* log_;
  std::chrono::milliseconds bound_;
  // The idle helper and its thread, started at the first call; null after a hang until
  // the next call starts a fresh one.
  std::shared_ptr<Helper> helper_;
  std::thread thread_;
  // Mount point → the helper stuck in its call.
  std::map<std::string, std::shared_ptr<Helper>, std::less<>> hung_;
};

}  // namespace qv::metrics
