#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "spool/spool.h"
#include "testing/temp_dir.h"

namespace qv::spool {
namespace {

namespace fs = std::filesystem;

// The names in a directory.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A database that no connection holds: read from the file alone, and nothing beside it
// is made or changed (a read-only connection would otherwise leave its log and index).
TEST(Peek, ClosedDatabaseIsReadWithoutAFileMade) {
  test::TempDir dir;
  const std::string path = dir.file("agent.db");
  {
    auto sp = Spool::open(path, 0);
    ASSERT_TRUE(sp.has_value()) << sp.error().message();
    ASSERT_TRUE((*sp)->set(kKeyDisks, R"([{"name":"sda"}])"));
    ASSERT_TRUE((*sp)->close());
  }
  const std::set<std::string> before = names(dir.path());
  const std::string bytes = contents(path);

  EXPECT_EQ(peek(path, kKeyDisks), R"([{"name":"sda"}])");
  EXPECT_EQ(peek(path, kKeyCredential), "");
  EXPECT_EQ(names(dir.path()), before);
  EXPECT_EQ(contents(path), bytes);
}

// While the service holds the database, what it committed (still in its write-ahead log)
// is read through its log and index.
TEST(Peek, OpenDatabaseIsReadThroughItsLog) {
  test::TempDir dir;
  const std::string path = dir.file("agent.db");
  auto sp = Spool::open(path, 0);
  ASSERT_TRUE(sp.has_value()) << sp.error().message();
  ASSERT_TRUE((*sp)->set(kKeyDisks, "[1]"));
  ASSERT_TRUE(fs::exists(path + "-wal"));
  const std::set<std::string> before = names(dir.path());

  EXPECT_EQ(peek(path, kKeyDisks), "[1]");
  ASSERT_TRUE((*sp)->set(kKeyDisks, "[2]"));
  EXPECT_EQ(peek(path, kKeyDisks), "[2]");
  EXPECT_EQ(names(dir.path()), before);
}

TEST(Peek, NothingToReadIsEmptyAndMakesNothing) {
  test::TempDir dir;
  std::ofstream(dir.file("not-a-database")) << "plain text, not SQLite\n";
  fs::create_directory(dir.file("a-directory"));
  for (const std::string name :
       {"missing.db", "missing-dir/agent.db", "not-a-database", "a-directory"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(peek(dir.file(name), kKeyDisks), "");
  }
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{"a-directory", "not-a-database"}));
}

}  // namespace
}  // namespace qv::spool
