// push_pair: one push of the service against one push of the floor, on one thread, taking
// turns, so that both meet the same machine at the same time. The service's is its own
// deliver(): the spool's batch, the body with every row checked to decode, the
// client's POST with its reply decoded, the acknowledgement with "last_push". The floor's is
// bench/floor_delivery.h, as footprint_floor_tool pushes: the same statements and checks, the
// rows joined as they are, without the client's error and retry bookkeeping. Both go to the
// development receiver, started here on loopback, each over its own kept-alive connection. Before
// every push one row is queued, untimed: the sample this host gives now, encoded as the service
// queues it.
//
//   push_pair [pushes per block = 200] [blocks = 10] [pause ms = 0]
//
// With a pause, each turn waits that long first, so that the pushes meet the idle connection
// and the cold caches that the service's pushes, a second apart, meet. Prints each block's
// CPU time per push (the thread's) for the two, then the medians and their ratio.
// bench/footprint measures delivery in the running processes, where their scheduling and the
// rest of each process's work weigh in as well; this measures the code.
// Exit status 1 when the receiver, the enrolment or a push fails, 2 on a usage error.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/hostfs.h"
#include "base/logger.h"
#include "config/config.h"
#include "floor_delivery.h"
#include "service/delivery.h"
#include "service/delivery_loop.h"
#include "sources/source_set.h"
#include "spool/spool.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kJoinToken[] = "push-pair-join";

// Ends the run: main reports it, and the receiver is stopped on the way out.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// The development receiver on a free loopback port, its output in dir; stopped on
// destruction.
class Receiver {
 public:
  explicit Receiver(const fs::path& dir) {
    const std::string out = (dir / "receiver.out").string();
    const std::string db = (dir / "receiver.db").string();
    pid_ = ::fork();
    if (pid_ < 0) fail("fork failed");
    if (pid_ == 0) {
      if (std::freopen(out.c_str(), "w", stdout) == nullptr) ::_exit(127);
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
      ::execl(QV_RECEIVER, QV_RECEIVER, "--listen", "127.0.0.1:0", "--token", kJoinToken, "--db",
              db.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100 && address_.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      std::ifstream in(out);
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("listening on ", 0) == 0) address_ = line.substr(13);
      }
    }
    if (address_.empty()) fail("the receiver did not start (" + out + ")");
  }
  ~Receiver() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url() const { return "http://" + address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

std::string enrol(const std::string& url, const char* name) {
  qv::transport::Client client(url);
  qv::protocol::EnrolResponse enrolled;
  qv::Status st =
      client.enrol(qv::Context().withTimeout(30s), {kJoinToken, name, "0.0.0", {}}, enrolled);
  if (!st) fail(std::string("enrol: ") + st.error().message());
  return enrolled.Credential;
}

// This host's sample now, as the service encodes it for the queue.
std::string liveRow(const fs::path& dir) {
  qv::config::Config cfg;
  cfg.Server = "http://127.0.0.1:1";
  cfg.defaults();
  const qv::HostFs host;
  qv::sources::SourceSet sources(cfg, host, (dir / "sources.db").string(), nullptr,
                                 [](std::string_view) { return std::string(); });
  return qv::protocol::encodeSample(sources.collector().sample(std::chrono::system_clock::now()));
}

bool count(const char* text, int& out, long least = 1) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < least || v > 1000000) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int perBlock = 200, blocks = 10, pauseMs = 0;
  if (argc > 4 || (argc > 1 && !count(argv[1], perBlock)) ||
      (argc > 2 && !count(argv[2], blocks)) || (argc > 3 && !count(argv[3], pauseMs, 0))) {
    std::fprintf(stderr, "usage: push_pair [pushes per block] [blocks] [pause ms]\n");
    return 2;
  }
  std::string pattern = (fs::temp_directory_path() / "push_pair.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("push_pair: mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  try {
    Receiver receiver(dir);
    const std::string url = receiver.url();
    const std::string row = liveRow(dir);

    auto opened = qv::spool::Spool::open((dir / "agent.db").string(), 0);
    if (!opened) fail("spool: " + opened.error().message());
    qv::spool::Spool& spool = **opened;
    qv::Logger log((dir / "agent.log").string());
    qv::transport::Client client(url);
    const qv::service::Delivery agent{log, client,     spool, enrol(url, "push-pair-agent"),
                                      1s,  "push_pair"};
    // The service's own clock; its wait is never used here.
    const qv::Context noStop;
    qv::service::Wake unused;
    const qv::service::RealLoopTime clock(noStop, unused);

    qv::bench::FloorQueue queue;
    if (!queue.open((dir / "floor.db").string())) fail("the floor's queue");
    qv::transport::Http http;
    qv::bench::FloorPusher floor{http,
                                 url + std::string(qv::transport::kPushPath),
                                 {"Content-Type: application/json", "Expect:",
                                  "Authorization: Bearer " + enrol(url, "push-pair-floor")},
                                 queue};

    // The CPU nanoseconds of one push each, after one row queued.
    auto agentPush = [&] {
      if (!spool.add(std::time(nullptr), row)) fail("spool add");
      const int64_t start = qv::bench::threadCpuNanos();
      const qv::service::PushResult pushed =
          qv::service::deliver(qv::Context().withTimeout(30s), agent, nullptr, clock);
      const int64_t spent = qv::bench::threadCpuNanos() - start;
      if (!pushed.accepted) {
        fail("the service's push was not accepted; its log: " + (dir / "agent.log").string());
      }
      return spent;
    };
    auto floorPush = [&] {
      if (!queue.add(std::time(nullptr), row)) fail("floor add");
      const int64_t failedBefore = floor.failed;
      const int64_t start = qv::bench::threadCpuNanos();
      floor.push();
      const int64_t spent = qv::bench::threadCpuNanos() - start;
      if (floor.failed != failedBefore) fail("the floor's push was not accepted");
      return spent;
    };

    std::printf(
        "push_pair: %d blocks of %d pushes each, %d ms apart, rows of %zu bytes, receiver at %s\n",
        blocks, perBlock, pauseMs, row.size(), url.c_str());
    std::printf("%6s %16s %16s %7s\n", "block", "service us/push", "floor us/push", "ratio");
    std::vector<int64_t> agentNanos, floorNanos;
    for (int b = 0; b < blocks; ++b) {
      // The two take turns push by push, and which goes first alternates: each meets the
      // machine (its caches, the receiver, the other connection) as the other left it.
      int64_t a = 0, f = 0;
      for (int i = 0; i < perBlock; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        if (i % 2 == 0) {
          a += agentPush();
          f += floorPush();
        } else {
          f += floorPush();
          a += agentPush();
        }
      }
      agentNanos.push_back(a / perBlock);
      floorNanos.push_back(f / perBlock);
      std::printf("%6d %16.1f %16.1f %7.3f\n", b + 1, a / 1e3 / perBlock, f / 1e3 / perBlock,
                  static_cast<double>(a) / static_cast<double>(f));
    }
    const double a = qv::bench::median(agentNanos), f = qv::bench::median(floorNanos);
    std::printf("median %16.1f %16.1f %7.3f  (goal for delivery: 1.2)\n", a / 1e3, f / 1e3, a / f);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "push_pair: %s\n", e.what());
    return 1;  // the files stay for a look
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
