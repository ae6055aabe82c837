// LogFollower: the service's source of per-site web traffic. It follows each site's access
// and error log by path, reads what was appended since its previous pass from a kept
// position, and counts the lines (site_counts.h). Rotation by rename, copytruncate and
// delete-and-recreate are seen by inode, size and the bytes before the kept position.
// A pass looks only at the paths whose inotify watch fired (site_log_watch.h), the paths
// without a watch, and a slice of the others, so that every path is looked at once in 5
// minutes whatever the events said.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/due.h"
#include "base/fd.h"
#include "base/hostfs.h"
#include "base/logger.h"
#include "base/timefmt.h"
#include "config/site_files.h"
#include "metrics/site_counts.h"
#include "sources/site_log_watch.h"
#include "sources/source_state.h"

namespace qv::sources {

using metrics::LogKind;
using metrics::SiteCounts;
using metrics::SiteTraffic;

using config::SiteFiles;

class LogFollower {
 public:
  // The stored sites' text (the state database's "sites" value), asked at most once a minute.
  using StoredSites = std::function<std::string()>;

  static constexpr std::chrono::seconds kPassEvery{10};
  static constexpr std::chrono::seconds kCheckStoredEvery{60};
  // Every watched path is looked at once in this period, a slice of them each pass.
  static constexpr std::chrono::seconds kRecheckEvery{300};
  // The most files followed: each holds a descriptor. Files named beyond it (in the list's
  // order) are not followed, with one log line each time the list is taken.
  static constexpr size_t kMaxFollowed = 10'000;
  // What one pass reads at most from one file; the rest waits for the next pass.
  static constexpr int64_t kMaxReadPerPass = int64_t{64} << 20;

  // Follows the configured sites when there are any, else the stored ones (read now and
  // again when the text changed, asked at most once a minute); a null stored follows none.
  // Every file that exists now is read from its end. log (may be null) gets one line when a
  // file becomes unreadable and one when it reads again, and one when a path cannot be
  // watched for want of inotify or of watches. maxWatches bounds the watches as if the
  // system's limit were there (tests).
  LogFollower(HostFs host, std::vector<SiteFiles> configured, StoredSites stored, Logger* log,
              SteadyTime steady, size_t maxWatches = LogWatch::kNoLimit);
  ~LogFollower();
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // The per-site counts of the lines appended since the previous pass, ranked as the
  // "sites" record wants (rankSites); empty within 10 s of the previous pass. Called from
  // the sampling task only.
  // The wall time is not used: nothing it reports carries a time.
  std::vector<SiteTraffic> siteTraffic(timefmt::SysTime now, SteadyTime steady);
  // One pass now, whatever the time (tests and benchmarks drive passes with it).
  std::vector<SiteTraffic> pass();

  // How many files are followed (a file named by several sites once).
  size_t followed() const { return files_.size(); }
  // How many of them a pass looks at only when their watches fire (or in their slice).
  size_t watched() const;
  // How many paths the last pass looked at.
  size_t lookedAt() const { return lookedAt_; }

  // What it follows, for `status`: "12 sites followed, 1 unreadable: /var/log/…".
  SourceState state() const;

 private:
  // An open file and where its reading stands.
  struct Cursor {
    Fd fd;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t pos = 0;        // everything before it is counted
    int64_t seenSize = -1;  // the size at which the last read reached the end
    bool skipping = false;  // inside a line that is too long, up to its end
    // The bytes just before pos, to see a file that was emptied and written again past pos.
    std::array<char, 32> tail{};
    uint8_t tailLen = 0;
    int wd = -1;  // the watch of the file, -1 without
  };
  // One followed path.
  struct Followed {
    std::string path;  // as named, for the log lines
    std::string real;  // where it lies under the host root
    LogKind kind = LogKind::kAccess;
    size_t owner = 0;     // the site its counts go to
    Cursor cur;           // the file the path names
    Cursor old;           // the file it named before, read until a pass finds nothing new
    bool fromEnd = true;  // the next open starts at the end (no history)
    bool unreadable = false;
    int dirWd = -1;  // the watch of its directory, -1 without
  };
  struct Site {
    std::string name;
    std::vector<std::string> also;
    SiteCounts counts;
    bool counted = false;  // in counted_
  };

  void follow(const std::vector<SiteFiles>& sites);
  void checkStored(SteadyTime steady);
  // Reads the watch's events into the paths' marks.
  void drainWatch();
  // Whether a pass may leave the path alone until its watches fire: both are there and
  // nothing is left to read.
  bool settled(const Followed& f) const;
  // Watches the path's directory and its open file where they lack a watch; after the limit
  // on watches was met, only when retry says so (the path's slice).
  void watchPath(size_t i, bool retry);
  int watchFile(const Cursor& c, size_t i);
  void unwatchFile(Cursor& c, size_t i);
  // One line, once: a path goes without a watch for want of inotify or of watches.
  void noteUnwatched(int err);
  // Looks at path i (passFile), then marks it for the next pass unless it is settled.
  void lookAt(size_t i, bool retry);
  void passFile(size_t i, bool retry);
  // Zeroes the counts of the sites in counted_, and empties it.
  void clearCounts();
  // Opens the file the path names into c: 0, or the errno value that kept it from being
  // followed (why says so in words when it is not a file to follow).
  int openFile(const Followed& f, Cursor& c, const char*& why);
  // Reads what was appended to c within budget; true when anything new was read.
  // known: the file's stat when the caller already has it (the path names this very file,
  // which the open descriptor keeps from being replaced by another with its inode number).
  bool read(Followed& f, Cursor& c, int64_t& budget, const struct stat* known = nullptr);
  // The file c held is gone from the path: read on from it as old.
  void retire(Followed& f, int64_t& budget);
  // Remembers the bytes before c's position.
  void keepTail(Cursor& c);
  // One log line each way, with the site and the path.
  void unreadable(Followed& f, std::string_view why);
  void readable(Followed& f);

  HostFs host_;
  std::vector<SiteFiles> configured_;
  StoredSites stored_;
  Logger* log_;
  std::string storedText_;
  Due checkDue_{kCheckStoredEvery};
  Due passDue_{kPassEvery};
  std::vector<Site> sites_;
  std::vector<Followed> files_;
  // The one read buffer of every file, made when the first file has something to read.
  std::unique_ptr<char[]> buffer_;
  LogWatch watch_;
  bool watchFull_ = false;  // the limit on watches was met: new ones only in a path's slice
  bool unwatchedLogged_ = false;
  size_t recheckNext_ = 0;  // the first path of the next pass's slice
  // Per path, whether the next pass looks at it (kLookChanged, kLookSlice): scanned instead of
  // the paths, so that a pass over idle paths touches one byte each.
  std::vector<uint8_t> look_;
  // The sites with counts since the last pass, each once.
  std::vector<size_t> counted_;
  size_t lookedAt_ = 0;
};

}  // namespace qv::sources
