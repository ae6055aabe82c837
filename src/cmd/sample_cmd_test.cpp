#include "cmd/sample_cmd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "base/duration.h"
#include "hostinfo/disks.h"
#include "sources/source_set.h"
#include "spool/spool.h"
#include "testing/capture.h"
#include "testing/golden.h"
#include "testing/http_server.h"
#include "testing/socket_tables.h"
#include "testing/temp_dir.h"

namespace qv::cmd {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using test::Capture;

const timefmt::SysTime kT0{std::chrono::seconds(1773480413)};  // 2026-03-14T09:26:53Z

// The busy fixture host with one process and a DNS server's statistics channel, a state
// directory holding a fresh firewall counters file and the disks an inventory run stored, and
// clocks that only the wait between the samples moves on. The wait also moves the host's counters
// on, as time would.
class SampleCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process's owner is whoever runs the test: named in the tree's passwd.
    tree_.write("/etc/passwd", "site1:x:" + std::to_string(::geteuid()) + ":100::/:/bin/sh\n");
    process(100);
    tree_.write("/proc/4242/statm", "9000 2560 30 5 0 100 0\n");
    tree_.write("/proc/4242/cgroup", "0::/user.slice\n");
    // The statistics channel listens as root, as the name server's does.
    tree_.write("/proc/net/tcp",
                fmt::format("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                            "retrnsmt   uid  timeout inode\n"
                            "   0: 0100007F:{:04X} 00000000:0000 0A 00000000:00000000 00:00000000 "
                            "00000000     0        0 4243 1 0000000000000000 100 0 0 10 0\n",
                            dns_.port()));

    const std::string firewall = state_.file("firewall.json");
    std::ofstream(firewall) << R"({"inet filter/ssh":12})";
    const timespec at[2] = {{1773480413, 0}, {1773480413, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, firewall.c_str(), at, 0), 0);

    auto db = spool::Spool::open(statePath_, 0);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    hostinfo::Disk sda;
    sda.Name = "sda";
    sda.Bytes = 1048576;
    sda.TempC = 41;
    ASSERT_TRUE((*db)->set(spool::kKeyDisks, hostinfo::encodeDisks({sda})));
    ASSERT_TRUE((*db)->close());
  }

  void process(int64_t utime) const {
    tree_.write("/proc/4242/stat", "4242 (php-fpm) S 1 1 1 0 -1 0 0 0 0 0 " +
                                       std::to_string(utime) + " 20 0 0 20 0 1 0 100\n");
  }
  void replace(const std::string& path, const std::string& from, const std::string& to) const {
    std::string text = test::readText(tree_.real(path));
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << path << " lacks " << from;
    tree_.write(path, text.replace(at, from.size(), to));
  }
  // What the host's counters did while the command waited.
  void later() const {
    replace("/proc/stat", "cpu  1000 20 300 5000 400", "cpu  1500 20 400 5400 420");
    replace("/proc/net/dev", "eth0: 1 7 3 4 0 0 0 0 2 7", "eth0: 52501 7 3 4 0 0 0 0 5252 7");
    replace("/proc/net/snmp", "-1 13 2 4 0 0 458 319 45", "-1 24 2 4 0 0 458 319 150");
    process(205);
  }

  struct Run {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<nanoseconds> waits;
  };
  Run run(bool info, std::FILE* to = nullptr) {
    Run r;
    Capture out;
    Capture err;
    nanoseconds moved{0};
    const auto steady0 = std::chrono::steady_clock::now();
    SampleSetup setup;
    setup.host = tree_.host();
    setup.bindUrl = dns_.url() + "/json/v1";
    setup.wallNow = [&] { return kT0 + moved; };
    setup.steadyNow = [&] { return steady0 + moved; };
    setup.wait = [&](nanoseconds d) {
      r.waits.push_back(d);
      moved += d;
      later();
    };
    setup.out = to != nullptr ? to : out.file();
    setup.err = err.file();
    r.status = reportSample(config::Config{}, statePath_, info, setup);
    r.out = out.text();
    r.err = err.text();
    return r;
  }

  std::set<std::string> stateFiles() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(state_.path())) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  test::TempHost tree_{"collector-busy"};
  // The name server's statistics channel, on a port of the test's own.
  test::HttpServer dns_{
      test::HttpServer::canned(200, test::readText(test::testdata() + "/bind/stats.json"))};
  test::TempDir state_;
  const std::string statePath_ = state_.file("agent.db");
};

// The second sample, as the service would queue it: rates over the wait (the first sample's
// TCP and per-user passes give them a base), the DNS statistics, the firewall file beside
// the state database, the stored disk's temperature. Only the owner's uid depends on who
// runs the test.
TEST_F(SampleCommand, PrintsTheSecondSampleIndented) {
  // The golden sample holds the DNS server's counters, taken once the kernel says who listens.
  if (const std::string missing = test::socketTablesMissing(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  const std::set<std::string> before = stateFiles();
  const Run r = run(false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.waits, std::vector<nanoseconds>{sources::kSecondSampleAfter});
  // Says what it waits for: every measure that needs a previous pass.
  EXPECT_TRUE(r.err.starts_with("quorvane-agent: taking a second sample in " +
                                formatDuration(sources::kSecondSampleAfter) + " (") &&
              r.err.ends_with(" need a previous one)\n"))
      << r.err;
  for (const sources::PassPeriod& p : sources::kPassPeriods) {
    EXPECT_NE(r.err.find(p.what), std::string::npos) << p.what;
  }
  std::string out = r.out;
  const std::string uid = "\"uid\": " + std::to_string(::geteuid()) + ",";
  if (const size_t at = out.find(uid); at != std::string::npos) {
    out.replace(at, uid.size(), "\"uid\": 1001,");
  }
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  test::expectGolden("sample_command.json", out.substr(0, out.size() - 1));
  EXPECT_EQ(stateFiles(), before) << "the state directory was written";
}

TEST_F(SampleCommand, InfoIsTheDescriptionWithTheStoredDisks) {
  const std::set<std::string> before = stateFiles();
  const Run r = run(true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.waits.empty());
  EXPECT_NE(r.out.find("\n  \"disks\": [\n    {\n      \"name\": \"sda\",\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.starts_with("{\n") && r.out.ends_with("\n}\n")) << r.out;
  EXPECT_EQ(stateFiles(), before) << "the state directory was written";
}

TEST_F(SampleCommand, OutputThatCannotBeWrittenIsAFailure) {
  std::FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "needs /dev/full";
  for (const bool info : {false, true}) {
    SCOPED_TRACE(info ? "-info" : "sample");
    const Run r = run(info, full);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(
        "quorvane-agent: sample: writing the output: " + std::string(std::strerror(ENOSPC)) + "\n"))
        << r.err;
  }
  std::fclose(full);
}

}  // namespace
}  // namespace qv::cmd
