#include "spool/spool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "base/text.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace qv::spool {
namespace {

using test::modeOf;
using test::query;
using test::TempDir;
namespace fs = std::filesystem;

std::unique_ptr<Spool> mustOpen(const std::string& path, int64_t maxSize = 0) {
  auto r = Spool::open(path, maxSize);
  if (!r) ADD_FAILURE() << "open " << path << ": " << r.error().message();
  return r ? std::move(*r) : nullptr;
}

// Payload of the i-th test sample, distinct per row and with bytes that text handling
// would mangle.
std::string payload(int i) { return "{\"n\":" + std::to_string(i) + std::string("}\0\xff", 3); }

// Queue rows added with payload(first) .. payload(first + count - 1).
void addRows(Spool& sp, int first, int count) {
  for (int i = first; i < first + count; ++i) ASSERT_TRUE(sp.add(1700000000 + i, payload(i)));
}

// The bytes of a file, "" when it cannot be read.
std::string contents(const std::string& path) {
  if (!fs::is_regular_file(path)) return "";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<int64_t> queuedIds(Spool& sp) {
  std::vector<int64_t> ids;
  std::vector<std::string> payloads;
  EXPECT_TRUE(sp.batch(1 << 20, ids, payloads));
  return ids;
}

TEST(FileUri, EscapesWhatTheUriParserWouldRead) {
  struct Case {
    std::string name, path, want;
  } cases[] = {
      {"plain absolute", "/var/lib/quorvane/agent.db", "file:/var/lib/quorvane/agent.db"},
      {"relative", "agent.db", "file:agent.db"},
      {"query and fragment", "/x/a?mode=ro#b", "file:/x/a%3Fmode=ro%23b"},
      {"percent", "/x/100%41", "file:/x/100%2541"},
      {"authority", "//host/x.db", "file:%2F/host/x.db"},
      {"single slash stays", "/", "file:/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fileUri(c.path), c.want);
  }
}

TEST(Open, CreatesPrivateDirectoriesAndFile) {
  TempDir tmp;
  std::string path = tmp.file("a/b/agent.db");
  auto sp = mustOpen(path);
  ASSERT_TRUE(sp);
  EXPECT_EQ(modeOf(tmp.file("a")), 0700u);
  EXPECT_EQ(modeOf(tmp.file("a/b")), 0700u);
  ASSERT_TRUE(sp->set("credential", "secret"));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    if (fs::exists(path + suffix)) {
      EXPECT_EQ(modeOf(path + suffix), 0600u);
    }
  }
  EXPECT_EQ(query(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"kv", "queue"}));
  EXPECT_EQ(query(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  ASSERT_TRUE(sp->close());

  // Every open tightens the mode again.
  fs::permissions(path, fs::perms::others_read, fs::perm_options::add);
  ASSERT_TRUE(mustOpen(path));
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(Open, MaxSizeDefaultsWhenNotPositive) {
  TempDir tmp;
  struct Case {
    int64_t asked, want;
  } cases[] = {{0, kDefaultMaxSize}, {-5, kDefaultMaxSize}, {1, 1}, {4096, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto sp = mustOpen(tmp.file("m.db"), c.asked);
    ASSERT_TRUE(sp);
    EXPECT_EQ(sp->maxSize(), c.want);
  }
}

TEST(Open, ReopenKeepsKeysAndPayloadBytes) {
  TempDir tmp;
  std::string path = tmp.file("agent.db");
  const std::vector<std::string> payloads = {"{\"cpu\":1}", "", std::string("\0\x01\xfe\xff", 4),
                                             std::string(5000, 'x'), "caf\xc3\xa9"};
  {
    auto sp = mustOpen(path);
    ASSERT_TRUE(sp);
    ASSERT_TRUE(sp->set("credential", "c-1"));
    ASSERT_TRUE(sp->set("host", "web-7"));
    for (size_t i = 0; i < payloads.size(); ++i) ASSERT_TRUE(sp->add(100 + i, payloads[i]));
  }
  auto sp = mustOpen(path);
  ASSERT_TRUE(sp);
  EXPECT_EQ(sp->get("credential"), "c-1");
  EXPECT_EQ(sp->get("host"), "web-7");
  EXPECT_EQ(sp->len(), 5);
  std::vector<int64_t> ids;
  std::vector<std::string> got;
  ASSERT_TRUE(sp->batch(1000, ids, got));
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(got, payloads);
  // Stored as the bytes given, with their tick times.
  EXPECT_EQ(query(path, "SELECT DISTINCT typeof(data) FROM queue"),
            std::vector<std::string>{"blob"});
  EXPECT_EQ(query(path, "SELECT min(ts), max(ts) FROM queue"), std::vector<std::string>{"100|104"});
}

TEST(Keys, SetReplacesAndEmptyDeletes) {
  struct Step {
    std::string key, value;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string want;   // value of "k" afterwards
    std::string count;  // rows in kv afterwards
  } cases[] = {
      {"absent", {}, "", "0"},
      {"insert", {{"k", "v1"}}, "v1", "1"},
      {"replace", {{"k", "v1"}, {"k", "v2"}}, "v2", "1"},
      {"empty deletes", {{"k", "v1"}, {"other", "o"}, {"k", ""}}, "", "1"},
      {"empty on an absent key", {{"k", ""}}, "", "0"},
      {"set again after delete", {{"k", "v1"}, {"k", ""}, {"k", "v3"}}, "v3", "1"},
      {"bytes kept",
       {{"k", std::string("a\0b\n\xc3\xa9", 6)}},
       std::string("a\0b\n\xc3\xa9", 6),
       "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto sp = mustOpen(tmp.file("kv.db"));
    ASSERT_TRUE(sp);
    for (const auto& s : c.steps) ASSERT_TRUE(sp->set(s.key, s.value));
    EXPECT_EQ(sp->get("k"), c.want);
    EXPECT_EQ(query(tmp.file("kv.db"), "SELECT COUNT(*) FROM kv"),
              std::vector<std::string>{c.count});
  }
}

// With a cap below the used size every add removes COUNT/10+1 of the oldest rows, the new
// row included in the count, and adds them to "dropped".
TEST(Add, TrimsOldestTenthPlusOneOverTheCap) {
  struct Case {
    std::string name;
    int before;                          // rows queued before the add
    std::optional<std::string> dropped;  // "dropped" before the add
    int64_t wantRemoved;
    std::string wantDropped;
  } cases[] = {
      {"a one-row queue loses its new row", 0, std::nullopt, 1, "1"},
      {"nine rows plus one lose two", 9, std::nullopt, 2, "2"},
      {"twenty-five rows lose three", 24, std::nullopt, 3, "3"},
      {"count added to the stored one", 24, "7", 3, "10"},
      {"unreadable count replaced", 24, "seven", 3, "3"},
      {"count saturates", 9, "9223372036854775807", 2, "9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string path = tmp.file("trim.db");
    {
      auto sp = mustOpen(path);
      ASSERT_TRUE(sp);
      addRows(*sp, 1, c.before);
      if (c.dropped) {
        ASSERT_TRUE(sp->set("dropped", *c.dropped));
      }
    }
    auto sp = mustOpen(path, 1);
    ASSERT_TRUE(sp);
    ASSERT_TRUE(sp->add(42, payload(c.before + 1)));
    EXPECT_EQ(sp->len(), c.before + 1 - c.wantRemoved);
    std::vector<int64_t> want;
    for (int64_t id = c.wantRemoved + 1; id <= c.before + 1; ++id) want.push_back(id);
    EXPECT_EQ(queuedIds(*sp), want);
    EXPECT_EQ(sp->get("dropped"), c.wantDropped);
    EXPECT_EQ(sp->dropped(), text::parseInt(c.wantDropped).value_or(0));
  }
}

TEST(Add, UnderTheCapKeepsEverything) {
  TempDir tmp;
  auto sp = mustOpen(tmp.file("q.db"));
  ASSERT_TRUE(sp);
  addRows(*sp, 1, 30);
  EXPECT_EQ(sp->len(), 30);
  EXPECT_EQ(sp->get("dropped"), "");
  EXPECT_EQ(sp->dropped(), 0);
}

// A cap of a few dozen pages: freed pages are reused, so the queue settles at the cap
// and every sample is either queued or counted.
TEST(Add, QueueStaysNearTheCap) {
  TempDir tmp;
  std::string path = tmp.file("cap.db");
  constexpr int64_t kCap = 64 * 1024;
  constexpr int kAdded = 600;
  auto sp = mustOpen(path, kCap);
  ASSERT_TRUE(sp);
  for (int i = 1; i <= kAdded; ++i) ASSERT_TRUE(sp->add(i, std::string(1000, 'a' + i % 26)));
  EXPECT_GT(sp->dropped(), 0);
  EXPECT_EQ(sp->len() + sp->dropped(), kAdded);
  std::vector<int64_t> ids = queuedIds(*sp);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), kAdded);
  EXPECT_EQ(ids.front(), sp->dropped() + 1);
  // A cap of 64 KiB holds at most about 64 rows of 1000 bytes.
  EXPECT_LE(sp->len(), 64);
  int64_t pages = std::stoll(query(path, "PRAGMA page_count").at(0));
  EXPECT_LT(pages * 4096, 4 * kCap);
}

// The used size is not measured after every add, yet no add leaves the queue over its cap
// without trimming: after each add that dropped nothing, the size another connection
// measures is within the cap. Rows of various sizes, some larger than a page, kv writes and
// acknowledgements in between; the cap is reached and held.
TEST(Add, NoAddLeavesTheQueueOverTheCapUntrimmed) {
  TempDir tmp;
  const std::string path = tmp.file("bound.db");
  constexpr int64_t kCap = 2 * 1024 * 1024;
  auto sp = mustOpen(path, kCap);
  ASSERT_TRUE(sp);
  const auto usedSize = [&] {
    const int64_t pages = std::stoll(query(path, "PRAGMA page_count").at(0));
    const int64_t free = std::stoll(query(path, "PRAGMA freelist_count").at(0));
    return (pages - free) * std::stoll(query(path, "PRAGMA page_size").at(0));
  };
  int64_t dropped = 0;
  int trimmed = 0;
  for (int i = 1; i <= 400; ++i) {
    const size_t size = std::vector<size_t>{200, 3000, 9000, 20000}[i % 4];
    ASSERT_TRUE(sp->add(i, std::string(size, 'a' + i % 26)));
    if (i % 7 == 0) {
      ASSERT_TRUE(sp->set("last_push", std::string(size / 10, 'x')));
    }
    if (i % 50 == 0) {
      std::vector<int64_t> ids;
      std::vector<std::string> payloads;
      ASSERT_TRUE(sp->batch(5, ids, payloads));
      ASSERT_TRUE(sp->ack(ids, ""));
    }
    if (sp->dropped() != dropped) {
      dropped = sp->dropped();
      ++trimmed;
      continue;
    }
    ASSERT_LE(usedSize(), kCap) << "after add " << i;
  }
  EXPECT_GT(trimmed, 0) << "the cap was never reached";
}

TEST(Batch, OldestRowsInIdOrder) {
  TempDir tmp;
  auto sp = mustOpen(tmp.file("b.db"));
  ASSERT_TRUE(sp);
  std::vector<int64_t> ids = {99};
  std::vector<std::string> payloads = {"stale"};
  ASSERT_TRUE(sp->batch(1000, ids, payloads));
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(payloads.empty());

  addRows(*sp, 1, 5);
  struct Case {
    int n;
    std::vector<int64_t> want;
  } cases[] = {
      {1000, {1, 2, 3, 4, 5}}, {3, {1, 2, 3}}, {1, {1}}, {0, {}}, {-1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    ASSERT_TRUE(sp->batch(c.n, ids, payloads));
    EXPECT_EQ(ids, c.want);
    ASSERT_EQ(payloads.size(), c.want.size());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(payloads[i], payload(ids[i]));
  }
  EXPECT_EQ(sp->len(), 5);
}

TEST(Ack, DeletesThePresentIds) {
  TempDir tmp;
  auto sp = mustOpen(tmp.file("a.db"));
  ASSERT_TRUE(sp);
  addRows(*sp, 1, 6);
  struct Step {
    std::vector<int64_t> ack;
    std::vector<int64_t> left;
  } steps[] = {
      {{}, {1, 2, 3, 4, 5, 6}},
      {{1, 2}, {3, 4, 5, 6}},
      {{2, 3, 99}, {4, 5, 6}},  // 2 already gone
      {{6, 4}, {5}},
      {{-1, 0}, {5}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    ASSERT_TRUE(sp->ack(s.ack));
    EXPECT_EQ(queuedIds(*sp), s.left);
    EXPECT_EQ(sp->len(), static_cast<int64_t>(s.left.size()));
  }
}

TEST(Ack, StoresTheTimeOfThePushWithTheRows) {
  struct Case {
    const char* name;
    std::vector<int64_t> ack;
    std::string lastPush;
    std::vector<int64_t> left;
    std::string wantLastPush;
  } cases[] = {
      {"rows and time", {1, 2}, "1700000100", {3}, "1700000100"},
      {"no rows, time alone", {}, "1700000200", {1, 2, 3}, "1700000200"},
      {"rows without a time", {3}, "", {1, 2}, "1700000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto sp = mustOpen(tmp.file("a.db"));
    ASSERT_TRUE(sp);
    addRows(*sp, 1, 3);
    ASSERT_TRUE(sp->set(kKeyLastPush, "1700000000"));
    ASSERT_TRUE(sp->ack(c.ack, c.lastPush));
    EXPECT_EQ(queuedIds(*sp), c.left);
    EXPECT_EQ(sp->get(kKeyLastPush), c.wantLastPush);
  }
}

// Acknowledging frees the rows' pages without writing them again: the write-ahead log
// grows by a tenth of what was deleted, not by all of it again (Debian's SQLite zeroes and rewrites
// every deleted page unless told otherwise).
TEST(Ack, DoesNotRewriteTheDeletedRows) {
  TempDir tmp;
  const std::string path = tmp.file("a.db");
  auto sp = mustOpen(path);
  ASSERT_TRUE(sp);
  const std::string sample(5000, 'x');
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(sp->add(i, sample));
  std::vector<int64_t> ids;
  std::vector<std::string> payloads;
  ASSERT_TRUE(sp->batch(1000, ids, payloads));
  ASSERT_EQ(ids.size(), 500u);
  // Empties the log, so that what it holds next is the acknowledgement alone.
  ASSERT_EQ(query(path, "PRAGMA wal_checkpoint(TRUNCATE)"), std::vector<std::string>{"0|0|0"});
  ASSERT_EQ(fs::file_size(path + "-wal"), 0u);
  ASSERT_TRUE(sp->ack(ids, "1700000000"));
  EXPECT_EQ(sp->len(), 0);
  EXPECT_LT(fs::file_size(path + "-wal"), 500u * sample.size() / 5);
  EXPECT_EQ(query(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// The delivery loop reads a batch, a trim removes part of it, then the batch is acked.
TEST(Ack, BatchPartlyTrimmedMeanwhile) {
  TempDir tmp;
  std::string path = tmp.file("t.db");
  {
    auto sp = mustOpen(path);
    ASSERT_TRUE(sp);
    addRows(*sp, 1, 9);
  }
  auto sp = mustOpen(path, 1);
  ASSERT_TRUE(sp);
  std::vector<int64_t> ids;
  std::vector<std::string> payloads;
  ASSERT_TRUE(sp->batch(1000, ids, payloads));
  ASSERT_EQ(ids.size(), 9u);
  ASSERT_TRUE(sp->add(10, payload(10)));  // trims ids 1 and 2
  EXPECT_EQ(sp->dropped(), 2);
  ASSERT_TRUE(sp->ack(ids));
  EXPECT_EQ(queuedIds(*sp), std::vector<int64_t>{10});
}

TEST(Open, PathsWithUriCharactersOpenThatFile) {
  struct Case {
    std::string name, rel;
  } cases[] = {
      {"query", "dir?mode=ro/agent?cache=shared.db"},
      {"fragment", "d#1/agent#x.db"},
      {"percent escapes", "p%41/a%2Fb%3F.db"},
      {"percent at the end", "pct/agent.db%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string path = tmp.file(c.rel);
    {
      auto sp = mustOpen(path);
      ASSERT_TRUE(sp);
      ASSERT_TRUE(sp->set("host", c.name));
    }
    EXPECT_TRUE(fs::is_regular_file(path));
    // Nothing was created beside the named directory.
    std::string top = c.rel.substr(0, c.rel.find('/'));
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      EXPECT_EQ(e.path().filename().string(), top);
    }
    auto sp = mustOpen(path);
    ASSERT_TRUE(sp);
    EXPECT_EQ(sp->get("host"), c.name);
  }
}

TEST(Open, DoubleSlashPathIsNotAnAuthority) {
  TempDir tmp;
  std::string path = "/" + tmp.file("agent.db");  // "//tmp/...": the same file
  {
    auto sp = mustOpen(path);
    ASSERT_TRUE(sp);
    ASSERT_TRUE(sp->set("host", "h"));
  }
  EXPECT_EQ(query(tmp.file("agent.db"), "SELECT value FROM kv"), std::vector<std::string>{"h"});
}

TEST(Open, Failures) {
  struct Case {
    std::string name;
    std::function<std::string(const TempDir&)> setup;  // returns the path to open
    std::string want;                                  // start of the error message
  } cases[] = {
      {"not a database",
       [](const TempDir& t) {
         std::ofstream(t.file("notes.db")) << std::string(4096, 'n');
         return t.file("notes.db");
       },
       "spool: file is not a database"},
      {"a directory",
       [](const TempDir& t) {
         fs::create_directory(t.file("d.db"));
         return t.file("d.db");
       },
       "spool: unable to open database file"},
      {"parent is a file",
       [](const TempDir& t) {
         std::ofstream(t.file("plain")) << "x";
         return t.file("plain/sub/agent.db");
       },
       "spool: mkdir "},
      {"NUL in the path", [](const TempDir& t) { return t.file(std::string("a\0b.db", 6)); },
       "spool: database path holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string path = c.setup(tmp);
    std::string before = contents(path);
    auto r = Spool::open(path, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want) << r.error().message();
    EXPECT_EQ(contents(path), before);  // a file that is there stays as it was
  }
}

TEST(Close, LaterOperationsFailQuietly) {
  TempDir tmp;
  auto sp = mustOpen(tmp.file("c.db"));
  ASSERT_TRUE(sp);
  ASSERT_TRUE(sp->set("host", "h"));
  addRows(*sp, 1, 2);
  ASSERT_TRUE(sp->close());
  ASSERT_TRUE(sp->close());
  std::vector<int64_t> ids;
  std::vector<std::string> payloads;
  Status results[] = {sp->add(1, "x"), sp->set("host", "other"), sp->ack({1}),
                      sp->batch(10, ids, payloads)};
  for (const Status& s : results) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "database is closed");
  }
  EXPECT_EQ(sp->get("host"), "");
  EXPECT_EQ(sp->len(), 0);
  EXPECT_EQ(sp->dropped(), 0);
  // Nothing was written after the close.
  EXPECT_EQ(query(tmp.file("c.db"), "SELECT value FROM kv"), std::vector<std::string>{"h"});
  EXPECT_EQ(query(tmp.file("c.db"), "SELECT COUNT(*) FROM queue"), std::vector<std::string>{"2"});
}

// The sampling thread adds while the delivery thread reads, acks and stores keys on the
// same handle: every sample is delivered once and in order. (Ids start again at 1 whenever
// the queue runs empty, so the payloads say which sample a row holds.)
TEST(Concurrency, AddWhileBatchingAndAcking) {
  TempDir tmp;
  auto sp = mustOpen(tmp.file("conc.db"));
  ASSERT_TRUE(sp);
  constexpr int kRows = 2000;
  std::atomic<bool> addsDone = false;
  std::atomic<int> addFailures = 0;
  std::thread sampler([&] {
    for (int i = 1; i <= kRows; ++i) {
      if (!sp->add(i, payload(i))) ++addFailures;
    }
    addsDone = true;
  });

  std::vector<std::string> delivered;
  std::vector<int64_t> ids;
  std::vector<std::string> payloads;
  std::string failure;
  while (failure.empty()) {
    bool last = addsDone.load();
    Status st = sp->batch(100, ids, payloads);
    if (st && !std::is_sorted(ids.begin(), ids.end())) st = Error("ids out of order");
    if (st) st = sp->ack(ids);
    if (st) delivered.insert(delivered.end(), payloads.begin(), payloads.end());
    if (st) st = sp->set("last_push", std::to_string(delivered.size()));
    if (!st) failure = st.error().message();
    if (last && ids.empty()) break;
  }
  sampler.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(addFailures.load(), 0);
  ASSERT_EQ(delivered.size(), static_cast<size_t>(kRows));
  for (int i = 0; i < kRows; ++i) ASSERT_EQ(delivered[i], payload(i + 1));
  EXPECT_EQ(sp->len(), 0);
  EXPECT_EQ(sp->get("last_push"), std::to_string(kRows));
}

}  // namespace
}  // namespace qv::spool
