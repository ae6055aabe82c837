#include "sources/mount_watch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/duration.h"
#include "base/thread_name.h"

namespace qv::sources {

// What the sampling task and one helper thread share. The helper waits for a mount point to
// ask about, asks, posts the answer and waits again; once the watch gives up on it (its call
// hung), it ends after that call returns.
struct MountWatch::Helper {
  explicit Helper(StatFsFn fn) : statFs(std::move(fn)) {}

  const StatFsFn statFs;
  std::mutex mu;
  std::condition_variable cv;
  std::string path;
  bool asked = false;     // path waits for the helper
  bool answered = false;  // the call returned; answer holds its result
  std::optional<struct statfs> answer;
  bool quit = false;  // the watch is done with this helper

  static void loop(const std::shared_ptr<Helper>& h) {
    nameThisThread("qv-statfs");
    std::unique_lock lock(h->mu);
    for (;;) {
      h->cv.wait(lock, [&] { return h->asked || h->quit; });
      if (!h->asked) return;
      const std::string path = h->path;
      lock.unlock();
      std::optional<struct statfs> st = h->statFs(path);
      lock.lock();
      h->answer = st;
      h->answered = true;
      h->asked = false;
      h->cv.notify_all();
      if (h->quit) return;
    }
  }
};

MountWatch::MountWatch(const HostFs& host, Logger* log)
    : MountWatch([host](std::string_view path) { return host.statFs(path); }, log) {}

MountWatch::MountWatch(StatFsFn statFs, Logger* log, std::chrono::milliseconds bound)
    : statFs_(std::move(statFs)), log_(log), bound_(bound) {}

MountWatch::~MountWatch() {
  if (helper_) {
    {
      std::lock_guard lock(helper_->mu);
      helper_->quit = true;
    }
    helper_->cv.notify_all();
    thread_.join();
  }
}

void MountWatch::sweepHung() {
  for (auto it = hung_.begin(); it != hung_.end();) {
    bool back = false;
    {
      std::lock_guard lock(it->second->mu);
      back = it->second->answered;
    }
    if (!back) {
      ++it;
      continue;
    }
    if (log_) log_->info("the filesystem answers again", {{"path", it->first}});
    it = hung_.erase(it);
  }
}

std::optional<struct statfs> MountWatch::ask(const std::string& path, Clock::time_point deadline) {
  // Still hanging: not asked again, and not waited for.
  if (hung_.find(path) != hung_.end()) return std::nullopt;
  if (!helper_) {
    auto fresh = std::make_shared<Helper>(statFs_);
    try {
      thread_ = std::thread(&Helper::loop, fresh);
    } catch (const std::system_error&) {
      return std::nullopt;  // no thread to be had: the mount is left out of this sample
    }
    helper_ = std::move(fresh);
  }
  Helper& h = *helper_;
  std::unique_lock lock(h.mu);
  h.path = path;
  h.asked = true;
  h.answered = false;
  h.cv.notify_all();
  if (h.cv.wait_until(lock, deadline, [&] { return h.answered; })) {
    h.answered = false;
    return h.answer;
  }
  // The call hangs: the helper stays with it and ends when it returns; the next mount
  // point gets a fresh helper.
  h.quit = true;
  lock.unlock();
  thread_.detach();
  hung_.emplace(path, std::move(helper_));
  if (log_) {
    log_->warn("the filesystem does not answer, leaving it out of the samples",
               {{"path", path}, {"waited", Duration(bound_)}});
  }
  return std::nullopt;
}

std::vector<Mount> MountWatch::mountsFrom(std::string_view mountsText) {
  sweepHung();
  const Clock::time_point start = Clock::now();
  const Clock::time_point stepDeadline = start + bound_;
  std::vector<Mount> mounts = metrics::mountsFrom(mountsText, [&](std::string_view path) {
    const Clock::time_point deadline = std::max(stepDeadline, Clock::now() + bound_ / 4);
    return ask(std::string(path), deadline);
  });
  answered_ = mounts.size();
  return mounts;
}

std::vector<Mount> MountWatch::readMounts(const HostFs& host) {
  return mountsFrom(host.readFile("/proc/mounts"));
}

SourceState MountWatch::state() const {
  SourceState s{.name = "mounts"};
  if (!answered_) {
    s.seen = "not looked at yet";
    return s;
  }
  s.works = hung_.empty();
  s.seen = counted(static_cast<int64_t>(*answered_), "filesystem", "filesystems");
  if (!hung_.empty()) {
    s.seen += ", " + grouped(static_cast<int64_t>(hung_.size())) + " hung: " + hung_.begin()->first;
  }
  return s;
}

}  // namespace qv::sources
