#include "sources/mount_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "sources/collector.h"
#include "testing/log_capture.h"
#include "testing/statfs.h"
#include "testing/temp_dir.h"

namespace qv::sources {
namespace {

using test::Fs;
using test::toStatfs;

// A statfs on a table of mount points whose calls for the mount points the test holds block
// until it releases them, as a call on a suspended or frozen filesystem does.
class HeldStatFs {
 public:
  explicit HeldStatFs(std::map<std::string, Fs> filesystems)
      : filesystems_(std::move(filesystems)) {}

  StatFsFn fn() {
    return [this](std::string_view path) -> std::optional<struct statfs> {
      std::unique_lock lock(mu_);
      const std::string p(path);
      ++calls_[p];
      ++inside_;
      cv_.wait(lock, [&] { return held_.count(p) == 0; });
      --inside_;
      cv_.notify_all();
      auto it = filesystems_.find(p);
      if (it == filesystems_.end()) return std::nullopt;
      return toStatfs(it->second);
    };
  }

  void hold(const std::string& path) {
    std::lock_guard lock(mu_);
    held_.insert(path);
  }
  void release(const std::string& path) {
    std::lock_guard lock(mu_);
    held_.erase(path);
    cv_.notify_all();
  }
  int calls(const std::string& path) {
    std::lock_guard lock(mu_);
    return calls_[path];
  }
  // Waits until no call is inside; false after 5 s.
  bool quiet() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return inside_ == 0; });
  }

 private:
  std::map<std::string, Fs> filesystems_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  std::map<std::string, int> calls_;
  int inside_ = 0;
};

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::vector<std::string> pathsOf(const std::vector<Mount>& mounts) {
  std::vector<std::string> out;
  for (const Mount& m : mounts) out.push_back(m.Path);
  return out;
}

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

constexpr const char* kThreeMounts =
    "/dev/a / ext4 rw 0 0\n/dev/b /slow xfs rw 0 0\n/dev/c /data ext4 rw 0 0\n";
const std::map<std::string, Fs> kThreeFilesystems = {
    {"/", {1, 0, 4096, 10, 5}}, {"/slow", {2, 0, 4096, 10, 5}}, {"/data", {3, 0, 4096, 10, 5}}};

TEST(MountWatch, HungMountIsLeftOutUntilItAnswersAndCostsOneThread) {
  HeldStatFs fs(kThreeFilesystems);
  test::LogCapture logs;
  const milliseconds bound(1000);
  const int threadsBefore = threadCount();
  MountWatch watch(fs.fn(), &logs.log(), bound);
  const std::vector<std::string> all = {"/", "/slow", "/data"};
  const std::vector<std::string> withoutSlow = {"/", "/data"};
  EXPECT_EQ(watch.state(), (SourceState{"mounts", false, "not looked at yet"}));
  EXPECT_EQ(pathsOf(watch.mountsFrom(kThreeMounts)), all);
  EXPECT_EQ(watch.state(), (SourceState{"mounts", true, "3 filesystems"}));

  fs.hold("/slow");
  Steady::time_point t0 = Steady::now();
  EXPECT_EQ(pathsOf(watch.mountsFrom(kThreeMounts)), withoutSlow);
  const auto firstTook = Steady::now() - t0;
  EXPECT_GE(firstTook, bound);
  EXPECT_LT(firstTook, bound + milliseconds(1500));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find(" level=WARN msg=\"the filesystem does not answer, leaving it "
                                 "out of the samples\" path=/slow waited=1s"),
            std::string::npos)
      << logs.lines()[0];
  EXPECT_EQ(watch.state(), (SourceState{"mounts", false, "2 filesystems, 1 hung: /slow"}));

  // Later samples do not wait for it, do not ask it again and start no further thread. A
  // wait for it would take the whole bound; without one a sample takes a tiny part of it,
  // so the bound itself tells the two apart with all of it as room for a loaded machine.
  for (int i = 0; i < 5; ++i) {
    t0 = Steady::now();
    EXPECT_EQ(pathsOf(watch.mountsFrom(kThreeMounts)), withoutSlow);
    EXPECT_LT(Steady::now() - t0, bound);
  }
  EXPECT_EQ(fs.calls("/slow"), 2);
  EXPECT_LE(threadCount(), threadsBefore + 2);  // the stuck helper and the idle one
  EXPECT_EQ(logs.lines().size(), 1u);

  fs.release("/slow");
  ASSERT_TRUE(fs.quiet());
  // The answer reaches the watch on its helper thread: within a moment the mount is back.
  std::vector<std::string> got;
  for (int i = 0; i < 100; ++i) {
    got = pathsOf(watch.mountsFrom(kThreeMounts));
    if (got == all) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(got, all);
  EXPECT_EQ(pathsOf(watch.mountsFrom(kThreeMounts)), all);
  EXPECT_EQ(watch.state(), (SourceState{"mounts", true, "3 filesystems"}));
  const std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" level=INFO msg=\"the filesystem answers again\" path=/slow"),
            std::string::npos)
      << lines[1];
  // The helper that was stuck has ended.
  for (int i = 0; i < 100 && threadCount() > threadsBefore + 1; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_LE(threadCount(), threadsBefore + 1);
}

TEST(MountWatch, MountsHangingTogetherShareOneWait) {
  HeldStatFs fs({{"/a", {1}}, {"/b", {2}}, {"/c", {3}}, {"/d", {4}}});
  test::LogCapture logs;
  const milliseconds bound(1000);
  MountWatch watch(fs.fn(), &logs.log(), bound);
  fs.hold("/a");
  fs.hold("/b");
  fs.hold("/c");
  const Steady::time_point t0 = Steady::now();
  const std::vector<Mount> mounts =
      watch.mountsFrom("x /a ext4 rw 0 0\nx /b ext4 rw 0 0\nx /c ext4 rw 0 0\nx /d ext4 rw 0 0\n");
  const auto took = Steady::now() - t0;
  // The first takes the whole bound, the next two a quarter of it each: one and a half
  // bounds, where waiting for each in turn would take three.
  EXPECT_LT(took, 2 * bound + bound / 2);
  EXPECT_EQ(pathsOf(mounts), std::vector<std::string>{"/d"});
  EXPECT_EQ(watch.state(), (SourceState{"mounts", false, "1 filesystem, 3 hung: /a"}));
  EXPECT_EQ(logs.lines().size(), 3u);
  for (const char* p : {"/a", "/b", "/c"}) fs.release(p);
  ASSERT_TRUE(fs.quiet());
}

TEST(MountWatch, CollectorSamplesKeepTheirPaceWhileAMountHangs) {
  test::TempHost t;
  t.write("/proc/mounts", kThreeMounts);
  HeldStatFs fs(kThreeFilesystems);
  const milliseconds bound(1000);
  MountWatch watch(fs.fn(), nullptr, bound);
  Collector collector(t.host(), CollectorInputs{.mountWatch = &watch});
  fs.hold("/slow");
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Steady::time_point t0 = Steady::now();
    const protocol::Sample s =
        collector.sample(timefmt::SysTime(std::chrono::seconds(1'700'000'000 + i)));
    // The first sample waits the bound for the hung mount; a later one waiting again would
    // take the whole bound, and takes a tiny part of it without.
    EXPECT_LT(Steady::now() - t0, i == 0 ? bound + milliseconds(1500) : bound);
    EXPECT_NE(s.Extra.find(R"("mounts":[{"path":"/","total":40960,"used":20480},)"
                           R"({"path":"/data","total":40960,"used":20480}])"),
              std::string::npos)
        << s.Extra;
  }
  fs.release("/slow");
  ASSERT_TRUE(fs.quiet());
  // The answer reaches the watch on its helper thread: within a moment the mount is back.
  std::string extra;
  for (int i = 0; i < 250; ++i) {
    extra = collector.sample(timefmt::SysTime(std::chrono::seconds(1'700'000'010 + i))).Extra;
    if (extra.find(R"({"path":"/slow","total":40960,"used":20480})") != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_NE(extra.find(R"({"path":"/slow","total":40960,"used":20480})"), std::string::npos)
      << extra;
}

}  // namespace
}  // namespace qv::sources
