// The watch that keeps a filesystem hung in the kernel from holding the samples: statfs on
// a helper thread, each sample's wait bounded.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/hostfs.h"
#include "base/logger.h"
#include "metrics/mounts.h"
#include "sources/source_state.h"

namespace qv::sources {

using metrics::Mount;
using metrics::StatFsFn;

// readMounts for the service, whose samples must not wait on a filesystem that hangs in the
// kernel (a suspended pool, a dying disk behind a queueing multipath device, a frozen
// filesystem). The statfs calls run on a helper thread, all of a sample's mount points handed
// over at once, and the mounts step waits for the answers at most `bound` in all (a mount
// whose call starts after that budget is spent still gets a quarter of it). A mount point that did
// not answer in time is left out of the samples and is not asked again while its call still hangs,
// so one stuck thread is all it costs; it is back in the first sample after the call returns. The
// logger, when given, hears once when a mount point stops answering and once when it answers again.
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

  // The records metrics::readMounts gives, from the text of /proc/mounts, each statfs
  // bounded as above.
  std::vector<Mount> mountsFrom(std::string_view mountsText);

  // What the last sample saw ("mounts"): the filesystems that answered and those that hang.
  SourceState state() const;

 private:
  struct Helper;
  using Clock = std::chrono::steady_clock;

  // The statfs answers for the points, in order; nothing for a point that is hung, or whose
  // call hangs now.
  std::vector<std::optional<struct statfs>> askAll(const std::vector<metrics::MountPoint>& points);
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
  // The filesystems the last sample took; none before the first.
  std::optional<size_t> answered_;
};

}  // namespace qv::sources
