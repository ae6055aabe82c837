#include "sources/mail_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/fd.h"
#include "base/text.h"

namespace qv::sources {

namespace {

constexpr int64_t kNoTime = std::numeric_limits<int64_t>::max();
// How deep Postfix may hash a queue (hash_queue_depth) and Exim split its spool.
constexpr int kPostfixHashDepth = 4;
constexpr int kEximSplitDepth = 1;

// Postfix's queues, and which of them a message counts to beyond "queued".
enum class Counted { kQueued, kDeferred, kHold };
struct PostfixQueue {
  const char* name;
  Counted also;
};
constexpr PostfixQueue kPostfixQueues[] = {{"maildrop", Counted::kQueued},
                                           {"incoming", Counted::kQueued},
                                           {"active", Counted::kQueued},
                                           {"deferred", Counted::kDeferred},
                                           {"hold", Counted::kHold}};

int base62(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}

bool allBase62(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return base62(c) >= 0; });
}

// Opens the directory name under dir, never through a symbolic link.
Fd openDir(int dir, const char* name) {
  return Fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A directory entry's type, asking the file system only when the listing does not say.
unsigned char entryType(int dir, const dirent& e) {
  if (e.d_type != DT_UNKNOWN) return e.d_type;
  struct stat st {};
  if (::fstatat(dir, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  return DT_UNKNOWN;
}

// The time a queue file was written: its birth where the file system keeps one (Postfix
// moves the file's modification time to the next delivery attempt once it is deferred),
// else its modification time. kNoTime when it is gone.
int64_t arrivalTime(int dir, const char* name) {
  struct statx sx {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BTIME | STATX_MTIME, &sx) !=
      0) {
    return kNoTime;
  }
  if ((sx.stx_mask & STATX_BTIME) != 0) return sx.stx_btime.tv_sec;
  return sx.stx_mtime.tv_sec;
}

// Whether a directory entry is a hash or split level: one letter or digit.
bool isLevel(const char* name) {
  return name[0] != '\0' && name[1] == '\0' && base62(name[0]) >= 0;
}

bool isDot(const char* name) { return name[0] == '.'; }

}  // namespace

void writeMail(json::Writer& w, const MailQueueCount& c) {
  w.beginObject();
  w.key("mta").string(c.mta);
  w.key("queued").integer(c.queued);
  w.nonZero("deferred", c.deferred);
  w.nonZero("hold", c.hold);
  w.nonZero("oldest", c.oldest);
  w.endObject();
}

std::string parsePostfixQueueDirectory(std::string_view mainCf) {
  std::string dir(kPostfixQueueDefault);
  while (!mainCf.empty()) {
    const size_t nl = mainCf.find('\n');
    std::string_view line = mainCf.substr(0, nl);
    mainCf = nl == std::string_view::npos ? std::string_view() : mainCf.substr(nl + 1);
    // A parameter starts at the line's first column; an indented line continues the one
    // before, and "#" starts a comment.
    if (!line.starts_with("queue_directory")) continue;
    line.remove_prefix(std::string_view("queue_directory").size());
    line = text::trim(line);
    if (!line.starts_with('=')) continue;
    const std::string_view value = text::trim(line.substr(1));
    // A later setting wins, as in Postfix.
    if (value.starts_with('/') && value.find_first_of("$#\t ") == std::string_view::npos) {
      dir = std::string(value);
    } else {
      dir = std::string(kPostfixQueueDefault);
    }
  }
  return dir;
}

std::optional<int64_t> parseEximHeaderName(std::string_view name) {
  // "tttttt-pppppp-ff-H" (18) or "tttttt-ppppppppppp-ffff-H" (25).
  size_t pidLen = 0;
  size_t fracLen = 0;
  if (name.size() == 18) {
    pidLen = 6;
    fracLen = 2;
  } else if (name.size() == 25) {
    pidLen = 11;
    fracLen = 4;
  } else {
    return std::nullopt;
  }
  if (!name.ends_with("-H") || name[6] != '-' || name[7 + pidLen] != '-') return std::nullopt;
  const std::string_view time = name.substr(0, 6);
  if (!allBase62(time) || !allBase62(name.substr(7, pidLen)) ||
      !allBase62(name.substr(8 + pidLen, fracLen))) {
    return std::nullopt;
  }
  int64_t t = 0;
  for (char c : time) t = t * 62 + base62(c);
  return t;
}

MailQueue::MailQueue(HostFs host) : host_(std::move(host)) {}

std::optional<MailQueueCount> MailQueue::mail(timefmt::SysTime now, SteadyTime steady) {
  if (!due_.take(steady)) return std::nullopt;
  return walk(now);
}

std::optional<MailQueueCount> MailQueue::walk(timefmt::SysTime now) {
  walked_ = true;
  last_ = walkAny(now);
  return last_;
}

SourceState MailQueue::state() const {
  SourceState s{.name = "mail", .works = true};
  if (!walked_) {
    s.seen = "not looked at yet";
  } else if (!last_) {
    s.seen = "no mail spool (Postfix or Exim)";
  } else {
    s.seen = last_->mta + ": " + grouped(last_->queued) + " queued";
    if (last_->deferred > 0) s.seen += ", " + grouped(last_->deferred) + " deferred";
    if (last_->hold > 0) s.seen += ", " + grouped(last_->hold) + " on hold";
    if (last_->unreadable > 0) {
      s.works = false;
      s.seen += "; " + grouped(last_->unreadable) + " queue directories unreadable";
    }
  }
  return s;
}

std::optional<MailQueueCount> MailQueue::walkAny(timefmt::SysTime now) {
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::string postfix = parsePostfixQueueDirectory(host_.readFile(kPostfixMainCf));
  if (std::optional<MailQueueCount> c = walkPostfix(host_.real(postfix), seconds)) return c;
  memo_.clear();
  for (std::string_view spool : kEximSpools) {
    if (std::optional<MailQueueCount> c = walkExim(host_.real(spool), seconds)) return c;
  }
  return std::nullopt;
}

std::optional<MailQueueCount> MailQueue::walkPostfix(const std::string& dir, int64_t now) {
  const Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return std::nullopt;
  MailQueueCount c{.mta = "postfix"};
  int64_t oldest = kNoTime;
  bool any = false;
  ++walks_;
  for (const PostfixQueue& q : kPostfixQueues) {
    Fd fd = openDir(root.get(), q.name);
    if (!fd.valid()) {
      if (errno != ENOENT) ++c.unreadable;
      continue;
    }
    any = true;
    int64_t count = 0;
    if (!countPostfixDir(std::move(fd), q.name, kPostfixHashDepth, count, oldest)) ++c.unreadable;
    c.queued += count;
    if (q.also == Counted::kDeferred) c.deferred += count;
    if (q.also == Counted::kHold) c.hold += count;
  }
  // A directory that merely has Postfix's name but none of its queues is no Postfix spool.
  if (!any) return std::nullopt;
  std::erase_if(memo_, [this](const auto& m) { return m.second.walk != walks_; });
  if (oldest != kNoTime) c.oldest = std::max<int64_t>(0, now - oldest);
  return c;
}

bool MailQueue::countPostfixDir(Fd dirFd, const std::string& key, int depth, int64_t& count,
                                int64_t& oldest) {
  const Dir list(::fdopendir(dirFd.get()));
  if (!list) return false;
  dirFd.release();  // the listing owns it now
  const int fd = ::dirfd(list.get());
  Memo& memo = memo_[key];
  memo.walk = walks_;
  const Times& before = memo.before;
  Times& now = memo.now;
  now.clear();
  size_t next = 0;  // where the next file of the previous listing is
  std::vector<std::string> levels;
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(list.get());
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    if (isDot(e->d_name)) continue;
    const unsigned char type = entryType(fd, *e);
    if (type == DT_DIR) {
      if (depth > 0 && isLevel(e->d_name)) levels.emplace_back(e->d_name);
      continue;
    }
    if (type != DT_REG) continue;
    int64_t t = kNoTime;
    for (size_t k = next, end = std::min(before.size(), next + kLookAhead); k < end; ++k) {
      if (before[k].first == e->d_ino) {
        t = before[k].second;
        next = k + 1;
        break;
      }
    }
    if (t == kNoTime) {
      t = arrivalTime(fd, e->d_name);
      if (t == kNoTime) continue;  // gone since the listing: delivered, not queued
    }
    ++count;
    oldest = std::min(oldest, t);
    now.emplace_back(e->d_ino, t);
  }
  memo.before.swap(memo.now);
  for (const std::string& level : levels) {
    Fd sub = openDir(fd, level.c_str());
    if (!sub.valid() ||
        !countPostfixDir(std::move(sub), key + "/" + level, depth - 1, count, oldest)) {
      ok = false;
    }
  }
  return ok;
}

std::optional<MailQueueCount> MailQueue::walkExim(const std::string& dir, int64_t now) {
  const Fd spool(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!spool.valid()) return std::nullopt;
  Fd input = openDir(spool.get(), "input");
  if (!input.valid()) return std::nullopt;
  MailQueueCount c{.mta = "exim"};
  int64_t oldest = kNoTime;
  if (!countEximDir(std::move(input), kEximSplitDepth, c.queued, oldest)) ++c.unreadable;
  if (oldest != kNoTime) c.oldest = std::max<int64_t>(0, now - oldest);
  return c;
}

bool MailQueue::countEximDir(Fd dirFd, int depth, int64_t& count, int64_t& oldest) {
  const Dir list(::fdopendir(dirFd.get()));
  if (!list) return false;
  dirFd.release();  // the listing owns it now
  const int fd = ::dirfd(list.get());
  std::vector<std::string> levels;
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(list.get());
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    // The name says what a file is; only a possible level asks for the type.
    if (const std::optional<int64_t> t = parseEximHeaderName(e->d_name)) {
      ++count;
      oldest = std::min(oldest, *t);
    } else if (depth > 0 && isLevel(e->d_name) && entryType(fd, *e) == DT_DIR) {
      levels.emplace_back(e->d_name);
    }
  }
  for (const std::string& level : levels) {
    Fd sub = openDir(fd, level.c_str());
    if (!sub.valid() || !countEximDir(std::move(sub), depth - 1, count, oldest)) ok = false;
  }
  return ok;
}

}  // namespace qv::sources
