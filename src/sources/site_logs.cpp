#include "sources/site_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

#include "sources/site_log_open.h"

namespace qv::sources {

using metrics::kMaxLogLine;

using metrics::LogKind;
using metrics::rankSites;
using metrics::SiteTraffic;

namespace {

// The mark of a file named beyond the bound, in the index of files by path.
constexpr size_t kNotFollowed = ~size_t{0};

// Big enough for a line of the longest length plus the lines around it.
constexpr size_t kBufferSize = 256 * 1024;

// What a path's mark in look_ says: a watch fired (or the path goes without one, or has more
// to read), or its slice of the safety net came.
constexpr uint8_t kLookChanged = 1;
constexpr uint8_t kLookSlice = 2;

// The passes over which every watched path is looked at once.
constexpr size_t kRecheckPasses = LogFollower::kRecheckEvery / LogFollower::kPassEvery;

// The directory of an absolute host path, and the last name in it.
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}
std::string_view nameOf(const std::string& path) {
  return std::string_view(path).substr(path.rfind('/') + 1);
}

}  // namespace

LogFollower::LogFollower(HostFs host, std::vector<SiteFiles> configured, StoredSites stored,
                         Logger* log, SteadyTime steady, size_t maxWatches)
    : host_(std::move(host)),
      configured_(std::move(configured)),
      stored_(std::move(stored)),
      log_(log),
      watch_(maxWatches) {
  checkDue_.mark(steady);
  passDue_.mark(steady);
  if (!configured_.empty()) {
    follow(configured_);
  } else if (stored_) {
    storedText_ = stored_();
    follow(config::parseSiteFiles(storedText_));
  }
  // Every file that exists now starts at its end: no history is counted.
  for (size_t i = 0; i < files_.size(); ++i) lookAt(i, true);
}

LogFollower::~LogFollower() = default;

void LogFollower::follow(const std::vector<SiteFiles>& given) {
  // A file that several sites name goes to the first of them in the list's order.
  const std::vector<SiteFiles> list = config::siteList(given);
  std::map<std::string, Followed> previous;
  for (Followed& f : files_) previous.emplace(f.real, std::move(f));
  files_.clear();
  sites_.clear();
  // The paths are numbered anew: every watch goes with the old instance, and each path is
  // watched again (and looked at) at its next pass.
  if (!previous.empty()) watch_.reset();
  recheckNext_ = 0;

  std::map<std::string, size_t, std::less<>> siteIndex;
  std::map<std::string, size_t, std::less<>> fileIndex;
  size_t named = 0;  // the distinct files the list names, followed or not
  for (const SiteFiles& s : list) {
    auto [site, added] = siteIndex.emplace(s.Site, sites_.size());
    if (added) sites_.push_back(Site{s.Site, {}, {}});
    for (const auto& [path, kind] :
         {std::pair{&s.Access, LogKind::kAccess}, std::pair{&s.Error, LogKind::kError}}) {
      if (path->empty()) continue;
      const std::string real = host_.real(*path);
      if (auto it = fileIndex.find(real); it != fileIndex.end()) {
        if (it->second == kNotFollowed) continue;
        Site& owner = sites_[files_[it->second].owner];
        if (owner.name != s.Site &&
            std::find(owner.also.begin(), owner.also.end(), s.Site) == owner.also.end()) {
          owner.also.push_back(s.Site);
        }
        continue;
      }
      if (files_.size() >= kMaxFollowed) {
        if (fileIndex.emplace(real, kNotFollowed).second) ++named;
        continue;
      }
      ++named;
      fileIndex.emplace(real, files_.size());
      Followed f;
      if (auto old = previous.find(real); old != previous.end()) {
        f = std::move(old->second);
        previous.erase(old);
        f.cur.wd = -1;
        f.old.wd = -1;
        f.dirWd = -1;
      }
      f.path = *path;
      f.real = real;
      f.kind = kind;
      f.owner = site->second;
      files_.push_back(std::move(f));
    }
  }
  look_.assign(files_.size(), kLookChanged);
  counted_.clear();
  // The files no longer named are closed as previous goes.
  if (named > files_.size() && log_ != nullptr) {
    log_->warn("too many site logs: only the first are followed",
               {{"followed", std::to_string(files_.size())}, {"named", std::to_string(named)}});
  }
}

void LogFollower::checkStored(SteadyTime steady) {
  if (!configured_.empty() || !stored_ || !checkDue_.take(steady)) return;
  std::string text = stored_();
  if (text == storedText_) return;
  storedText_ = std::move(text);
  follow(config::parseSiteFiles(storedText_));
  // Files new to the list start at their end, as at the start of the service.
  for (size_t i = 0; i < files_.size(); ++i) {
    const Followed& f = files_[i];
    if (!f.cur.fd.valid() && !f.old.fd.valid() && f.fromEnd) lookAt(i, true);
  }
}

std::vector<SiteTraffic> LogFollower::siteTraffic(timefmt::SysTime /*now*/, SteadyTime steady) {
  checkStored(steady);
  // Every sample takes the events waiting, so that the queue stays short between passes.
  drainWatch();
  if (!passDue_.take(steady)) return {};
  return pass();
}

void LogFollower::drainWatch() {
  if (files_.empty()) return;
  const bool lost = watch_.drain([this](uint32_t i) {
    if (i < look_.size()) look_[i] |= kLookChanged;
  });
  if (lost) {
    for (uint8_t& look : look_) look |= kLookChanged;
  }
}

bool LogFollower::settled(const Followed& f) const {
  return f.dirWd >= 0 && !f.old.fd.valid() &&
         (!f.cur.fd.valid() || (f.cur.wd >= 0 && f.cur.seenSize >= 0));
}

size_t LogFollower::watched() const {
  return static_cast<size_t>(std::count_if(files_.begin(), files_.end(),
                                           [this](const Followed& f) { return settled(f); }));
}

void LogFollower::lookAt(size_t i, bool retry) {
  look_[i] = 0;
  passFile(i, retry);
  if (!settled(files_[i])) look_[i] |= kLookChanged;
}

void LogFollower::clearCounts() {
  for (size_t s : counted_) {
    sites_[s].counts = {};
    sites_[s].counted = false;
  }
  counted_.clear();
}

std::vector<SiteTraffic> LogFollower::pass() {
  // Without an inotify instance (the limit on them was met), one more try each pass: the
  // paths, all looked at every pass meanwhile, are watched as soon as one is had.
  if (!watch_.works() && !files_.empty()) watch_.reset();
  drainWatch();
  clearCounts();  // what was read outside a pass is not reported
  // The safety net: a slice of the paths is looked at whatever their watches said, each path
  // once in kRecheckPasses passes, so no pass looks at all of them.
  const size_t n = files_.size();
  const size_t slice = (n + kRecheckPasses - 1) / kRecheckPasses;
  const size_t first = recheckNext_ < n ? recheckNext_ : 0;
  recheckNext_ = n == 0 ? 0 : (first + slice) % n;
  for (size_t k = 0; k < slice; ++k) look_[(first + k) % n] |= kLookSlice;
  // Only the marks are scanned (a byte a path), not the paths themselves.
  lookedAt_ = 0;
  for (size_t i = 0; i < n; ++i) {
    if (look_[i] == 0) continue;
    lookAt(i, (look_[i] & kLookSlice) != 0);
    ++lookedAt_;
  }
  std::vector<SiteTraffic> out;
  for (size_t s : counted_) {
    if (!sites_[s].counts.empty()) {
      out.push_back(SiteTraffic{sites_[s].name, 0, sites_[s].also, sites_[s].counts});
    }
  }
  clearCounts();
  return rankSites(std::move(out));
}

int LogFollower::openFile(const Followed& f, Cursor& c, const char*& why) {
  Fd fd;
  struct stat st {};
  if (const int err = openLogFile(host_, f.path, fd, st, why); err != 0) return err;
  c = Cursor{};
  c.fd = std::move(fd);
  c.dev = st.st_dev;
  c.ino = st.st_ino;
  return 0;
}

void LogFollower::noteUnwatched(int err) {
  if (err == ENOSPC) watchFull_ = true;
  if (unwatchedLogged_ || log_ == nullptr) return;
  unwatchedLogged_ = true;
  log_->warn("site logs without an inotify watch are checked every pass",
             {{"err", errnoTextLower(err)}});
}

int LogFollower::watchFile(const Cursor& c, size_t i) {
  int err = 0;
  const int wd = watch_.addFile(c.fd.get(), static_cast<uint32_t>(i), err);
  if (wd < 0 && (err == ENOSPC || !watch_.works())) noteUnwatched(err);
  return wd;
}

void LogFollower::unwatchFile(Cursor& c, size_t i) {
  if (c.wd >= 0) watch_.dropFile(c.wd, static_cast<uint32_t>(i));
  c.wd = -1;
}

void LogFollower::watchPath(size_t i, bool retry) {
  Followed& f = files_[i];
  if (!watch_.works()) {
    noteUnwatched(watch_.initError());
    return;
  }
  const bool mayAdd = retry || !watchFull_;
  const auto index = static_cast<uint32_t>(i);
  if (f.dirWd >= 0 && !watch_.dirCurrent(f.dirWd)) {
    watch_.dropDir(f.dirWd, nameOf(f.real), index);
    f.dirWd = -1;
  }
  if (f.dirWd < 0 && mayAdd) {
    // The directory as the path reaches it, under the rules the file is opened by: a link
    // that a customer planted is not followed to watch a directory they chose.
    Fd dir;
    if (openLogDir(host_, dirOf(f.path), dir) == 0) {
      int err = 0;
      f.dirWd = watch_.addDir(dir.get(), nameOf(f.real), index, err);
      if (f.dirWd < 0 && err == ENOSPC) noteUnwatched(err);
    }
  }
  if (f.cur.fd.valid()) {
    if (f.cur.wd >= 0 && !watch_.holds(f.cur.wd)) f.cur.wd = -1;
    if (f.cur.wd < 0 && mayAdd) f.cur.wd = watchFile(f.cur, i);
  }
}

void LogFollower::passFile(size_t i, bool retry) {
  Followed& f = files_[i];
  // The watches come first: whatever changes after them fires one, whatever changed before
  // is seen below.
  watchPath(i, retry);
  int64_t budget = kMaxReadPerPass;
  // The path still names the open file when its last name is that very file (whatever the
  // names before it lead through, only the open descriptor is read); otherwise it is opened
  // anew, under the rules of openLogFile, and may turn out to be the same file after all.
  struct stat st {};
  bool same = f.cur.fd.valid() && ::lstat(f.real.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
              st.st_dev == f.cur.dev && st.st_ino == f.cur.ino;
  const bool known = same;
  const char* why = nullptr;
  Cursor fresh;
  int openErr = 0;
  if (!same) {
    openErr = openFile(f, fresh, why);
    same = openErr == 0 && f.cur.fd.valid() && fresh.dev == f.cur.dev && fresh.ino == f.cur.ino;
  }

  // A file that left the path is kept for at least one more pass (the server may write to
  // it until it reopens its logs), then until a pass finds nothing new in it.
  const bool retiredNow = !same && f.cur.fd.valid();
  if (retiredNow) retire(f, budget);
  if (f.old.fd.valid() && !read(f, f.old, budget) && !retiredNow) f.old.fd.reset();

  if (!same) {
    if (openErr == 0) {
      if (watch_.works() && (retry || !watchFull_)) fresh.wd = watchFile(fresh, i);
      if (f.fromEnd) {
        // History is not counted: start after the last complete line.
        struct stat now {};
        if (::fstat(fresh.fd.get(), &now) == 0 && now.st_size > 0) {
          fresh.pos = now.st_size;
          char last = '\n';
          if (::pread(fresh.fd.get(), &last, 1, now.st_size - 1) == 1 && last != '\n') {
            fresh.skipping = true;
          }
          keepTail(fresh);
        }
      }
      f.cur = std::move(fresh);
      readable(f);
    } else {
      unreadable(f, why != nullptr ? std::string(why) : errnoTextLower(openErr));
      // A file that appears later is read from its start; one that exists but cannot be
      // read is not.
      if (why == nullptr && openErr == ENOENT) f.fromEnd = false;
      return;
    }
  }
  f.fromEnd = false;
  // While the path still names the open file, its stat above is that file's: an idle file
  // costs that one call.
  (void)read(f, f.cur, budget, known ? &st : nullptr);
}

void LogFollower::retire(Followed& f, int64_t& budget) {
  if (f.old.fd.valid()) {
    while (budget > 0 && read(f, f.old, budget)) {
    }
    f.old.fd.reset();
  }
  // A retired file is looked at every pass while it lasts: it needs no watch.
  unwatchFile(f.cur, static_cast<size_t>(&f - files_.data()));
  f.old = std::move(f.cur);
  f.cur = Cursor{};
  // The retired file is read below in this pass; it stays while passes find more in it.
  f.old.seenSize = -1;
}

bool LogFollower::read(Followed& f, Cursor& c, int64_t& budget, const struct stat* known) {
  struct stat st {};
  if (known != nullptr) {
    st = *known;
  } else if (::fstat(c.fd.get(), &st) != 0) {
    unwatchFile(c, static_cast<size_t>(&f - files_.data()));
    c.fd.reset();
    look_[static_cast<size_t>(&f - files_.data())] |= kLookChanged;  // opened anew next pass
    return false;
  }
  const int64_t size = st.st_size;
  if (size == c.seenSize && budget > 0) return false;
  bool rewritten = size < c.pos;
  if (!rewritten && c.tailLen > 0 && size > c.pos) {
    char now[sizeof c.tail];
    rewritten = ::pread(c.fd.get(), now, c.tailLen, c.pos - c.tailLen) != c.tailLen ||
                std::memcmp(now, c.tail.data(), c.tailLen) != 0;
  }
  if (rewritten) {
    // Emptied (copytruncate) and perhaps written again: everything in it is new.
    c.pos = 0;
    c.skipping = false;
    c.tailLen = 0;
  }
  if (size == c.pos && !rewritten) {
    c.seenSize = size;
    return false;
  }

  Site& site = sites_[f.owner];
  if (!site.counted) {
    site.counted = true;
    counted_.push_back(f.owner);
  }
  SiteCounts& counts = site.counts;
  if (!buffer_) buffer_.reset(new char[kBufferSize]);  // once, at the first file that grew
  char* const buf = buffer_.get();
  const int64_t start = c.pos;
  bool atEnd = false;
  while (budget > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(budget, kBufferSize));
    const ssize_t got = ::pread(c.fd.get(), buf, want, c.pos);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      atEnd = true;
      break;
    }
    const size_t n = static_cast<size_t>(got);
    budget -= got;
    size_t from = 0;
    if (c.skipping) {
      const void* nl = std::memchr(buf, '\n', n);
      if (nl == nullptr) {
        c.pos += got;
        continue;
      }
      from = static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1;
      c.skipping = false;
    }
    const void* last = from < n ? ::memrchr(buf + from, '\n', n - from) : nullptr;
    const size_t used = last ? static_cast<size_t>(static_cast<const char*>(last) - buf) + 1 : from;
    countLines(std::string_view(buf + from, used - from), f.kind, counts);
    if (n - used > kMaxLogLine) {
      // A line longer than any log line: one unparsable line, skipped to its end.
      if (f.kind == LogKind::kAccess) {
        ++counts.req;
        ++counts.bad;
      }
      c.skipping = true;
      c.pos += got;
      continue;
    }
    c.pos += static_cast<int64_t>(used);
    if (n < want) {
      atEnd = true;
      break;
    }
  }
  c.seenSize = atEnd ? size : -1;
  keepTail(c);
  return c.pos != start || rewritten;
}

void LogFollower::keepTail(Cursor& c) {
  const int64_t keep = std::min<int64_t>(c.pos, static_cast<int64_t>(c.tail.size()));
  c.tailLen = 0;
  if (keep > 0 &&
      ::pread(c.fd.get(), c.tail.data(), static_cast<size_t>(keep), c.pos - keep) == keep) {
    c.tailLen = static_cast<uint8_t>(keep);
  }
}

void LogFollower::unreadable(Followed& f, std::string_view why) {
  if (f.unreadable) return;
  f.unreadable = true;
  if (log_ != nullptr) {
    log_->warn("site log unreadable",
               {{"site", sites_[f.owner].name}, {"path", f.path}, {"err", why}});
  }
}

void LogFollower::readable(Followed& f) {
  if (!f.unreadable) return;
  f.unreadable = false;
  if (log_ != nullptr) {
    log_->info("site log readable again", {{"site", sites_[f.owner].name}, {"path", f.path}});
  }
}

SourceState LogFollower::state() const {
  SourceState s{.name = "sites", .works = true};
  size_t bad = 0;
  const Followed* first = nullptr;
  for (const Followed& f : files_) {
    if (!f.unreadable) continue;
    if (++bad == 1) first = &f;
  }
  s.seen = grouped(static_cast<int64_t>(sites_.size())) +
           (sites_.size() == 1 ? " site followed" : " sites followed");
  if (sites_.empty()) s.seen = "no site to follow";
  if (first != nullptr) {
    s.works = false;
    s.seen += ", " + grouped(static_cast<int64_t>(bad)) + " unreadable: " + first->path;
  }
  return s;
}

}  // namespace qv::sources
