// LogWatch: which of the log follower's paths may have changed, from inotify, so that an idle
// log costs no system call on a pass. Each followed file is watched by its inode (written,
// truncated, renamed, unlinked), and its directory for the path's name (a file created or
// renamed in under it). The directories belong to customers: an event for a name that is not
// followed costs one lookup, and a queue that overflowed says every path may have changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/fd.h"

namespace qv::sources {

class LogWatch {
 public:
  // No bound of its own: only the system's limit on watches.
  static constexpr size_t kNoLimit = ~size_t{0};

  // Makes the inotify instance (when it cannot, nothing is watched: initError() says why).
  // maxWatches bounds the watches held as if the system's limit were there (tests).
  explicit LogWatch(size_t maxWatches = kNoLimit);
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  // Whether there is an instance to watch with.
  bool works() const { return fd_.valid(); }
  // Why there is none: the errno value of inotify_init1, or 0.
  int initError() const { return initError_; }

  // Watches the open file fd (the inode it holds, whatever names it) for the follower's path
  // number path: the watch, or -1 with err set (ENOSPC: the limit on watches is reached).
  int addFile(int fd, uint32_t path, int& err);
  // Watches the directory held by dirFd (an O_PATH handle) for files named name that appear
  // in it, for path; and for the directory itself leaving its place. The watch, or -1 with
  // err set.
  int addDir(int dirFd, std::string_view name, uint32_t path, int& err);
  // Lets go of path's use of a watch; the last use removes it. -1 is no watch.
  void dropFile(int wd, uint32_t path);
  void dropDir(int wd, std::string_view name, uint32_t path);
  // Whether the directory watch still watches what its paths name: false once the directory
  // was moved, deleted or unmounted (its paths watch their directory anew).
  bool dirCurrent(int wd) const;
  // Whether the watch is still held (the kernel lets go of a file's on an unmount).
  bool holds(int wd) const;
  // Drops every watch and starts a new instance (the paths are numbered anew).
  void reset();

  // Reads the waiting events without blocking and calls changed(path) for each path an
  // event may concern (a path may be named more than once). True when events were lost (the
  // queue overflowed, or it held more than one drain reads): every path may have changed.
  template <typename F>
  bool drain(F&& changed) {
    using Call = std::remove_reference_t<F>;
    return drainInto([](void* f, uint32_t path) { (*static_cast<Call*>(f))(path); }, &changed);
  }

 private:
  struct Watch {
    bool dir = false;
    bool current = true;          // a directory still in its place
    std::vector<uint32_t> files;  // a file's paths
    std::map<std::string, std::vector<uint32_t>, std::less<>> names;  // a directory's paths
  };

  int add(const char* self, uint32_t mask, int& err);
  bool drainInto(void (*call)(void*, uint32_t), void* f);

  Fd fd_;
  int initError_ = 0;
  size_t maxWatches_;
  std::unordered_map<int, Watch> watches_;
  std::unique_ptr<char[]> buffer_;  // one read of events
};

}  // namespace qv::sources
