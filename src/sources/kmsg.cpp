#include "sources/kmsg.h"

#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/thread_name.h"
#include "metrics/parsers.h"
#include "metrics/readers.h"

namespace qv::sources {

using metrics::uptimeSeconds;

namespace {

// RE2's own text type: re2::StringPiece, which is abseil's string_view in newer RE2 releases,
// and not every release makes it from a std::string_view.
re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }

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

std::optional<std::string_view> classify(std::string_view message) {
  for (const Rule& rule : kernelRules()) {
    if (RE2::PartialMatch(piece(message), rule.pattern)) return rule.kind;
  }
  return std::nullopt;
}

// The kernel quotes text that users choose (a mount option, a file name, a parameter) and
// prints names they choose (a task's name of at most 15 bytes, a control group's path, a
// file's path) inside its own messages, and an unprivileged user can make it log many such
// messages at will (a mount in a user namespace with an unknown option, say). So for a
// record the kernel logged itself only the kernel's own words decide a kind: each kind is
// recognised by the forms the kernel writes it in, anchored where the kernel writes them,
// after the quoted texts are emptied and the names removed.

// A message about one task that a user started (its crash, trap or audit record, its row in
// the out-of-memory task table, its control group): never a kind, whatever its names say.
// The task's name at the start is at most 15 bytes, each a printable character or, escaped
// by the device, "\xNN"; a longer start is the kernel's own text.
const std::deque<RE2>& taskReports() {
  static const std::deque<RE2> reports = [] {
    std::deque<RE2> r;
    // "<comm>[<pid>]: segfault at …", "traps: <comm>[<pid>] trap …",
    // "<comm>[<pid>] general protection fault …"
    r.emplace_back(R"(^(?:traps: )?(?:[^\\]|\\x[0-9a-fA-F]{2}){1,15}\[[0-9]+\][: ])");
    // "<comm> (<pid>): drop_caches: 3", "<comm> (<pid>) used greatest stack depth: …"
    r.emplace_back(R"(^(?:[^\\]|\\x[0-9a-fA-F]{2}){1,15} \([0-9]+\)[: ])");
    r.emplace_back(R"(^process '.*' started with executable stack)");
    r.emplace_back(R"(^audit[:(])");
    // "[  1234]    33  1234 …  php-fpm": the out-of-memory report's table of tasks
    r.emplace_back(R"(^\[ *[0-9]+\] )");
    r.emplace_back(R"(^Task in .* killed as a result of limit of )");
    r.emplace_back(R"(^Memory cgroup stats for )");
    return r;
  }();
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
      // "… comm=<comm in hexadecimal> …" (a quoted one is emptied before this)
      {RE2(R"((\bcomm=)([0-9A-Fa-f]*)())"), R"(\1\3)"},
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

// One of the kernel's own message forms of a kind. Each pattern is anchored at the start
// of the message, where the kernel writes its subsystem's prefix, and is tried on the
// message with its quoted texts emptied and its names removed; a raw form is one whole
// fixed message of the kernel's, tried on the message as it is. Case is ignored, as in
// the rules.
struct KernelForm {
  KernelForm(std::string_view k, const std::string& p, bool r) : kind(k), pattern(p), raw(r) {}
  std::string_view kind;
  RE2 pattern;
  bool raw;
};

// The forms in the order of the kinds; a message takes the kind of the first that matches.
const std::deque<KernelForm>& kernelForms() {
  static const std::deque<KernelForm> forms = [] {
    std::deque<KernelForm> f;
    const auto add = [&f](std::string_view kind, const char* pattern, bool raw = false) {
      f.emplace_back(kind, std::string("(?i)") + pattern, raw);
    };
    // x86 machine checks ("mce: [Hardware Error]: CPU 0: Machine Check: 0 Bank 4: …"),
    // APEI and CPER records ("{1}[Hardware Error]: Hardware error from APEI …"), the AMD
    // decoder and older kernels ("[Hardware Error]: …").
    add("mce", R"(^(?:mce: )?(?:\{[0-9]+\})?\[Hardware Error\]: )");
    add("mce", R"(^Machine check events logged$)");
    add("mce", R"(^Kernel panic - not syncing: (?:Fatal )?Machine check)");
    // A disk's sense data: "sd 2:0:0:0: [sdb] tag#12 Sense Key : Hardware Error [current]"
    add("mce",
        R"(^sd [0-9]+:[0-9]+:[0-9]+:[0-9]+: \[[a-z]+\] (?:tag#[0-9]+ )?Sense Key : Hardware Error\b)");
    // "EDAC MC0: 1 CE memory read error on …", "EDAC MC1: 1 UE …", "EDAC skx: …"
    add("edac", R"(^EDAC [^:]{1,40}:)");
    // PCIe: "pcieport 0000:00:1c.0: AER: Corrected error received: 0000:00:1c.0"
    add("edac",
        R"(^[a-z0-9_-]+ [0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-7]: AER: (?:Multiple )?Corrected error\b)");
    // "oom-kill:constraint=CONSTRAINT_NONE,…" (since 4.19 the line of every kill); older
    // kernels: "Out of memory: Kill process 1234 (php-fpm) score 900 or sacrifice child",
    // "Memory cgroup out of memory: Kill process …"
    add("oom", R"(^oom-kill:)");
    add("oom",
        R"(^(?:Memory cgroup )?Out of memory(?: \(oom_kill_allocating_task\))?: Kill process\b)");
    add("oom", R"(^OOM killer (?:dis|en)abled\b)");
    // "INFO: task <comm>:<pid> blocked for more than 120 seconds." (the name removed)
    add("hung", R"(^INFO: task .*:[0-9]+ blocked for more than [0-9]+ seconds\b)");
    add("hung", R"(^"echo 0 > /proc/sys/kernel/hung_task_timeout_secs" disables this message\.$)",
        true);
    add("hung", R"(^(?:Kernel panic - not syncing: )?hung_task: blocked tasks\b)");
    add("hung", R"(^Future hung task reports are suppressed, see sysctl kernel\.hung_task_warnings\b)");
    // The block layer: "blk_update_request: I/O error, dev sda, sector 2048 …", since 5.x
    // "I/O error, dev sda, sector …", "critical medium error, dev sdb, sector …"
    add("io",
        R"(^(?:(?:blk_update_request|print_req_error|end_request|blk_print_req_error): )?(?:I/O|critical medium) error\b)");
    add("io", R"(^Buffer I/O error\b)");
    // libata: "ata1.00: failed command: READ FPDMA QUEUED"
    add("io", R"(^ata[0-9]+(?:\.[0-9]+)?: failed command\b)");
    // A filesystem's report of an I/O error: "EXT4-fs warning (device sda1): ext4_end_bio:
    // 343: I/O error 10 writing to inode …", "JBD2: I/O error when updating journal
    // superblock for sda1-8.", "XFS (sda1): log I/O error -5"
    add("io",
        R"(^(?:EXT[234]-fs(?: [a-z]+)? \([^)]*\)|XFS \([^)]*\)|JBD2|BTRFS [a-z]+ \(device [^)]*\)): .*\bI/O error\b)");
    // "nvme0n1: I/O Cmd(0x2) @ LBA 1234, 8 blocks, I/O Error (sct 0x2 / sc 0x81)"
    add("io", R"(^nvme[0-9]+n[0-9]+: I/O Cmd\(0x[0-9a-f]+\) .*\bI/O Error\b)");
    // "nvme nvme0: I/O 123 QID 4 timeout, aborting", "nvme nvme0: I/O tag 12 (100c) opcode
    // 0x2 (Read) QID 1 timeout, aborting …", "nvme nvme0: resetting controller",
    // "nvme nvme1: controller is down; will reset: CSTS=0xffffffff …"
    add("nvme",
        R"(^nvme nvme[0-9]+: (?:resetting controller|controller is down|I/O (?:tag )?[0-9]+ (?:\([0-9a-f]+\) )?(?:opcode 0x[0-9a-f]+ \([^)]*\) )?QID [0-9]+))");
    // "EXT4-fs error (device sda1): ext4_find_entry:1455: inode #2: comm ls: …"
    add("filesystem", R"(^EXT[234]-fs error\b)");
    // "XFS (sda1): Metadata corruption detected at xfs_dinode_verify+0x1a/0x60 …",
    // "XFS (dm-0): Corruption of in-memory data (0x8) detected at …",
    // "XFS (sda1): Corruption warning: Metadata has LSN (1:2) ahead of current LSN …"
    add("filesystem",
        R"(^XFS \([^)]*\): (?:Metadata corruption detected|Corruption (?:of in-memory data|warning|detected))\b)");
    // "BTRFS warning (device sda1): csum failed root 5 ino 257 …", "BTRFS error (device
    // sda1): bdev /dev/sda1 errs: wr 0, rd 0, flush 0, corrupt 3, gen 0", "BTRFS critical
    // (device sda1): corrupt leaf: …" (a file's path removed)
    add("filesystem", R"(^BTRFS [a-z]+ \(device [^)]*\): .*\b(?:csum|corrupt)\b)");
    // "EXT4-fs (sda1): Remounting filesystem read-only", "EXT3-fs (sda1): error:
    // remounting filesystem read-only"
    add("filesystem",
        R"(^(?:[a-z0-9]+-fs(?: [a-z]+)? \([^)]*\): )?(?:error: )?Remounting filesystem read-only\b)");
    return f;
  }();
  return forms;
}

// Every word that some kernel form holds: a message without any is no kind, and most
// records are passed over with this one search.
const RE2& kernelWords() {
  static const RE2 words(
      R"((?i)hardware error|machine check|edac|corrected error|oom-kill|out of memory|)"
      R"(oom killer|blocked for more than|hung_task|hung task|i/o error|critical medium error|)"
      R"(failed command|nvme|-fs error|corruption|btrfs|remounting filesystem read-only)");
  return words;
}

// The message with the text between its first and last double quote emptied, then the
// same for single quotes: what the kernel quotes is someone's text, never its own words.
// Emptied from the outermost quotes, so a quote inside a quoted text hides nothing.
std::string emptyQuoted(std::string_view message) {
  std::string out(message);
  for (const char quote : {'"', '\''}) {
    const size_t first = out.find(quote);
    const size_t last = out.rfind(quote);
    if (first != std::string::npos && last > first) out.erase(first + 1, last - first - 1);
  }
  return out;
}

// The kind of a message the kernel logged itself, decided by its own words alone.
std::optional<std::string_view> classifyKernelText(std::string_view message) {
  if (!RE2::PartialMatch(piece(message), kernelWords())) return std::nullopt;
  std::string bare = emptyQuoted(message);
  for (const NameShape& shape : nameShapes()) RE2::GlobalReplace(&bare, shape.pattern, piece(shape.keep));
  for (const RE2& report : taskReports()) {
    if (RE2::PartialMatch(bare, report)) return std::nullopt;
  }
  for (const KernelForm& form : kernelForms()) {
    if (RE2::PartialMatch(piece(form.raw ? message : std::string_view(bare)), form.pattern)) {
      return form.kind;
    }
  }
  return std::nullopt;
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
  // Compiled once, before any record arrives.
  kernelRules();
  kernelWords();
  kernelForms();
  taskReports();
  nameShapes();
}

KernelLog::~KernelLog() { stop(); }

void KernelLog::startKmsg() {
  if (started_) return;
  started_ = true;
  Fd device(::open(host_.real("/dev/kmsg").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  Fd wake;
  if (device.valid() && ::lseek(device.get(), 0, SEEK_END) >= 0) {
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }
  if (wake.valid()) {
    f_ = std::move(device);
    wake_ = std::move(wake);
    try {
      thread_ = std::thread([this] { follow(); });
      return;
    } catch (const std::system_error&) {
    }
  }
  broken_ = true;
  f_.reset();
  wake_.reset();
}

void KernelLog::stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  f_.reset();
  wake_.reset();
}

bool KernelLog::stopWithin(int milliseconds) const {
  pollfd p{wake_.get(), POLLIN, 0};
  return ::poll(&p, 1, milliseconds) > 0;
}

void KernelLog::follow() {
  nameThisThread("qv-kmsg");
  // One record per read: the device hands out whole records and refuses a buffer too small.
  char buffer[kRecordBuffer];
  for (;;) {
    pollfd fds[2] = {{f_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (stopWithin(kRetryMs)) return;
      continue;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(f_.get(), buffer, sizeof buffer);
    if (n > 0) {
      takeEach(std::string_view(buffer, static_cast<size_t>(n)));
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

void KernelLog::takeEach(std::string_view read) {
  // A record's own lines after the first begin with a space; a line that does not begins
  // the next record.
  size_t start = 0;
  for (size_t nl = read.find('\n'); nl != std::string_view::npos; nl = read.find('\n', nl + 1)) {
    if (nl + 1 < read.size() && read[nl + 1] != ' ') {
      take(read.substr(start, nl + 1 - start));
      start = nl + 1;
    }
  }
  take(read.substr(start));
}

void KernelLog::take(std::string_view record) {
  const size_t semicolon = record.find(';');
  if (semicolon == std::string_view::npos) return;
  std::string_view message = record.substr(semicolon + 1);
  message = text::trimUnicodeSpace(message.substr(0, message.find('\n')));
  if (message.empty()) return;
  // What the kernel logged itself is classified by its own words; what user space wrote
  // into the device (root only) by the rules.
  const std::optional<std::string_view> kind = fromKernel(record.substr(0, semicolon))
                                                   ? classifyKernelText(message)
                                                   : classify(message);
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

}  // namespace qv::sources
