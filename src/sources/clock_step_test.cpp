// Every source of the samples with the wall clock stepped an hour back or forward between
// two samples while the steady clock runs on: each source's passes keep their period and
// what they measure over a span stays right, since spans and periods are the steady clock's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/site_files.h"
#include "hostinfo/disks.h"
#include "sources/bind.h"
#include "sources/bind_internal.h"
#include "sources/certs.h"
#include "sources/collector.h"
#include "sources/disk_temps.h"
#include "sources/mail_queue.h"
#include "sources/services.h"
#include "sources/site_logs.h"
#include "sources/systemd_bus.h"
#include "sources/users.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace qv::sources {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using Json = nlohmann::json;

const timefmt::SysTime kWall0 = timefmt::SysTime(seconds(1'700'000'000));
const SteadyTime kSteady0 = SteadyTime(seconds(1'000'000));

// A host tree, the sources a row attaches to it, and what the row does between samples.
class StepHost {
 public:
  const test::TempHost tree;
  CollectorInputs inputs;
  // The steady second of the sample about to be taken (from 1; 0 while priming).
  int second = 0;
  // Called before each sample: the row changes the host as time goes by.
  std::function<void()> tick = [] {};
  // Whether a sample's "extra" carries a new pass of the row's source; checks what the pass
  // measured. Called once per sample, in order.
  std::function<bool(const Json& extra)> fresh;

  // The sources go in the reverse order of their making: one may use another made before it
  // (the DNS reader keeps a connection to the channel's server open).
  ~StepHost() {
    while (!owned_.empty()) owned_.pop_back();
  }

  // A source that lives as long as the host.
  template <class T, class... Args>
  T& own(Args&&... args) {
    auto source = std::make_shared<T>(std::forward<Args>(args)...);
    owned_.push_back(source);
    return *source;
  }

 private:
  std::vector<std::shared_ptr<void>> owned_;
};

// "users": one process that uses 10 ticks a second (10 % of a CPU, 100 tenths) on a machine
// whose CPUs are busy 100 ticks a second; every pass reports exactly that.
void attachUsers(StepHost& h) {
  h.tree.write("/etc/passwd", "site1:x:" + std::to_string(::geteuid()) + ":100::/:/bin/sh\n");
  h.tree.write("/proc/10/statm", "9000 10 30 5 0 100 0\n");
  h.tree.write("/proc/10/cgroup", "0::/user.slice\n");
  h.tick = [&h] {
    const std::string ticks = std::to_string(10 * h.second);
    h.tree.write("/proc/10/stat", "10 (php-fpm) S 1 1 1 0 -1 0 0 0 0 0 " + ticks + " 0 0 0 20\n");
    h.tree.write("/proc/stat", "cpu  " + std::to_string(100 * h.second) + " 0 0 0 0 0 0 0\n");
  };
  // The walk takes no time: its clock reads the steady time of the sample.
  h.inputs.processWalker =
      &h.own<ProcessWalker>(h.tree.host(), [&h] { return kSteady0 + seconds(h.second); });
  h.fresh = [](const Json& extra) {
    if (!extra.contains("users")) return false;
    EXPECT_EQ(extra["users"],
              Json::parse(R"([{"name":"site1","uid":)" + std::to_string(::geteuid()) +
                          R"(,"cpu":100,"rss":)" + std::to_string(10 * ::sysconf(_SC_PAGESIZE)) +
                          R"(,"n":1}])"));
    return true;
  };
}

// "cores": a CPU comes online every second; the list of per-CPU clock files is made again
// once a minute, so the number of clocks grows only then.
void attachCpuClocks(StepHost& h) {
  h.tick = [&h] {
    h.tree.write(
        "/sys/devices/system/cpu/cpu" + std::to_string(h.second) + "/cpufreq/scaling_cur_freq",
        "1000000\n");
  };
  h.fresh = [count = size_t{0}](const Json& extra) mutable {
    const size_t now = extra.contains("cores") ? extra["cores"].size() : 0;
    const bool grew = now > count;
    count = now;
    return grew;
  };
}

// The disk temperatures in "temps": the stored disk's temperature changes every second; the
// stored list is read once per description period, so "temps" changes only then.
void attachStoredDiskTemps(StepHost& h) {
  h.inputs.storedDiskTemps = &h.own<StoredDiskTemps>(
      [&h](std::string_view) {
        hostinfo::Disk sda;
        sda.Name = "sda";
        sda.TempC = h.second;
        return hostinfo::encodeDisks({sda});
      },
      std::chrono::minutes(1));
  h.fresh = [last = 0](const Json& extra) mutable {
    const int now = extra.contains("temps") ? extra["temps"].value("sda", 0) : 0;
    const bool changed = now != last;
    last = now;
    return changed;
  };
}

// systemd's manager as the unit watch sees it through its UnitBus: one unit, nginx.service,
// running in its own control group, never failing and never signalling a change.
class OneUnitBus final : public UnitBus {
 public:
  Status connect() override {
    open_ = true;
    return Status::ok();
  }
  bool open() const override { return open_; }
  void drop() override { open_ = false; }
  Result<std::vector<ListedUnit>> unitsByNames(const std::vector<std::string>& /*names*/) override {
    return std::vector<ListedUnit>{
        {"nginx.service", "loaded", "active", "running", "/org/freedesktop/systemd1/unit/nginx"}};
  }
  Result<std::vector<std::string>> unitsInFailedState() override {
    return std::vector<std::string>{};
  }
  Result<uint64_t> unsignedProperty(const std::string& /*path*/, const char* /*iface*/,
                                    const char* member, char /*type*/) override {
    return std::string_view(member) == "MainPID" ? uint64_t{812} : uint64_t{0};
  }
  Result<std::string> stringProperty(const std::string& /*path*/, const char* /*iface*/,
                                     const char* /*member*/) override {
    return std::string("/system.slice/nginx.service");
  }
  Status watch(const std::string& /*path*/) override { return Status::ok(); }
  std::vector<std::string> takeChanged() override { return {}; }

 private:
  bool open_ = false;
};

// "services": the unit's control group uses 0.1 s of CPU a second; every pass but the first
// (which has no span yet) reports 10 % of a CPU (100 tenths).
void attachServices(StepHost& h) {
  h.tree.write("/run/systemd/system/.keep", "");
  h.tick = [&h] {
    h.tree.write("/sys/fs/cgroup/system.slice/nginx.service/cpu.stat",
                 "usage_usec " + std::to_string(100'000 * h.second) + "\n");
  };
  h.inputs.serviceWatch = &h.own<ServiceWatch>(h.tree.host(), std::vector<std::string>{"nginx"},
                                               nullptr, std::make_unique<OneUnitBus>());
  h.fresh = [passes = 0](const Json& extra) mutable {
    if (!extra.contains("services")) return false;
    const Json& unit = extra["services"].at(0);
    EXPECT_EQ(unit["name"], "nginx.service");
    if (passes++ > 0) {
      EXPECT_EQ(unit.value("cpu", 0), 100) << unit;
    }
    return true;
  };
}

// One access log line, as nginx writes it.
constexpr std::string_view kAccessLine =
    "192.0.2.1 - - [10/Oct/2024:13:55:36 +0000] \"GET / HTTP/1.1\" 200 512 \"-\" \"-\"\n";

// Appends one access log line a second (from the first sample on) to the host's file at path.
void appendEachSecond(StepHost& h, const std::string& path) {
  h.tree.write(path, "");
  h.tick = [&h, path] {
    if (h.second > 0) std::ofstream(h.tree.real(path), std::ios::app) << kAccessLine;
  };
}

// "sites (passes)": the site's log grows by a line a second, and each pass counts the ten
// lines written since the one before.
void attachSitePasses(StepHost& h) {
  appendEachSecond(h, "/var/log/nginx/a.access.log");
  h.inputs.logFollower = &h.own<LogFollower>(
      h.tree.host(), std::vector<SiteFiles>{{"a.example", "/var/log/nginx/a.access.log", ""}},
      nullptr, nullptr, kSteady0);
  h.fresh = [](const Json& extra) {
    if (!extra.contains("sites")) return false;
    EXPECT_EQ(extra["sites"].at(0)["req"], 10) << extra["sites"];
    return true;
  };
}

// "sites (stored list)": the inventory's stored list changes every second (its second site,
// which shares the first one's log, is named after the second); the follower asks for it
// once a minute, so the sites that share the log ("also") change only then.
void attachSiteStoredList(StepHost& h) {
  appendEachSecond(h, "/var/log/nginx/shared.log");
  h.inputs.logFollower = &h.own<LogFollower>(
      h.tree.host(), std::vector<SiteFiles>{},
      [&h] {
        return config::encodeSiteFiles(
            {{"a.example", "/var/log/nginx/shared.log", ""},
             {"s" + std::to_string(h.second) + ".example", "/var/log/nginx/shared.log", ""}});
      },
      nullptr, kSteady0);
  h.fresh = [last = Json::array({"s0.example"})](const Json& extra) mutable {
    if (!extra.contains("sites")) return false;
    const Json also = extra["sites"].at(0).value("also", Json::array());
    const bool changed = also != last;
    last = also;
    return changed;
  };
}

// The DNS server's statistics channel: a real server on loopback whose "QUERY" count is the
// number of requests it has had.
struct CountingChannel {
  std::mutex mu;
  int requests = 0;
  test::HttpServer server{[this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    ++requests;
    res.set_content(R"({"opcodes":{"QUERY":)" + std::to_string(requests) + "}}",
                    "application/json");
  }};
};

// "bind": a sample asks the channel itself (the reader's thread is not started) when a
// request is due, 10 s after the last good answer; each request is one more than the last.
void attachBind(StepHost& h) {
  CountingChannel& channel = h.own<CountingChannel>();
  h.inputs.bindReader =
      &h.own<BindReader>(h.tree.host(), nullptr, channel.server.url() + "/json/v1",
                         BindSeams{.listeners = [](uint16_t) {
                           return std::vector<Listener>{{0, 4242}};
                         }});
  h.fresh = [last = 0](const Json& extra) mutable {
    const int queries = extra.contains("bind") ? extra["bind"].value("queries", 0) : 0;
    if (queries == last) return false;
    EXPECT_EQ(queries, last + 1) << "a request the samples did not see";
    last = queries;
    return true;
  };
}

// "mail": a message joins Postfix's active queue every second; the queue is counted at the
// first sample and then once a minute, each count all the messages queued by then.
void attachMail(StepHost& h) {
  h.tree.write("/var/spool/postfix/deferred/.keep", "");
  h.tick = [&h] {
    if (h.second > 0) h.tree.write("/var/spool/postfix/active/M" + std::to_string(h.second), "");
  };
  h.inputs.mailQueue = &h.own<MailQueue>(h.tree.host());
  h.fresh = [&h](const Json& extra) {
    if (!extra.contains("mail")) return false;
    EXPECT_EQ(extra["mail"]["queued"], h.second) << extra["mail"];
    return true;
  };
}

// "certs": one stored site whose certificate file is missing. The watch's thread makes its
// list once (the second sample waits until it has); the samples carry it at once and then
// every 10 minutes.
void attachCerts(StepHost& h) {
  Certs& certs = h.own<Certs>(
      h.tree.host(),
      [] { return config::encodeSiteFiles({{.Site = "a.example", .Cert = "/ssl/a.pem"}}); },
      nullptr);
  certs.start();
  h.inputs.certs = &certs;
  h.tick = [&h, &certs] {
    if (h.second != 2) return;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (certs.state().seen == "not looked at yet" &&
           std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  h.fresh = [](const Json& extra) {
    if (!extra.contains("certs")) return false;
    EXPECT_EQ(extra["certs"], Json::parse(R"([{"site":"a.example","file":"/ssl/a.pem",)"
                                          R"("error":"no such file or directory"}])"));
    return true;
  };
}

struct Row {
  const char* source;
  std::chrono::seconds every;  // the least time between two passes
  void (*attach)(StepHost&);
};

// One row per source that measures against its previous pass or runs at most once per
// period. A row names the source's period and its attach function, which builds the source
// on the host (own), sets its field of the inputs, changes the host at each tick and says in
// fresh whether a sample carries a new pass, checking what that pass measured.
const Row kRows[] = {
    {"users", kUserPassEvery, attachUsers},
    {"cores (clock file listing)", metrics::kCpuRelistEvery, attachCpuClocks},
    {"temps (stored disks)", std::chrono::minutes(1), attachStoredDiskTemps},
    {"services", ServiceWatch::kPassEvery, attachServices},
    {"sites (passes)", LogFollower::kPassEvery, attachSitePasses},
    {"sites (stored list)", LogFollower::kCheckStoredEvery, attachSiteStoredList},
    {"bind (requests)", kBindRefresh, attachBind},
    {"mail", MailQueue::kPassEvery, attachMail},
    {"certs (resend)", kCertsRecheckEvery, attachCerts},
};

TEST(ClockStep, EverySourceKeepsItsPeriodAndItsSpans) {
  struct Step {
    const char* name;
    seconds by;
  };
  const Step steps[] = {{"set back an hour", -hours(1)}, {"set forward an hour", hours(1)}};
  // The wall clock moves between the samples at these steady seconds.
  constexpr int kStepAfter = 2;
  for (const Row& row : kRows) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(row.source) + ", clock " + step.name);
      StepHost h;
      row.attach(h);
      h.tick();
      Collector collector(h.tree.host(), h.inputs, kWall0, kSteady0);
      // Enough samples, one a steady second, for the first pass and two periods after it.
      const int last = 1 + 3 * static_cast<int>(row.every.count());
      std::vector<int> fresh;  // the seconds of the samples with a new pass
      for (h.second = 1; h.second <= last; ++h.second) {
        h.tick();
        const seconds at(h.second);
        const timefmt::SysTime wall = kWall0 + at + (h.second > kStepAfter ? step.by : seconds(0));
        const protocol::Sample s = collector.sample(wall, kSteady0 + at);
        if (h.fresh(Json::parse(s.Extra))) fresh.push_back(h.second);
      }
      // Each row is checked on its own: one that fails leaves the others to run.
      EXPECT_GE(fresh.size(), 3u) << "the first pass and two periods after it";
      if (fresh.empty()) continue;
      EXPECT_LE(fresh.front(), 1 + row.every.count()) << "the first pass came late";
      for (size_t i = 1; i < fresh.size(); ++i) {
        EXPECT_EQ(fresh[i] - fresh[i - 1], row.every.count())
            << "passes at seconds " << fresh[i - 1] << " and " << fresh[i];
      }
    }
  }
}

}  // namespace
}  // namespace qv::sources
