#include "sources/site_log_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qv::sources {

namespace {

// One read of events, and the most reads a drain makes: past them the events still waiting
// are taken as lost (a directory flooded faster than a drain reads it).
constexpr size_t kReadSize = 64 * 1024;
constexpr int kMaxReads = 64;

// What concerns a followed file: written or truncated, its links changed (unlinked), renamed,
// or gone. What concerns its directory: a file created or renamed in under a name, and the
// directory itself moved or deleted.
constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr uint32_t kDirMask =
    IN_CREATE | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr uint32_t kDirGone = IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED;

void erase(std::vector<uint32_t>& v, uint32_t path) {
  if (auto it = std::find(v.begin(), v.end(), path); it != v.end()) v.erase(it);
}

}  // namespace

LogWatch::LogWatch(size_t maxWatches) : maxWatches_(maxWatches) { reset(); }

void LogWatch::reset() {
  watches_.clear();
  fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  initError_ = fd_.valid() ? 0 : errno;
}

int LogWatch::add(const char* self, uint32_t mask, int& err) {
  if (!fd_.valid()) {
    err = initError_;
    return -1;
  }
  const int wd = ::inotify_add_watch(fd_.get(), self, mask);
  if (wd < 0) {
    err = errno;
    return -1;
  }
  if (watches_.size() >= maxWatches_ && !watches_.contains(wd)) {
    ::inotify_rm_watch(fd_.get(), wd);
    err = ENOSPC;
    return -1;
  }
  return wd;
}

int LogWatch::addFile(int fd, uint32_t path, int& err) {
  // Through the descriptor's own name: the very inode that is read, whatever the path now names.
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const int wd = add(self, kFileMask, err);
  if (wd < 0) return -1;
  std::vector<uint32_t>& files = watches_[wd].files;
  if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
  return wd;
}

int LogWatch::addDir(int dirFd, std::string_view name, uint32_t path, int& err) {
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", dirFd);
  const int wd = add(self, kDirMask, err);
  if (wd < 0) return -1;
  Watch& w = watches_[wd];
  w.dir = true;
  w.current = true;  // the directory the path names now, even if it was moved away and back
  auto it = w.names.find(name);
  if (it == w.names.end()) it = w.names.emplace(std::string(name), std::vector<uint32_t>{}).first;
  if (std::find(it->second.begin(), it->second.end(), path) == it->second.end()) {
    it->second.push_back(path);
  }
  return wd;
}

void LogWatch::dropFile(int wd, uint32_t path) {
  auto it = watches_.find(wd);
  if (it == watches_.end()) return;
  erase(it->second.files, path);
  if (!it->second.files.empty()) return;
  ::inotify_rm_watch(fd_.get(), wd);
  watches_.erase(it);
}

void LogWatch::dropDir(int wd, std::string_view name, uint32_t path) {
  auto it = watches_.find(wd);
  if (it == watches_.end()) return;
  std::map<std::string, std::vector<uint32_t>, std::less<>>& names = it->second.names;
  if (auto n = names.find(name); n != names.end()) {
    erase(n->second, path);
    if (n->second.empty()) names.erase(n);
  }
  if (!names.empty()) return;
  ::inotify_rm_watch(fd_.get(), wd);
  watches_.erase(it);
}

bool LogWatch::dirCurrent(int wd) const {
  auto it = watches_.find(wd);
  return it != watches_.end() && it->second.current;
}

bool LogWatch::holds(int wd) const { return watches_.contains(wd); }

bool LogWatch::drainInto(void (*call)(void*, uint32_t), void* f) {
  if (!fd_.valid()) return false;
  if (!buffer_) buffer_.reset(new char[kReadSize]);
  char* const buf = buffer_.get();
  bool lost = false;
  for (int reads = 0; reads < kMaxReads; ++reads) {
    const ssize_t got = ::read(fd_.get(), buf, kReadSize);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return lost;  // EAGAIN: nothing more waits
    for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(got);) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      const char* const name = buf + at + sizeof ev;
      at += sizeof ev + ev.len;
      if ((ev.mask & IN_Q_OVERFLOW) != 0) lost = true;
      auto it = watches_.find(ev.wd);
      if (it == watches_.end()) continue;  // a watch let go of: its last events
      Watch& w = it->second;
      if (!w.dir) {
        for (uint32_t path : w.files) call(f, path);
        if ((ev.mask & IN_IGNORED) != 0) watches_.erase(it);  // unmounted: the kernel let go
        continue;
      }
      if ((ev.mask & kDirGone) != 0) {
        // The path's directory is another now (or none): each of its paths looks again.
        w.current = false;
        for (const auto& [n, paths] : w.names) {
          for (uint32_t path : paths) call(f, path);
        }
        if ((ev.mask & IN_IGNORED) != 0) watches_.erase(it);
        continue;
      }
      if (ev.len == 0) continue;
      auto n = w.names.find(std::string_view(name, ::strnlen(name, ev.len)));
      if (n == w.names.end()) continue;  // a name that is not followed
      for (uint32_t path : n->second) call(f, path);
    }
  }
  return true;  // still more waiting after the most reads a drain makes
}

}  // namespace qv::sources
