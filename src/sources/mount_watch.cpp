#include "sources/mount_watch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/duration.h"
#include "base/thread_name.h"

namespace qv::sources {

// What the sampling task and one helper thread share. The helper waits for a list of mount
// points to ask about, asks each in turn, posts the answers when all are in and waits again;
// once the watch gives up on it (a call hung), it ends after that call returns.
struct MountWatch::Helper {
  explicit Helper(StatFsFn fn) : statFs(std::move(fn)) {}

  const StatFsFn statFs;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> paths;                     // the mount points asked about
  std::vector<std::optional<struct statfs>> answers;  // for paths[0 .. answers.size())
  Clock::time_point callStarted;                      // when the call under way started
  bool asked = false;  // paths wait for the helper, or for the rest of their answers
  bool quit = false;   // the watch is done with this helper

  static void loop(const std::shared_ptr<Helper>& h) {
    nameThisThread("qv-statfs");
    std::unique_lock lock(h->mu);
    for (;;) {
      h->cv.wait(lock, [&] { return h->asked || h->quit; });
      if (!h->asked) return;
      // The watch is woken once, when all are answered; when its wait runs out first, it
      // reads callStarted to tell a hung call from a list still on its way.
      while (h->answers.size() < h->paths.size()) {
        const std::string path = h->paths[h->answers.size()];
        h->callStarted = Clock::now();
        lock.unlock();
        std::optional<struct statfs> st = h->statFs(path);
        lock.lock();
        h->answers.push_back(st);
        if (h->quit) return;
      }
      h->asked = false;
      h->cv.notify_all();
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
      back = it->second->answers.size() == it->second->paths.size();
    }
    if (!back) {
      ++it;
      continue;
    }
    if (log_) log_->info("the filesystem answers again", {{"path", it->first}});
    it = hung_.erase(it);
  }
}

std::vector<std::optional<struct statfs>> MountWatch::askAll(
    const std::vector<metrics::MountPoint>& points) {
  std::vector<std::optional<struct statfs>> out(points.size());
  // Those still hanging are not asked again, and not waited for.
  std::vector<size_t> pending;
  for (size_t i = 0; i < points.size(); ++i) {
    if (hung_.find(points[i].path) == hung_.end()) pending.push_back(i);
  }
  const Clock::time_point stepDeadline = Clock::now() + bound_;
  size_t done = 0;  // pending[0 .. done) have their answer
  while (done < pending.size()) {
    if (!helper_) {
      auto fresh = std::make_shared<Helper>(statFs_);
      try {
        thread_ = std::thread(&Helper::loop, fresh);
      } catch (const std::system_error&) {
        break;  // no thread to be had: the rest are left out of this sample
      }
      helper_ = std::move(fresh);
    }
    Helper& h = *helper_;
    std::unique_lock lock(h.mu);
    h.paths.clear();
    h.answers.clear();
    for (size_t k = done; k < pending.size(); ++k) h.paths.push_back(points[pending[k]].path);
    h.asked = true;
    h.callStarted = Clock::now();
    h.cv.notify_all();
    // Each call gets what is left of the step's budget, and at least a quarter of it from
    // when it started.
    bool hangs = false;
    while (h.asked && !hangs) {
      const auto deadline = [&] { return std::max(stepDeadline, h.callStarted + bound_ / 4); };
      if (h.cv.wait_until(lock, deadline(), [&] { return !h.asked; })) break;
      hangs = Clock::now() >= deadline();
    }
    for (size_t k = 0; k < h.answers.size(); ++k) out[pending[done + k]] = h.answers[k];
    done += h.answers.size();
    if (!hangs) break;
    // The call hangs: the helper stays with it and ends when it returns; the mount points
    // after it go to a fresh helper.
    const std::string& path = points[pending[done]].path;
    h.paths.resize(h.answers.size() + 1);  // its list ends with the hung call: back once answered
    h.quit = true;
    lock.unlock();
    thread_.detach();
    hung_.emplace(path, std::move(helper_));
    if (log_) {
      log_->warn("the filesystem does not answer, leaving it out of the samples",
                 {{"path", path}, {"waited", Duration(bound_)}});
    }
    ++done;
  }
  return out;
}

std::vector<Mount> MountWatch::mountsFrom(std::string_view mountsText) {
  sweepHung();
  const std::vector<metrics::MountPoint> points = metrics::mountPoints(mountsText);
  const std::vector<std::optional<struct statfs>> answers = askAll(points);
  // mountsOf asks about each point once, in order.
  size_t next = 0;
  std::vector<Mount> mounts =
      metrics::mountsOf(points, [&](std::string_view) { return answers[next++]; });
  answered_ = mounts.size();
  return mounts;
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
