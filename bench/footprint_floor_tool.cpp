// footprint_floor_tool: the least work that sampling this host once a second and delivering
// the samples cannot avoid, for bench/footprint to set beside the agent's own cost.
//
// Sampling, on a thread of its own: every second it reads (4 KiB at a time, to the end) each
// host file the collector reads, the kernel's fixed files through descriptors held open as
// the collector holds them (base/held_file.h) and the others opened and closed, expands the
// same patterns, calls statfs on the same mount points, and inserts one row into a SQLite
// queue set up as the agent's state database is (WAL, synchronous NORMAL, busy timeout
// 5000 ms, the same tables). It parses nothing beyond what finding those files needs and
// builds no record: the row is a sample given once (--sample, e.g. the agent's `sample`
// output) or a padded one of --row-bytes, its time stamp rewritten in place.
//
// Delivery, on the main thread, with --server: after each row, the oldest rows (at most 1000,
// the agent's batch), each checked to decode as a sample, are joined as they are into a push
// body, POSTed with the agent's HTTP core (libcurl through transport::Http, one kept-alive
// connection) and its headers, and on a 2xx answer that decodes the rows are deleted and
// "last_push" written in one transaction, with the agent's statements (floor_delivery.h).
// The floor enrols once at the start with --token.
//
//   footprint_floor_tool --db FILE [--row-bytes N (64 or more)] [--sample FILE]
//                        [--server URL --token TOKEN] [--seconds N] [--proc-walk]
//                        [--phase NANOS]
//
// Runs until SIGINT or SIGTERM (or for N seconds), then closes the database and exits 0.
// After the first second it prints one line saying what a second's work is. --proc-walk adds
// the per-user pass's share: every process's owner looked up (a stat of its /proc directory)
// and its /proc/<pid>/stat and statm read, once every 5 s. --phase puts the seconds at
// wall-clock instants NANOS past a whole second (0 to 999999999), so that bench/footprint can
// set them half a second from the agent's: on two cores the one whose work falls on the
// other's would otherwise pay for the shared core, and which one does would change from run
// to run. Without it a second starts at the start.
// Exit status 1 when the database cannot be set up, a row cannot be inserted or enrolment
// fails, 2 on a usage error.
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/held_file.h"
#include "base/thread_name.h"
#include "floor_delivery.h"
#include "protocol/protocol.h"
#include "transport/http.h"
#include "transport/transport.h"

namespace {

using qv::bench::FloorPusher;
using qv::bench::FloorQueue;

volatile std::sig_atomic_t gStop = 0;
// The delivery's wake: the sampler counts a row on it, the stop signal wakes it too.
int gWake = -1;

void onSignal(int) {
  gStop = 1;
  const uint64_t one = 1;
  (void)!::write(gWake, &one, sizeof one);
}

// The host files read at every sample whatever the host has, held open.
constexpr const char* kFiles[] = {
    "/proc/stat",         "/proc/loadavg",
    "/proc/cpuinfo",      "/proc/meminfo",
    "/proc/net/dev",      "/proc/diskstats",
    "/proc/pressure/cpu", "/proc/pressure/memory",
    "/proc/pressure/io",  "/proc/sys/fs/file-nr",
    "/proc/net/sockstat", "/proc/net/sockstat6",
    "/proc/net/snmp",     "/proc/net/netstat",
    "/proc/mounts",       "/proc/sys/kernel/random/boot_id",
    "/proc/mdstat",       "/proc/uptime",
};

// Filesystem types whose mount points are measured.
constexpr std::string_view kCountedTypes[] = {"ext4",  "ext3", "ext2", "xfs",
                                              "btrfs", "zfs",  "vfat", "f2fs"};

constexpr size_t kMaxMounts = 32;
constexpr int kProcWalkEvery = 5;  // seconds

// What one second's work came to, for the line printed after the first.
struct Tally {
  int files = 0;      // opened and read
  int64_t bytes = 0;  // read from them
  int patterns = 0;   // expanded
  int statfs = 0;     // calls
  int links = 0;      // read
};

// Opens, reads to the end in 4 KiB reads, and closes. The text is kept only when wanted.
void readWhole(const std::string& path, Tally& t, std::string* keep = nullptr) {
  if (keep != nullptr) keep->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ++t.files;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    t.bytes += n;
    if (keep != nullptr) keep->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

std::vector<std::string> expand(const std::string& pattern, Tally& t) {
  ++t.patterns;
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

bool exists(const char* path) { return ::access(path, F_OK) == 0; }

// The whitespace-separated field i (from 0) of a line, "" beyond the end.
std::string_view field(std::string_view line, int i) {
  size_t pos = 0;
  for (int n = 0;; ++n) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size()) return {};
    size_t end = pos;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (n == i) return line.substr(pos, end - pos);
    pos = end;
  }
}

// "\040" and the like in a mount point, as the kernel writes blanks and backslashes.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// statfs of every distinct mount point of a counted type in /proc/mounts.
void statMounts(const std::string& mounts, Tally& t) {
  std::set<std::string, std::less<>> seen;
  size_t measured = 0;
  size_t pos = 0;
  while (pos < mounts.size() && measured < kMaxMounts) {
    size_t end = mounts.find('\n', pos);
    if (end == std::string::npos) end = mounts.size();
    std::string_view line(mounts.data() + pos, end - pos);
    pos = end + 1;
    const std::string_view point = field(line, 1);
    const std::string_view type = field(line, 2);
    bool counted = false;
    for (std::string_view c : kCountedTypes) counted = counted || c == type;
    if (!counted || !seen.emplace(point).second) continue;
    struct statfs st {};
    ++t.statfs;
    if (::statfs(unescape(point).c_str(), &st) == 0) ++measured;
  }
}

void readSensors(Tally& t) {
  for (const std::string& p : expand("/sys/class/thermal/thermal_zone*/temp", t)) readWhole(p, t);
  for (const std::string& chip : expand("/sys/class/hwmon/hwmon*", t)) {
    readWhole(chip + "/name", t);
    char link[4096];
    ++t.links;
    (void)::readlink((chip + "/device").c_str(), link, sizeof link);
    (void)expand(chip + "/device/block/*", t);
    for (const std::string& input : expand(chip + "/temp*_input", t)) {
      readWhole(input, t);
      std::string label = input;
      if (const size_t at = label.rfind("_input"); at != std::string::npos) {
        label.replace(at, 6, "_label");
      }
      readWhole(label, t);
    }
  }
  for (const std::string& p :
       expand("/sys/devices/system/cpu/cpu[0-9]*/cpufreq/scaling_cur_freq", t)) {
    readWhole(p, t);
  }
}

void readBoards(Tally& t) {
  if (exists("/sys/devices/system/edac/mc")) {
    for (const std::string& mc : expand("/sys/devices/system/edac/mc/mc*", t)) {
      readWhole(mc + "/ce_count", t);
      readWhole(mc + "/ue_count", t);
    }
  }
  if (exists("/sys/class/watchdog")) {
    for (const std::string& dog : expand("/sys/class/watchdog/watchdog*", t)) {
      readWhole(dog + "/state", t);
      readWhole(dog + "/identity", t);
      readWhole(dog + "/timeout", t);
    }
  }
}

// Every process's owner (a stat of its directory: the per-user pass cannot do without it),
// stat and statm, as the per-user pass reads them.
void walkProcesses(Tally& t) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    struct stat owner {};
    if (::fstatat(::dirfd(d), e->d_name, &owner, 0) != 0) continue;  // it has just ended
    const std::string dir = std::string("/proc/") + e->d_name;
    readWhole(dir + "/stat", t);
    readWhole(dir + "/statm", t);
  }
  ::closedir(d);
}

// The row queued every second: the sample in the file, or a padded sample of rowBytes, its
// time stamp whole seconds so that it can be rewritten in place.
bool sampleRow(const std::string& file, long rowBytes, std::string& row) {
  qv::protocol::Sample s;
  if (!file.empty()) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    auto read = qv::protocol::decodeSample(text.str());
    if (!read) {
      std::fprintf(stderr, "footprint_floor_tool: %s: %s\n", file.c_str(),
                   read.error().message().c_str());
      return false;
    }
    s = std::move(*read);
  }
  s.TS = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  row = qv::protocol::encodeSample(s);
  if (file.empty() && row.size() + 12 < static_cast<size_t>(rowBytes)) {
    s.Extra =
        R"({"pad":")" + std::string(static_cast<size_t>(rowBytes) - row.size() - 12, 'x') + "\"}";
    row = qv::protocol::encodeSample(s);
  }
  return true;
}

// Rewrites the time stamp of the row in place ({"ts":"YYYY-MM-DDTHH:MM:SSZ", ...).
void stamp(std::string& row, std::time_t now) {
  constexpr size_t kAt = 7;  // after {"ts":"
  if (row.size() < kAt + 21 || row.compare(0, kAt, R"({"ts":")") != 0 || row[kAt + 20] != '"') {
    return;
  }
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 20) {
    row.replace(kAt, 20, text, 20);
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: footprint_floor_tool --db FILE [--row-bytes N] [--sample FILE] "
               "[--server URL --token TOKEN] [--seconds N] [--proc-walk] [--phase NANOS]\n");
  return 2;
}

bool positive(const char* text, long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out > 0;
}

// The monotonic time of the next wall-clock instant phase nanoseconds past a whole second.
timespec nextAtPhase(long phase) {
  timespec wall{};
  timespec mono{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  constexpr int64_t kSecond = 1000000000;
  int64_t wait = (phase - wall.tv_nsec + kSecond) % kSecond;
  const int64_t at = static_cast<int64_t>(mono.tv_sec) * kSecond + mono.tv_nsec + wait;
  return timespec{static_cast<time_t>(at / kSecond), static_cast<long>(at % kSecond)};
}

// Sampling once a second until the stop or the last second; each row signals the delivery.
// The first second starts at the start, or at the phase when one is given (phase >= 0).
int sampleLoop(FloorQueue& queue, std::string row, long seconds, bool procWalk, long phase) {
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  if (phase >= 0) {
    next = nextAtPhase(phase);
    next.tv_sec -= 1;  // the loop adds the first second
  }
  std::string mounts;
  std::string scratch;  // the other files' text, dropped
  std::vector<qv::HeldFile> held;
  for (const char* path : kFiles) held.emplace_back(qv::HostFs(), path);
  for (long tick = 1; !gStop && (seconds == 0 || tick <= seconds); ++tick) {
    next.tv_sec += 1;
    while (!gStop && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
    if (gStop) break;

    Tally t;
    for (size_t i = 0; i < held.size(); ++i) {
      std::string& text = kFiles[i] == std::string_view("/proc/mounts") ? mounts : scratch;
      if (!held[i].readInto(text)) continue;
      ++t.files;
      t.bytes += static_cast<int64_t>(text.size());
    }
    statMounts(mounts, t);
    readSensors(t);
    readBoards(t);
    if (procWalk && tick % kProcWalkEvery == 0) walkProcesses(t);

    const std::time_t now = std::time(nullptr);
    stamp(row, now);
    if (!queue.add(static_cast<int64_t>(now), row)) return 1;
    const uint64_t one = 1;
    (void)!::write(gWake, &one, sizeof one);

    if (tick == 1) {
      std::printf(
          "floor: each second %d files read (%lld bytes), %d patterns expanded, %d statfs, "
          "%d links read, 1 row of %zu bytes inserted\n",
          t.files, static_cast<long long>(t.bytes), t.patterns, t.statfs, t.links, row.size());
      std::printf(procWalk ? "floor: with every process's owner, /proc/<pid>/stat and statm read "
                             "every %d s\n"
                           : "floor: the walk of every process's owner, /proc/<pid>/stat and "
                             "statm every %d s is left out (--proc-walk puts it in)\n",
                  kProcWalkEvery);
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dbPath;
  std::string sampleFile;
  std::string server;
  std::string token;
  long rowBytes = 5000;
  long seconds = 0;  // 0: until stopped
  long phase = -1;   // none
  bool procWalk = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--db" && hasValue) {
      dbPath = argv[++i];
    } else if (a == "--row-bytes" && hasValue) {
      if (!positive(argv[++i], rowBytes) || rowBytes < 64 || rowBytes > (1 << 24)) return usage();
    } else if (a == "--sample" && hasValue) {
      sampleFile = argv[++i];
    } else if (a == "--server" && hasValue) {
      server = argv[++i];
    } else if (a == "--token" && hasValue) {
      token = argv[++i];
    } else if (a == "--seconds" && hasValue) {
      if (!positive(argv[++i], seconds)) return usage();
    } else if (a == "--proc-walk") {
      procWalk = true;
    } else if (a == "--phase" && hasValue) {
      char* end = nullptr;
      errno = 0;
      phase = std::strtol(argv[++i], &end, 10);
      if (errno != 0 || end == argv[i] || *end != '\0' || phase < 0 || phase > 999999999) {
        return usage();
      }
    } else {
      return usage();
    }
  }
  if (dbPath.empty() || server.empty() != token.empty()) return usage();

  gWake = ::eventfd(0, EFD_CLOEXEC);
  if (gWake < 0) {
    std::perror("footprint_floor_tool: eventfd");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;  // no SA_RESTART: the wait below must end at once
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  FloorQueue queue;
  if (!queue.open(dbPath)) return 1;
  std::string row;
  if (!sampleRow(sampleFile, rowBytes, row)) return 1;

  // Enrolled once, as the agent was before it started.
  std::string credential;
  if (!server.empty()) {
    qv::transport::Client enrolling(server);
    qv::protocol::EnrolResponse enrolled;
    qv::Status st = enrolling.enrol(qv::Context().withTimeout(std::chrono::seconds(30)),
                                    {token, "footprint-floor", "0.0.0-floor", {}}, enrolled);
    if (!st) {
      std::fprintf(stderr, "footprint_floor_tool: enrol: %s\n", st.error().message().c_str());
      return 1;
    }
    credential = enrolled.Credential;
  }

  // The sampler runs with the stop signals blocked, so that they reach the main thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  std::atomic<int> sampled{0};
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread sampler([&] {
    qv::nameThisThread("qv-sampler");  // as the agent's, so that the footprint compares the two
    sampled = sampleLoop(queue, row, seconds, procWalk, phase);
    gStop = 1;
    const uint64_t one = 1;
    (void)!::write(gWake, &one, sizeof one);
  });
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

  // Delivery on the main thread: one push after each row while the floor runs.
  qv::transport::Http http;
  FloorPusher pusher{
      http,
      server + std::string(qv::transport::kPushPath),
      {"Content-Type: application/json", "Expect:", "Authorization: Bearer " + credential},
      queue};
  // Asleep until a row was added (or the stop): one wake a second, as the agent's loop.
  while (!gStop) {
    uint64_t rows = 0;
    if (::read(gWake, &rows, sizeof rows) != sizeof rows) continue;  // EINTR
    if (gStop) break;
    if (!server.empty()) pusher.push();
  }
  sampler.join();
  if (!server.empty()) {
    std::printf("floor: %lld pushes acknowledged, %lld failed, %lld body bytes\n",
                static_cast<long long>(pusher.pushed), static_cast<long long>(pusher.failed),
                static_cast<long long>(pusher.bodyBytes));
  }
  return sampled;
}
