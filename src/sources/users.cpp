#include "sources/users.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/error.h"
#include "base/fd.h"
#include "base/json_scan.h"
#include "base/text.h"
#include "metrics/parsers.h"
#include "sources/users_internal.h"

namespace qv::sources {

using metrics::cpuTenths;
using metrics::pageSize;
using metrics::readCPU;
using metrics::scaleOr0;
using metrics::truncTo64;

namespace {

using text::nextField;

constexpr auto kPasswdMaxAge = std::chrono::seconds(60);
constexpr std::string_view kContainerPrefix = "container:";

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The part of a process directory's name after which a file of it is reached:
// "<pid>/stat", built on the stack.
class PidFile {
 public:
  PidFile(std::string_view pid, std::string_view file) {
    std::memcpy(path_, pid.data(), pid.size());
    path_[pid.size()] = '/';
    std::memcpy(path_ + pid.size() + 1, file.data(), file.size());
    path_[pid.size() + 1 + file.size()] = '\0';
  }
  const char* c_str() const { return path_; }

 private:
  char path_[32];  // a name of up to 19 digits, "/" and "cgroup"
};

}  // namespace

void writeUserUsage(json::Writer& w, const UserUsage& u) {
  w.beginObject();
  w.key("name").string(u.Name);
  w.key("uid").integer(u.UID);
  w.key("cpu").integer(u.CPU);
  w.key("rss").integer(u.RSS);
  w.nonZero("mem", u.Mem);
  w.key("n").integer(u.N);
  w.endObject();
}

void writeUsers(json::Writer& w, const std::vector<UserUsage>& users) {
  w.beginArray();
  for (const UserUsage& u : users) writeUserUsage(w, u);
  w.endArray();
}

std::optional<ProcStat> parseProcStat(std::string_view stat) {
  // The last ")" ends the command name, which may hold any byte. memrchr, not rfind, whose
  // byte-at-a-time search cost more than the fields after it.
  if (stat.empty()) return std::nullopt;
  const void* paren = ::memrchr(stat.data(), ')', stat.size());
  if (paren == nullptr) return std::nullopt;
  std::string_view rest =
      stat.substr(static_cast<size_t>(static_cast<const char*>(paren) - stat.data()) + 1);
  // Counting from 0 after the ")": 11 utime, 12 stime, 13 cutime, 14 cstime.
  std::string_view f[15];
  size_t count = 0;
  for (std::string_view v = nextField(rest); !v.empty() && count < 15; v = nextField(rest)) {
    f[count++] = v;
  }
  if (count < 13) return std::nullopt;
  ProcStat s;
  s.jiffies = addSat(text::intOr0(f[11]), text::intOr0(f[12]));
  if (count >= 15) s.kids = addSat(text::intOr0(f[13]), text::intOr0(f[14]));
  return s;
}

int64_t parseStatmResident(std::string_view statm) {
  nextField(statm);
  return text::intOr0(nextField(statm));
}

std::string_view cgroupPath(std::string_view cgroupText) {
  std::string_view found;
  text::eachLine(cgroupText, [&](std::string_view line) {
    if (!line.starts_with("0::")) return true;
    found = text::trim(line.substr(3));
    return false;
  });
  return found;
}

std::string_view containerID(std::string_view path) {
  size_t i = 0;
  while (i < path.size()) {
    if (!isHexDigit(path[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < path.size() && isHexDigit(path[j])) ++j;
    if (j - i == 64) return path.substr(i, 64);
    i = j;
  }
  return {};
}

std::string_view containerOf(std::string_view cgroup) {
  // A "user.slice" component anywhere: a cgroup namespace may show the path below its root.
  constexpr std::string_view kUserSlice = "/user.slice";
  for (size_t at = cgroup.find(kUserSlice); at != std::string_view::npos;
       at = cgroup.find(kUserSlice, at + 1)) {
    const size_t end = at + kUserSlice.size();
    if (end == cgroup.size() || cgroup[end] == '/') return {};
  }
  return containerID(cgroup);
}

std::string containerNameIn(std::string_view configJson) {
  json::Scanner scan(configJson);
  std::string_view key;
  if (!scan.beginObject()) return "";
  while (scan.nextMember(key)) {
    if (key == "Name" && scan.peek() == json::Kind::kString) {
      std::string name;
      return scan.readString(name) ? name : "";
    }
    if (!scan.skipValue()) return "";
  }
  return "";
}

int64_t parseCgroupMemory(std::string_view memoryStat) {
  int64_t sum = 0;
  text::eachLine(memoryStat, [&](std::string_view line) {
    const std::string_view name = nextField(line);
    const std::string_view value = nextField(line);
    if (value.empty() || (name != "anon" && name != "file_mapped")) return true;
    if (const auto v = text::parseInt(value); v && *v > 0) sum = addSat(sum, *v);
    return true;
  });
  return sum;
}

UserNames parseUserNames(std::string_view passwd) {
  UserNames names;
  text::eachLine(passwd, [&](std::string_view line) {
    const size_t first = line.find(':');
    if (first == std::string_view::npos) return true;
    const size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) return true;
    std::string_view uidText = line.substr(second + 1);
    uidText = uidText.substr(0, uidText.find(':'));
    if (const auto uid = text::parseInt(uidText)) names.try_emplace(*uid, line.substr(0, first));
    return true;
  });
  return names;
}

std::vector<UserUsage> accountUsers(std::span<const ProcUse> procs, const PassSpan& span,
                                    const CgroupMemoryFn& cgroupMemory) {
  const double capacity = 100.0 * span.seconds;  // clock ticks count 100 per second
  if (!(capacity > 0)) return {};

  struct Agg {
    std::string_view name;
    int64_t uid = 0;
    int64_t jiffies = 0;
    int64_t rss = 0;
    int64_t n = 0;
    int64_t mem = 0;  // the shares of its control groups' memory
  };
  struct CgroupRss {
    std::string_view cgroup;
    size_t owner = 0;  // index into aggs
    int64_t rss = 0;
  };
  std::vector<Agg> aggs;
  std::unordered_map<std::string_view, size_t> index;
  std::vector<CgroupRss> cgroupRss;
  // At most one per process: reserved at once, so that a large table is not copied as the
  // list grows (the copies would add to the pass's peak memory).
  cgroupRss.reserve(procs.size());
  for (const ProcUse& p : procs) {
    auto [slot, added] = index.try_emplace(p.owner, aggs.size());
    if (added) aggs.push_back(Agg{.name = p.owner, .uid = p.uid});
    Agg& a = aggs[slot->second];
    ++a.n;
    a.rss = addSat(a.rss, p.rss);
    if (!p.cgroup.empty() && p.rss > 0) cgroupRss.push_back({p.cgroup, slot->second, p.rss});
    if (p.before) {
      if (p.now.jiffies >= p.before->jiffies) {
        a.jiffies = addSat(a.jiffies, subSat(p.now.jiffies, p.before->jiffies));
      }
      if (p.now.kids >= p.before->kids) {
        a.jiffies = addSat(a.jiffies, subSat(p.now.kids, p.before->kids));
      }
    }
  }

  const auto ticks = [](int64_t v) { return static_cast<double>(v); };
  double busy = (ticks(span.after.total) - ticks(span.before.total)) -
                ((ticks(span.after.idle) + ticks(span.after.iowait)) -
                 (ticks(span.before.idle) + ticks(span.before.iowait)));
  // The machine is never busier than all its CPUs throughout the span. Its counters still
  // can say a little more: they are whole ticks of each CPU, summed as /proc/stat is read,
  // and the span's ends are stamped beside those reads, not at their very instant (a
  // preempted reader stamps late). Over a 5 s span that is a few ticks in a thousand, enough
  // to put a fully busy machine's shares just above every CPU; a span measured wrongly
  // shows in the shares all the same whenever the machine is not fully busy.
  const int64_t cpus = std::max(span.before.cpus, span.after.cpus);
  if (cpus > 0) busy = std::min(busy, capacity * static_cast<double>(cpus));
  double sum = 0;
  for (const Agg& a : aggs) sum += static_cast<double>(a.jiffies);
  const double scale = busy > 0 && sum > busy ? busy / sum : 1.0;

  // Each control group's memory is shared among its owners by their resident bytes in it.
  std::sort(cgroupRss.begin(), cgroupRss.end(), [](const CgroupRss& a, const CgroupRss& b) {
    return a.cgroup != b.cgroup ? a.cgroup < b.cgroup : a.owner < b.owner;
  });
  for (size_t i = 0; i < cgroupRss.size();) {
    size_t end = i;
    int64_t total = 0;
    while (end < cgroupRss.size() && cgroupRss[end].cgroup == cgroupRss[i].cgroup) {
      total = addSat(total, cgroupRss[end].rss);
      ++end;
    }
    const int64_t mem = total > 0 ? cgroupMemory(cgroupRss[i].cgroup) : 0;
    if (mem > 0) {
      // Each owner's resident bytes within the group, summed over its processes.
      for (size_t k = i; k < end;) {
        const size_t owner = cgroupRss[k].owner;
        int64_t r = 0;
        for (; k < end && cgroupRss[k].owner == owner; ++k) r = addSat(r, cgroupRss[k].rss);
        int64_t share = 0;
        if (r >= total) {
          share = mem;
        } else if (r > 0) {
          share = truncTo64(static_cast<double>(r) * static_cast<double>(mem) /
                            static_cast<double>(total));
        }
        aggs[owner].mem = addSat(aggs[owner].mem, share);
      }
    }
    i = end;
  }

  std::vector<UserUsage> out;
  out.reserve(aggs.size());
  for (const Agg& a : aggs) {
    out.push_back(UserUsage{
        .Name = std::string(a.name),
        .UID = a.uid,
        .CPU = cpuTenths(static_cast<double>(a.jiffies), capacity, scale),
        .RSS = a.rss,
        .Mem = a.mem,
        .N = a.n,
    });
  }
  // Owners equal in CPU and memory come in name order, so the order is always the same.
  std::sort(out.begin(), out.end(), [](const UserUsage& a, const UserUsage& b) {
    if (a.CPU != b.CPU) return a.CPU > b.CPU;
    if (a.RSS != b.RSS) return a.RSS > b.RSS;
    return a.Name < b.Name;
  });
  return out;
}

ProcessWalker::ProcessWalker(HostFs host, SteadyClock clock)
    : host_(std::move(host)), clock_(std::move(clock)), passwdRead_(kPasswdMaxAge) {}

ProcessWalker::~ProcessWalker() = default;

std::shared_ptr<const UserNames> ProcessWalker::userNames(SteadyTime now) {
  std::lock_guard lock(passwdMu_);
  if (passwdCache_ && !passwdRead_.due(now)) return passwdCache_;
  passwdCache_ = std::make_shared<const UserNames>(parseUserNames(host_.readFile("/etc/passwd")));
  passwdRead_.mark(now);
  return passwdCache_;
}

std::string ProcessWalker::containerName(std::string_view id) {
  std::lock_guard lock(containerMu_);
  if (auto it = containerNames_.find(id); it != containerNames_.end()) {
    it->second.seen = true;
    return it->second.name;
  }
  const std::string files[] = {
      "/var/lib/docker/containers/" + std::string(id) + "/config.v2.json",
      "/run/containerd/io.containerd.runtime.v2.task/moby/" + std::string(id) + "/config.json",
  };
  std::string name;
  std::string content;
  for (const std::string& file : files) {
    if (!host_.readInto(file, content) || content.empty()) continue;
    name = containerNameIn(content);
    if (name.starts_with('/')) name.erase(0, 1);
    if (!name.empty()) break;
  }
  if (name.empty()) name = id.substr(0, 12);
  containerNames_.emplace(id, ContainerName{name, true});
  return name;
}

void ProcessWalker::forgetContainers() {
  std::lock_guard lock(containerMu_);
  if (containerNames_.empty()) return;
  for (const ProcEntry& e : prevProcs_) {
    if (!e.proc.owner->starts_with(kContainerPrefix)) continue;
    if (auto it = containerNames_.find(containerOf(*e.proc.cgroup)); it != containerNames_.end()) {
      it->second.seen = true;
    }
  }
  for (auto it = containerNames_.begin(); it != containerNames_.end();) {
    if (!it->second.seen) {
      it = containerNames_.erase(it);
    } else {
      it->second.seen = false;
      ++it;
    }
  }
}

int64_t ProcessWalker::cgroupMemory(std::string_view path) {
  if (path.empty() || path == "/" || path.find("..") != std::string_view::npos) return 0;
  path_.assign("/sys/fs/cgroup").append(path).append("/memory.stat");
  host_.readInto(path_, buffer_);
  return parseCgroupMemory(buffer_);
}

void ProcessWalker::ownerOf(int procFd, ProcEntry& entry, const ProcEntry* prev,
                            const UserNames& names) {
  ProcCPU& p = entry.proc;
  if (prev != nullptr && prev->proc.uid == p.uid && prev->proc.owner != nullptr) {
    p.owner = prev->proc.owner;
    p.cgroup = prev->proc.cgroup;
    strings_.keep(p.owner);
    strings_.keep(p.cgroup);
    return;
  }
  HostFs::readAt(procFd, PidFile(entry.id.view(), "cgroup").c_str(), buffer_);
  p.cgroup = strings_.intern(cgroupPath(buffer_));
  if (const std::string_view id = containerOf(*p.cgroup); !id.empty()) {
    path_.assign(kContainerPrefix).append(containerName(id));
    p.owner = strings_.intern(path_);
    return;
  }
  if (auto it = names.find(p.uid); it != names.end() && !it->second.empty()) {
    p.owner = strings_.intern(it->second);
    return;
  }
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, p.uid);
  p.owner = strings_.intern(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
}

std::vector<UserUsage> ProcessWalker::sampleUsers(timefmt::SysTime /*now*/, SteadyTime steady) {
  if (!pass_.due(steady)) return {};

  Dir dir(::opendir(host_.real("/proc").c_str()));
  if (!dir) {
    walked_ = Walked::unlistable;
    listErrno_ = errno;
    return {};
  }
  const int procFd = ::dirfd(dir.get());

  // The process directories, in byte order of their names.
  listing_.clear();
  while (const dirent* ent = ::readdir(dir.get())) {
    const std::string_view name = ent->d_name;
    if (name.empty() || name.size() >= sizeof PidName::name) continue;
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const auto pid = text::parseInt(name);
    if (!pid) continue;
    PidName& p = listing_.emplace_back();
    std::memcpy(p.name, name.data(), name.size());
    p.len = static_cast<uint8_t>(name.size());
    p.pid = *pid;
  }
  std::sort(listing_.begin(), listing_.end(),
            [](const PidName& a, const PidName& b) { return a.view() < b.view(); });

  const int64_t page = pageSize();
  const std::shared_ptr<const UserNames> names = userNames(steady);
  // The new table is filled in place and never grows during the pass; the accounting's
  // views are into the pooled strings, which stay at least until the next pass ends.
  next_.reserve(listing_.size());
  size_t used = 0;
  uses_.clear();
  uses_.reserve(listing_.size());
  size_t cursor = 0;  // into prevProcs_, which is in the same name order

  for (const PidName& id : listing_) {
    struct stat st;
    if (::fstatat(procFd, id.name, &st, 0) != 0) continue;
    if (!HostFs::readAt(procFd, PidFile(id.view(), "stat").c_str(), buffer_)) continue;
    const std::optional<ProcStat> stat = parseProcStat(buffer_);
    if (!stat) continue;

    while (cursor < prevProcs_.size() && prevProcs_[cursor].id.view() < id.view()) ++cursor;
    ProcEntry* prev = nullptr;
    if (cursor < prevProcs_.size() && prevProcs_[cursor].id.view() == id.view() &&
        prevProcs_[cursor].id.pid == id.pid) {
      prev = &prevProcs_[cursor];
    }
    if (used == next_.size()) next_.emplace_back();
    ProcEntry& entry = next_[used++];
    entry.id = id;
    ProcCPU& p = entry.proc;
    p.uid = st.st_uid;
    ProcUse& use = uses_.emplace_back();
    // The same process as in the previous pass with the same owner: ownerOf takes the
    // owner over exactly then (an owner is never empty), so it counts the CPU used since.
    if (prev != nullptr && prev->proc.uid == p.uid && prev->proc.owner != nullptr) {
      use.before = ProcStat{prev->proc.jiffies, prev->proc.kids};
    }
    ownerOf(procFd, entry, prev, *names);
    p.jiffies = stat->jiffies;
    p.kids = stat->kids;
    HostFs::readAt(procFd, PidFile(id.view(), "statm").c_str(), buffer_);
    use.owner = *p.owner;
    use.uid = p.uid;
    use.cgroup = *p.cgroup;
    use.rss = scaleOr0(parseStatmResident(buffer_), page);
    use.now = *stat;
  }
  next_.resize(used);
  dir.reset();
  walked_ = Walked::walked;
  processes_ = used;
  owners_.reset();

  // The machine's CPU counters, stamped as they are read: the span of the shares is the
  // time between two such readings, the very time their difference covers. The processes'
  // counters were read during the walk just ended, as in the previous pass, so however long
  // either walk took, the processes' ticks and the machine's cover the same span but for
  // the spread of one walk, which the scaling of the accounting takes up. (Stamped when the
  // sample began, a slow walk made the machine's busy ticks of a longer time count against
  // a shorter span, and the shares could add up to more than every CPU.)
  const CpuTimes busy = readCPU(host_);
  const SteadyTime busyAt = clock_();
  const std::optional<SteadyTime> before = prevBusyAt_;
  const PassSpan span{before ? std::chrono::duration<double>(busyAt - *before).count() : 0.0,
                      prevBusy_, busy};
  prevProcs_.swap(next_);
  // What this pass met is in use; the rest, only in the table just left behind, goes.
  strings_.sweep();
  pass_.mark(steady);
  prevBusy_ = busy;
  prevBusyAt_ = busyAt;
  forgetContainers();

  if (!before || !(span.seconds > 0)) return {};
  std::vector<UserUsage> users =
      accountUsers(uses_, span, [this](std::string_view cgroup) { return cgroupMemory(cgroup); });
  owners_ = users.size();
  return users;
}

SourceState ProcessWalker::state() const {
  SourceState s{.name = "users"};
  switch (walked_) {
    case Walked::notYet:
      s.seen = "not looked at yet";
      break;
    case Walked::unlistable:
      s.seen = "cannot list /proc: " + errnoTextLower(listErrno_);
      break;
    case Walked::walked:
      s.works = true;
      s.seen = counted(static_cast<int64_t>(processes_), "process", "processes");
      s.seen += owners_ ? " of " + counted(static_cast<int64_t>(*owners_), "user", "users")
                        : ", shares from the next pass";
      break;
  }
  return s;
}

}  // namespace qv::sources
