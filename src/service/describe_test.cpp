#include "service/describe.h"

#include <gtest/gtest.h>

#include <map>

#include "hostinfo/disks.h"
#include "service/delivery.h"
#include "sources/disk_temps.h"
#include "testing/temp_dir.h"

namespace qv::service {
namespace {

class DescribeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = spool::Spool::open(dir_.file("agent.db"), 0);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    spool_ = std::move(*opened);
  }
  void TearDown() override { spool_.reset(); }

  const HostFs host_ = test::fixture("describe-x86");
  test::TempDir dir_;
  std::unique_ptr<spool::Spool> spool_;
  sources::DiskTempNote diskTemps_;
};

TEST_F(DescribeTest, StoredDisksJoinTheDescriptionAndChangeTheFingerprint) {
  const DescribedHost bare = describe(host_, 0, *spool_, diskTemps_);
  EXPECT_EQ(bare.description.count("disks"), 0u);
  EXPECT_EQ(bare.fingerprint.size(), 16u);
  EXPECT_EQ(describe(host_, 0, *spool_, diskTemps_).fingerprint, bare.fingerprint) << "not stable";

  hostinfo::Disk sda;
  sda.Name = "sda";
  sda.Bytes = 1048576;
  sda.TempC = 41;
  ASSERT_TRUE(spool_->set(spool::kKeyDisks, hostinfo::encodeDisks({sda})).has_value());
  const DescribedHost withDisks = describe(host_, 0, *spool_, diskTemps_);
  ASSERT_EQ(withDisks.description.count("disks"), 1u);
  EXPECT_EQ(withDisks.description.at("disks"), R"([{"name":"sda","bytes":1048576,"temp":41}])");
  EXPECT_NE(withDisks.fingerprint, bare.fingerprint);
  EXPECT_EQ(withDisks.fingerprint, fingerprint(json::encodeRawObject(withDisks.description)));
  // The stored temperatures reach the samples through the note.
  EXPECT_EQ(sources::temps(test::fixture("none"), &diskTemps_),
            (std::map<std::string, int32_t>{{"sda", 41}}));
}

TEST_F(DescribeTest, AnEmptyOrUnreadableDiskListIsLeftOut) {
  const std::string bare = describe(host_, 0, *spool_, diskTemps_).fingerprint;
  for (const char* stored : {"[]", "not json", R"({"name":"sda"})"}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(spool_->set(spool::kKeyDisks, stored).has_value());
    const DescribedHost d = describe(host_, 0, *spool_, diskTemps_);
    EXPECT_EQ(d.description.count("disks"), 0u);
    EXPECT_EQ(d.fingerprint, bare);
  }
}

}  // namespace
}  // namespace qv::service
