/*
 * Checks how disk records stored in the database affect the host description and its fingerprint.
 * Each test writes a value under the disks key of a real spool in a temporary directory, then
 * describes a fixture host again. The description is rebuilt from the spool on every call, so
 * results before and after a write can be compared.
 */
#include "service/describe.h"

#include <gtest/gtest.h>

#include <string>

#include "hostinfo/disks.h"
#include "service/delivery.h"
#include "sources/stored.h"
#include "spool/spool.h"
#include "testing/temp_dir.h"

namespace qv::service {
namespace {

class DescribeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = spool::Spool::open(dir_.file("agent.db"), 0);
    // A fatal failure here makes the test body be skipped, so the tests use spool_ without
    // checking it.
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    spool_ = std::move(*opened);
  }
  void TearDown() override { spool_.reset(); }

  // The description as the service builds it: with the disks stored in the database.
  DescribedHost described() {
    const sources::StoredKey stored = [this](std::string_view key) { return spool_->get(key); };
    return describe(host_, 0, sources::storedDisks(stored));
  }

  const HostFs host_ = test::fixture("describe-x86");
  test::TempDir dir_;
  std::unique_ptr<spool::Spool> spool_;
};

TEST_F(DescribeTest, StoredDisksJoinTheDescriptionAndChangeTheFingerprint) {
  const DescribedHost bare = described();
  EXPECT_EQ(bare.description.count("disks"), 0u);
  EXPECT_EQ(bare.fingerprint.size(), 16u);
  EXPECT_EQ(described().fingerprint, bare.fingerprint) << "not stable";

  hostinfo::Disk sda;
  sda.Name = "sda";
  sda.Bytes = 1048576;
  sda.TempC = 41;
  ASSERT_TRUE(spool_->set(spool::kKeyDisks, hostinfo::encodeDisks({sda})).has_value());
  const DescribedHost withDisks = described();
  ASSERT_EQ(withDisks.description.count("disks"), 1u);
  EXPECT_EQ(withDisks.description.at("disks"), R"([{"name":"sda","bytes":1048576,"temp":41}])");
  EXPECT_NE(withDisks.fingerprint, bare.fingerprint);
  EXPECT_EQ(withDisks.fingerprint, fingerprint(json::encodeRawObject(withDisks.description)));
  // Disks passed directly give the same fingerprint as those encoded, stored and read back.
  EXPECT_EQ(describe(host_, 0, {sda}).fingerprint, withDisks.fingerprint)
      << "a function of the host, the uplink and the disks alone";
}

TEST_F(DescribeTest, AnEmptyOrUnreadableDiskListIsLeftOut) {
  const std::string bare = described().fingerprint;
  // An empty list, text that is not JSON, and valid JSON that is an object instead of a list.
  for (const char* stored : {"[]", "not json", R"({"name":"sda"})"}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(spool_->set(spool::kKeyDisks, stored).has_value());
    const DescribedHost d = described();
    EXPECT_EQ(d.description.count("disks"), 0u);
    // An unusable value must not pass for a changed machine.
    EXPECT_EQ(d.fingerprint, bare);
  }
}

}  // namespace
}  // namespace qv::service
