#include "metrics/kmsg.h"

#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "metrics/internal.h"
#include "metrics/readers.h"

namespace qv::metrics {

namespace {

constexpr size_t kKeptEvents = 24;
constexpr size_t kTextLimit = 300;
constexpr std::string_view kEllipsis = "\u2026";
constexpr size_t kRecordBuffer = 8192;
constexpr int kRetryMs = 2000;
// A regular file standing in for the device ends instead of blocking; look again soon.
constexpr int kEndOfFileMs = 100;

struct Rule {
  std::string_view kind;
  RE2 pattern;
};

// The kinds in the order they are tried; a message takes the first that matches.
const std::array<Rule, 7>& kernelRules() {
  static const std::array<Rule, 7> rules{{
      {"mce", RE2(R"((?i)\b(machine check|mce:|hardware error)\b)")},
      {"edac", RE2(R"((?i)\b(edac|corrected error|uncorrected error|CE memory|UE memory)\b)")},
      {"oom", RE2(R"((?i)\b(out of memory: kill|oom-kill|oom killer)\b)")},
      {"hung", RE2(R"((?i)\btask .* blocked for more than|hung_task)")},
      {"io",
       RE2(R"((?i)\b(i/o error|critical medium error|buffer i/o error|ata[0-9]+.*failed command)\b)")},
      {"nvme",
       RE2(R"((?i)\bnvme[0-9]*n?[0-9]*: (resetting controller|controller is down|i/o [0-9]+ qid))")},
      {"filesystem",
       RE2(R"((?i)\b(ext4-fs error|xfs .*corruption|btrfs.*(csum|corrupt)|remounting filesystem read-only)\b)")},
  }};
  return rules;
}

// RE2's own text type: re2::StringPiece, which is abseil's string_view in newer RE2 releases,
// and not every release makes it from a std::string_view.
re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }

std::optional<std::string_view> classify(std::string_view message) {
  for (const Rule& rule : kernelRules()) {
    if (RE2::PartialMatch(piece(message), rule.pattern)) return rule.kind;
  }
  return std::nullopt;
}

// The kernel prints names that users choose: a task's name (at most 15 bytes, up to 60 once
// the device has escaped its unprintable bytes), the file it runs, a control group's path.
// Such a name must not decide a kind ("hardware error[1234]: segfault at 0" is no machine
// check), so the kernel's own messages are classified without them.

// Messages that report on one task a user started (its crash, trap or audit record, its
// row in the out-of-memory task table, its control group): never a kind, whatever their
// names say.
const std::array<RE2, 7>& taskReports() {
  static const std::array<RE2, 7> reports{{
      // "<comm>[<pid>]: segfault at …", "traps: <comm>[<pid>] trap …",
      // "<comm>[<pid>] general protection fault …"
      RE2(R"(^(?:traps: )?.{1,64}?\[[0-9]+\][: ])"),
      // "<comm> (<pid>): drop_caches: 3", "<comm> (<pid>) used greatest stack depth: …"
      RE2(R"(^.{1,64}? \([0-9]+\)[: ])"),
      RE2(R"(^process '.*' started with executable stack)"),
      RE2(R"(^audit[:(])"),
      // "[  1234]    33  1234 …  php-fpm": the out-of-memory report's table of tasks
      RE2(R"(^\[ *[0-9]+\] )"),
      RE2(R"(^Task in .* killed as a result of limit of )"),
      RE2(R"(^Memory cgroup stats for )"),
  }};
  return reports;
}

// A name inside an otherwise genuine message, with the kernel's text around it: the name
// (the second group) is removed and the rest kept. Each name pattern is greedy up to the
// last delimiter within reach, so a name that holds the delimiter itself is still removed
// whole.
struct NameShape {
  RE2 pattern;
  std::string_view keep;  // the rewrite: the groups that stay
};

const std::array<NameShape, 11>& nameShapes() {
  static const std::array<NameShape, 11> shapes{{
      // "INFO: task <comm>:<pid> blocked for more than 120 seconds."
      {RE2(R"((\btask )(.{0,64})(:[0-9]+ blocked for more than))"), R"(\1\3)"},
      // "task:<comm> state:D stack:0 pid:1234 …"
      {RE2(R"((\btask:)(.{0,64})( state:))"), R"(\1\3)"},
      // "Out of memory: Killed process 1234 (<comm>) total-vm:…", "reaped process 1234 (<comm>)"
      {RE2(R"((\bprocess [0-9]+ \()(.{0,64})(\)))"), R"(\1\3)"},
      // "oom-kill:constraint=…,cpuset=<cgroup>,…,task_memcg=<cgroup>,task=<comm>,pid=…,uid=…"
      {RE2(R"((^oom-kill:)(.*)())"), R"(\1)"},
      // "<comm> invoked oom-killer: gfp_mask=…", "<comm>: page allocation failure: order:0"
      {RE2(R"(^()(.{1,64})( invoked oom-killer: ))"), R"(\3)"},
      {RE2(R"(^()(.{1,64})(: page allocation failure))"), R"(\3)"},
      // "… comm="<comm>" …"
      {RE2(R"((\bcomm=")(.{0,64})("))"), R"(\1\3)"},
      // "EXT4-fs error (device sda1): ext4_lookup:1855: inode #2: comm <comm>: …"
      {RE2(R"((\bcomm )(.{0,64})(: ))"), R"(\1\3)"},
      // "CPU: 1 PID: 1234 Comm: <comm> Not tainted 6.1.0 #1"
      {RE2(R"((\bPID: [0-9]+ Comm: )(.*)())"), R"(\1)"},
      // "watchdog: BUG: soft lockup - CPU#3 stuck for 22s! [<comm>:1234]"
      {RE2(R"((stuck for [0-9]+s! \[)(.{0,64})(:[0-9]+\]))"), R"(\1\3)"},
      // btrfs: "… checksum error at logical … (path: <file>)"
      {RE2(R"((\(path: )(.*)(\)))"), R"(\1\3)"},
  }};
  return shapes;
}

// The kind of a message the kernel logged itself, decided without the names users chose.
// Called only for a message that matched a kind as it stands: taking names out never makes
// a kind appear, it only takes one away or leaves it.
std::optional<std::string_view> classifyKernelText(std::string_view message) {
  for (const RE2& report : taskReports()) {
    if (RE2::PartialMatch(piece(message), report)) return std::nullopt;
  }
  std::string bare(message);
  for (const NameShape& shape : nameShapes()) {
    RE2::GlobalReplace(&bare, shape.pattern, piece(shape.keep));
  }
  return classify(bare);
}

// Whether the record's prefix names the kernel as its facility (priority below 8). Records
// that user space writes into the device (root only) carry another facility: the kernel
// gives them LOG_USER when the writer names none. A prefix that does not parse counts as
// the kernel's.
bool fromKernel(std::string_view prefix) {
  const std::optional<int64_t> priority = text::parseInt(prefix.substr(0, prefix.find(',')));
  return !priority || *priority < 8;
}

// The third comma-separated field of a record's prefix: microseconds since boot.
std::optional<int64_t> timestampMicros(std::string_view prefix) {
  const size_t first = prefix.find(',');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = prefix.find(',', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view field = prefix.substr(second + 1);
  field = field.substr(0, field.find(','));
  return text::parseInt(field);
}

// Floor division and its non-negative remainder.
std::pair<int64_t, int64_t> floorDiv(int64_t v, int64_t by) {
  int64_t q = v / by;
  int64_t r = v % by;
  if (r < 0) {
    --q;
    r += by;
  }
  return {q, r};
}

// Unix seconds of wall − uptime seconds + micros, rounded down and kept within 64 bits
// whatever the record claims.
int64_t loggedAt(timefmt::SysTime wall, int64_t uptime, int64_t micros) {
  const auto [wallS, wallNs] = floorDiv(wall.time_since_epoch().count(), 1'000'000'000);
  const auto [microS, microRest] = floorDiv(micros, 1'000'000);
  const int64_t carry = (wallNs + microRest * 1'000) / 1'000'000'000;
  return addSat(addSat(subSat(wallS, uptime), microS), carry);
}

}  // namespace

void writeKernelEvent(json::Writer& w, const KernelEvent& e) {
  w.beginObject();
  w.key("kind").string(e.Kind);
  w.key("text").string(e.Text);
  w.nonZero("at", e.At);
  w.nonZero("n", e.N);
  w.endObject();
}

void writeKernelEvents(json::Writer& w, const std::vector<KernelEvent>& events) {
  w.beginArray();
  for (const KernelEvent& e : events) writeKernelEvent(w, e);
  w.endArray();
}

void writeKernelCounts(json::Writer& w, const KernelCounts& counts) {
  w.beginObject();
  for (const auto& [kind, n] : counts) w.key(kind).integer(n);
  w.endObject();
}

KernelLog::WallClock KernelLog::systemWallClock() {
  return [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
}

KernelLog::KernelLog(HostFs host, WallClock wallNow)
    : host_(std::move(host)), wallNow_(std::move(wallNow)) {
  kernelRules();  // compiled once, before any record arrives
}

KernelLog::~KernelLog() { stop(); }

void KernelLog::startKmsg() {
  if (started_) return;
  started_ = true;
  f_ = ::open(host_.real("/dev/kmsg").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (f_ >= 0 && ::lseek(f_, 0, SEEK_END) >= 0) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ >= 0) {
      try {
        thread_ = std::thread([this] { follow(); });
        return;
      } catch (const std::system_error&) {
      }
    }
  }
  broken_ = true;
  if (f_ >= 0) ::close(f_);
  if (wake_ >= 0) ::close(wake_);
  f_ = wake_ = -1;
}

void KernelLog::stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (f_ >= 0) ::close(f_);
  if (wake_ >= 0) ::close(wake_);
  f_ = wake_ = -1;
}

bool KernelLog::stopWithin(int milliseconds) const {
  pollfd p{wake_, POLLIN, 0};
  return ::poll(&p, 1, milliseconds) > 0;
}

void KernelLog::follow() {
  // One record per read: the device hands out whole records and refuses a buffer too small.
  char buffer[kRecordBuffer];
  for (;;) {
    pollfd fds[2] = {{f_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (stopWithin(kRetryMs)) return;
      continue;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(f_, buffer, sizeof buffer);
    if (n > 0) {
      take(std::string_view(buffer, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) {
      if (stopWithin(kEndOfFileMs)) return;
      continue;
    }
    // EPIPE: records were overwritten before they could be read; the next read goes on
    // with the oldest one left.
    if (errno == EAGAIN || errno == EINTR || errno == EPIPE) continue;
    if (stopWithin(kRetryMs)) return;
  }
}

void KernelLog::take(std::string_view record) {
  const size_t semicolon = record.find(';');
  if (semicolon == std::string_view::npos) return;
  std::string_view message = record.substr(semicolon + 1);
  message = text::trimUnicodeSpace(message.substr(0, message.find('\n')));
  if (message.empty()) return;
  std::optional<std::string_view> kind = classify(message);
  if (!kind) return;
  if (fromKernel(record.substr(0, semicolon))) kind = classifyKernelText(message);
  if (!kind) return;

  int64_t at = 0;
  if (const auto micros = timestampMicros(record.substr(0, semicolon))) {
    at = loggedAt(wallNow_(), uptimeSeconds(host_), *micros);
  }
  std::string kept;
  if (message.size() > kTextLimit) {
    kept.reserve(kTextLimit + kEllipsis.size());
    kept.append(message.substr(0, kTextLimit)).append(kEllipsis);
  } else {
    kept.assign(message);
  }

  std::lock_guard lock(mu_);
  ++counts_[std::string(*kind)];
  if (events_.size() < kKeptEvents) {
    events_.push_back(KernelEvent{std::string(*kind), std::move(kept), at, 0});
  }
}

KernelDrain KernelLog::drain() {
  KernelDrain out;
  {
    std::lock_guard lock(mu_);
    if (events_.empty() && counts_.empty()) return out;
    out.events.swap(events_);
    out.counts.swap(counts_);
  }
  for (KernelEvent& e : out.events) e.N = out.counts[e.Kind];
  return out;
}

}  // namespace qv::metrics
