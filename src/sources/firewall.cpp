#include "sources/firewall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "base/fd.h"
#include "base/hostfs.h"
#include "base/json_scan.h"

namespace qv::sources {

namespace {

// The whole file behind fd into out; false when it cannot be read (errno says why) or holds
// more than max bytes (errno EFBIG).
bool readAtMost(int fd, size_t max, std::string& out) {
  out.clear();
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<size_t>(n) > max) {
      errno = EFBIG;
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// Writes all of text to fd.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void writeFirewallCounters(json::Writer& w, const FirewallCounters& counters) {
  w.beginObject();
  for (const auto& [name, packets] : counters) w.key(name).integer(packets);
  w.endObject();
}

std::string firewallFile(std::string_view statePath) {
  const size_t slash = statePath.rfind('/');
  const std::string dir =
      slash == std::string_view::npos ? "." : std::string(statePath.substr(0, slash + 1));
  return cleanPath(dir + "/firewall.json");
}

FirewallFile::FirewallFile(std::string path) : path_(std::move(path)) {}

FirewallFile::Identity FirewallFile::identityOf(const struct stat& st) {
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

std::shared_ptr<const FirewallCounters> FirewallFile::firewall(timefmt::SysTime now) {
  if (path_.empty()) {
    note(Seen::missing, now, now);
    return nullptr;
  }
  auto modifiedAt = [](const struct stat& s) {
    return timefmt::SysTime{std::chrono::seconds(s.st_mtim.tv_sec) +
                            std::chrono::nanoseconds(s.st_mtim.tv_nsec)};
  };
  // Whether the file a stat described may give counters: there, regular and fresh. If not,
  // what it is is noted. statted: whether the stat succeeded (errno says why not).
  auto usable = [&](bool statted, const struct stat& s) {
    if (!statted) {
      const int err = errno;
      note(err == ENOENT ? Seen::missing : Seen::unreadable, now, now, err);
      return false;
    }
    if (!S_ISREG(s.st_mode)) {
      note(Seen::notRegular, now, now);
      return false;
    }
    if (now - modifiedAt(s) > kFirewallFresh) {
      note(Seen::stale, now, modifiedAt(s));
      return false;
    }
    return true;
  };
  // The steady state: one stat that finds the file decoded last time.
  struct stat st {};
  if (!usable(::stat(path_.c_str(), &st) == 0, st)) return nullptr;
  if (kept_ && *kept_ == identityOf(st)) {
    note(keptSeen_, now, modifiedAt(st));
    return keptCounters_;
  }

  // One descriptor for the status and the bytes, so both belong to the same file even when
  // the command moves a new one into place meanwhile. O_NONBLOCK: a FIFO put there would
  // otherwise hold the sample.
  kept_.reset();
  keptCounters_.reset();
  const Fd file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!usable(file.valid() && ::fstat(file.get(), &st) == 0, st)) return nullptr;
  const timefmt::SysTime modified = modifiedAt(st);
  std::string text;
  if (st.st_size > static_cast<off_t>(kFirewallMaxFileBytes)) {
    note(Seen::tooLong, now, modified);
    return nullptr;
  }
  if (!readAtMost(file.get(), kFirewallMaxFileBytes, text)) {
    const int err = errno;
    note(err == EFBIG ? Seen::tooLong : Seen::unreadable, now, modified, err);
    return nullptr;
  }
  // A file rewritten in place while it was read may have given the start of one version and
  // the rest of another, which can still decode: such a read is not taken. (Its change time
  // is no witness: it also moves when a new file replaces this one, which leaves its bytes.)
  struct stat after {};
  if (::fstat(file.get(), &after) != 0 || after.st_size != st.st_size ||
      after.st_mtim.tv_sec != st.st_mtim.tv_sec || after.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
    note(Seen::changing, now, modified);
    return nullptr;
  }
  std::optional<FirewallCounters> counters = decodeFirewallCounters(text);
  if (counters && !counters->empty()) {
    keptCounters_ = std::make_shared<const FirewallCounters>(std::move(*counters));
  }
  keptSeen_ = counters ? Seen::counters : Seen::notCounters;
  note(keptSeen_, now, modified);
  // Kept only when a later write cannot carry the same times: the file's last change lies
  // a whole second before the sample, far beyond any filesystem's timestamp granularity.
  // The command moves each new file into place, so a new file is a new inode anyway.
  if (now - modified >= kFirewallSettled) kept_ = identityOf(st);
  return keptCounters_;
}

void FirewallFile::note(Seen seen, timefmt::SysTime now, timefmt::SysTime modified, int err) {
  seen_ = seen;
  seenErrno_ = err;
  seenAge_ = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(now - modified).count());
  seenCount_ = seen == Seen::counters && keptCounters_ ? keptCounters_->size() : 0;
}

SourceState FirewallFile::state() const {
  SourceState s{.name = "firewall"};
  const std::string age = grouped(seenAge_) + " s old";
  switch (seen_) {
    case Seen::notLooked:
      s.seen = "not looked at yet";
      break;
    case Seen::missing:
      s.seen = path_.empty() ? "no counters file" : "no counters file at " + path_;
      break;
    case Seen::unreadable:
      s.seen = "cannot read " + path_ + ": " + errnoTextLower(seenErrno_);
      break;
    case Seen::notRegular:
      s.seen = path_ + " is not a regular file";
      break;
    case Seen::stale:
      s.seen = "the counters file is " + age + ", used while at most " +
               grouped(kFirewallFresh.count()) + " s old";
      break;
    case Seen::tooLong:
      s.seen = "the counters file is longer than " +
               grouped(static_cast<int64_t>(kFirewallMaxFileBytes)) + " bytes";
      break;
    case Seen::changing:
      s.seen = "the counters file changed while it was read";
      break;
    case Seen::notCounters:
      s.seen = "the counters file does not hold one JSON object of counts";
      break;
    case Seen::counters:
      s.works = true;
      s.seen = counted(static_cast<int64_t>(seenCount_), "counter", "counters") + ", " + age;
      break;
  }
  return s;
}

std::optional<FirewallCounters> decodeFirewallCounters(std::string_view text) {
  json::Scanner sc(text);
  FirewallCounters counters;
  if (!sc.beginObject()) return std::nullopt;
  std::string_view key;
  while (sc.nextMember(key)) {
    int64_t packets = 0;
    // The key view ends with the next call: take it first.
    std::string name(key);
    if (!sc.readInt(packets, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    // The command writes the keys in byte order: each one then goes in at the end, without
    // a search. A key out of order (or repeated: the last one counts) takes the long way.
    if (counters.empty() || counters.rbegin()->first < name) {
      counters.emplace_hint(counters.end(), std::move(name), packets);
    } else {
      counters.insert_or_assign(std::move(name), packets);
    }
  }
  if (!sc.finish()) return std::nullopt;
  return counters;
}

Status writeFirewall(const std::string& path, const FirewallCounters& counters) {
  std::string encoded;
  json::Writer w(encoded);
  writeFirewallCounters(w, counters);
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  {
    // A new file of our own: whatever holds the name (a file left by a failed run of the same
    // process id, a link someone put there) goes first, and the file is then created
    // exclusively, never through a symbolic link, so no other file can be written to.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
      return errnoError("remove", temporary, errno);
    }
    Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid()) return errnoError("open", temporary, errno);
    // The mode is the file's whatever the umask: the service may read it as another user.
    if (::fchmod(file.get(), 0644) != 0) return errnoError("chmod", temporary, errno);
    if (!writeAll(file.get(), encoded)) return errnoError("write", temporary, errno);
    const int fd = file.release();
    if (::close(fd) != 0) return errnoError("close", temporary, errno);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return errnoError("rename", temporary + " " + path, errno);
  }
  return Status::ok();
}

}  // namespace qv::sources
