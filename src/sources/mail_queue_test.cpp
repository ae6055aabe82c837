/*
 * Checks the mail queue counter from its pure parsers up to whole walks and the JSON record. The
 * parser and record tests feed text in and compare the result, while the walk tests plant small
 * spool trees in a temporary host, point a MailQueue at it and compare the counts. The wall time
 * is an argument of each walk, so ages of minutes or hours are tested without waiting. One test
 * goes through mail() instead, with chosen steady times, to check the pacing. Table rows run under
 * SCOPED_TRACE, so a failure names its row.
 */
#include "sources/mail_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/temp_dir.h"

namespace qv::sources {
namespace {

using std::chrono::seconds;
using test::TempHost;

// Planted files get their times from the system's clock, so walks that compare against those times
// start from the same clock.
timefmt::SysTime wallNow() { return std::chrono::system_clock::now(); }

TEST(EximHeaderName, ReadsTheArrivalTimeOfHeaderFilesOnly) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<int64_t> want;
  };
  // "1vAbCd" in base 62 (0-9, A-Z, a-z): 1, 57, 10, 37, 12, 39.
  const int64_t t = 1760910275;
  // Several bad names are exactly 18 characters long, so they pass the length check and must fail
  // later: "separator missing" at index 6, "short pid part" at index 13, where the second dash
  // belongs, and "not base 62" on its underscore. The largest time is 62^6 - 1 = 56800235583,
  // which needs more than 32 bits.
  const std::vector<Case> cases = {
      {"classic id", "1vAbCd-000Xyz-Qq-H", t},
      {"id of Exim 4.97 on", "1vAbCd-0000000Xyz1-Qq9z-H", t},
      {"smallest time", "000000-000000-00-H", 0},
      {"largest time", "zzzzzz-zzzzzz-zz-H", int64_t{56800235583}},
      {"data file", "1vAbCd-000Xyz-Qq-D", std::nullopt},
      {"journal file", "1vAbCd-000Xyz-Qq-J", std::nullopt},
      {"temporary header", "hdr.1vAbCd-000Xyz-Qq", std::nullopt},
      {"short pid part", "1vAbCd-00Xyz-Qqq-H", std::nullopt},
      {"mixed lengths", "1vAbCd-000Xyz-Qq9z-H", std::nullopt},
      {"not base 62", "1vAb_d-000Xyz-Qq-H", std::nullopt},
      {"separator missing", "1vAbCdx000Xyz-Qq-H", std::nullopt},
      {"lower-case h", "1vAbCd-000Xyz-Qq-h", std::nullopt},
      {"empty", "", std::nullopt},
      {"dot entries", "..", std::nullopt},
      {"byte above 127", "1vAb\xc3\xa9-00Xyz-Qq-H", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseEximHeaderName(c.file), c.want);
  }
}

TEST(PostfixMainCf, QueueDirectory) {
  struct Case {
    const char* name;
    std::string mainCf;
    std::string want;
  };
  // A setting that cannot be used puts the default back instead of keeping an earlier path, which
  // is why "/a" followed by "$x" ends at the default. "queue_directory_x" is different: it shares
  // the prefix, but what follows is not "=", so the line is skipped and changes nothing. The "no
  // spaces" row also covers a last line without a newline.
  const std::vector<Case> cases = {
      {"no file", "", "/var/spool/postfix"},
      {"set", "myhostname = a\nqueue_directory = /srv/pq\n", "/srv/pq"},
      {"no spaces", "queue_directory=/srv/pq", "/srv/pq"},
      {"later wins", "queue_directory = /a\nqueue_directory = /b\n", "/b"},
      {"later variable wins back the default", "queue_directory = /a\nqueue_directory = $x\n",
       "/var/spool/postfix"},
      {"commented", "#queue_directory = /srv/pq\n", "/var/spool/postfix"},
      {"indented line continues another", "alias_maps = a,\n queue_directory = /srv/pq\n",
       "/var/spool/postfix"},
      {"longer name", "queue_directory_x = /srv/pq\n", "/var/spool/postfix"},
      {"relative", "queue_directory = spool\n", "/var/spool/postfix"},
      {"variable", "queue_directory = ${data}/q\n", "/var/spool/postfix"},
      {"trailing comment is not a path", "queue_directory = /srv/pq # here\n",
       "/var/spool/postfix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsePostfixQueueDirectory(c.mainCf), c.want);
  }
}

// Writes the files (and the empty directories, named with a trailing "/") of a host tree.
void plant(const TempHost& host, const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    if (p.ends_with('/')) {
      std::filesystem::create_directories(host.real(p));
    } else {
      // The content is arbitrary, since a walk counts directory entries and does not open the
      // message files.
      host.write(p, "x");
    }
  }
}

TEST(MailQueueWalk, CountsTheQueueOfTheMtaWhoseSpoolExists) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::optional<MailQueueCount> want;  // "oldest" checked apart
  };
  const std::string pf = "/var/spool/postfix/";
  const std::string ex = "/var/spool/exim4/input/";
  // An empty queue gives a count of zeros, while a tree without a known queue directory gives
  // nothing. The depth limits show in two rows: under Postfix's deferred, levels B, C, D and E use
  // up the four allowed, so F/9999 is not reached; under Exim's input one level is allowed, so d/
  // is read but d/x/ is not.
  const std::vector<Case> cases = {
      {"no spool", {"/var/spool/other/x"}, std::nullopt},
      {"postfix directory without queues", {pf + "pid/master.pid"}, std::nullopt},
      {"empty postfix queue",
       {pf + "maildrop/", pf + "incoming/", pf + "active/", pf + "deferred/", pf + "hold/"},
       MailQueueCount{.mta = "postfix"}},
      {"every queue, deferred hashed",
       {pf + "maildrop/1A2B3C4D", pf + "incoming/5E6F", pf + "active/7A8B", pf + "active/7A8C",
        pf + "deferred/0/0ABC", pf + "deferred/F/F123", pf + "deferred/F/F124", pf + "hold/9999"},
       MailQueueCount{.mta = "postfix", .queued = 8, .deferred = 3, .hold = 1}},
      {"two hash levels",
       {pf + "deferred/A/B/AB12", pf + "deferred/A/AB13"},
       MailQueueCount{.mta = "postfix", .queued = 2, .deferred = 2}},
      {"hidden files, long-named directories, other queues left out",
       {pf + "incoming/.tmp", pf + "deferred/saved/1234", pf + "corrupt/1234", pf + "defer/A/1234",
        pf + "deferred/B/C/D/E/F/9999", pf + "active/1"},
       MailQueueCount{.mta = "postfix", .queued = 1}},
      {"exim, split and not",
       {ex + "1vAbCd-000Xyz-Qq-H", ex + "1vAbCd-000Xyz-Qq-D", ex + "1vAbCd-000Xyz-Qq-J",
        ex + "d/1vAbCd-000Xya-Qq-H", ex + "d/1vAbCd-000Xya-Qq-D", ex + "hdr.1234",
        ex + "d/x/1vAbCd-000Xyb-Qq-H"},
       MailQueueCount{.mta = "exim", .queued = 2}},
      {"exim without an input directory", {"/var/spool/exim4/db/retry"}, std::nullopt},
      {"upstream exim spool", {"/var/spool/exim/input/"}, MailQueueCount{.mta = "exim"}},
      {"postfix before exim",
       {pf + "hold/1", ex + "1vAbCd-000Xyz-Qq-H"},
       MailQueueCount{.mta = "postfix", .queued = 1, .hold = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHost host;
    plant(host, c.paths);
    MailQueue queue(host.host());
    std::optional<MailQueueCount> got = queue.walk(wallNow());
    // ASSERT leaves the whole test on a mismatch, so the dereferences below are reached only when
    // both sides hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    // The age depends on when the files were planted, or on the id's time for Exim, so it is
    // zeroed before comparing. The comparison still covers "unreadable", which these rows expect
    // to be 0.
    got->oldest = 0;
    EXPECT_EQ(*got, *c.want);
    // A second walk over the same tree (its times from the first) counts the same.
    got = queue.walk(wallNow());
    ASSERT_TRUE(got.has_value());
    got->oldest = 0;
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(MailQueueWalk, NeverFollowsALink) {
  TempHost host;
  // The link targets hold real files, so following a link would raise the count: two messages
  // through hold/A, one through hold/4 and three through deferred. The real hold directory is
  // needed for the walk to accept the tree as a Postfix spool.
  plant(host, {"/var/spool/postfix/hold/", "/elsewhere/A/1", "/elsewhere/A/2", "/elsewhere/3"});
  ASSERT_EQ(
      ::symlink(host.real("/elsewhere/A").c_str(), host.real("/var/spool/postfix/hold/A").c_str()),
      0);
  ASSERT_EQ(
      ::symlink(host.real("/elsewhere").c_str(), host.real("/var/spool/postfix/deferred").c_str()),
      0);
  ASSERT_EQ(
      ::symlink(host.real("/elsewhere/3").c_str(), host.real("/var/spool/postfix/hold/4").c_str()),
      0);
  const std::optional<MailQueueCount> got = MailQueue(host.host()).walk(wallNow());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->queued, 0);
  // Opening it fails with an error other than ENOENT, so it counts as unreadable and not as
  // absent. The links inside hold are neither directories nor regular files and are skipped
  // without being counted here.
  EXPECT_EQ(got->unreadable, 1);  // "deferred" is a link
}

TEST(MailQueueWalk, QueueDirectoryFromMainCf) {
  TempHost host;
  // The default spool holds a message too, in another queue, so the counts below tell which of the
  // two directories was walked.
  plant(host, {"/srv/pq/deferred/A/1", "/var/spool/postfix/hold/2"});
  host.write("/etc/postfix/main.cf", "queue_directory = /srv/pq\n");
  const std::optional<MailQueueCount> got = MailQueue(host.host()).walk(wallNow());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->queued, 1);
  EXPECT_EQ(got->deferred, 1);
}

TEST(MailQueueWalk, OldestPostfixMessageByItsFile) {
  TempHost host;
  plant(host, {"/var/spool/postfix/deferred/A/1", "/var/spool/postfix/maildrop/2"});
  const timefmt::SysTime written = wallNow();
  // Postfix moves a deferred file's modification time to its next attempt: a time ahead
  // does not make the message younger than its birth, where the file system records one.
  struct timespec ahead[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                              {.tv_sec = ::time(nullptr) + 3600, .tv_nsec = 0}};
  const std::string deferred = host.real("/var/spool/postfix/deferred/A/1");
  // This sets only the modification time, an hour ahead; UTIME_OMIT leaves the access time alone,
  // and the call has no way to set a birth time.
  ASSERT_EQ(::utimensat(AT_FDCWD, deferred.c_str(), ahead, 0), 0);
  MailQueue queue(host.host());
  const std::optional<MailQueueCount> got = queue.walk(written + std::chrono::hours(2));
  ASSERT_TRUE(got.has_value());
  // 7200 s after the files were written, give or take the time the test took; at least the
  // maildrop file's age when the file system has no birth times.
  EXPECT_GE(got->oldest, 3600 - 60);
  EXPECT_LE(got->oldest, 7200 + 60);
  // Past the end of the queue, nothing is old.
  plant(host, {"/var/spool/postfix/hold/"});
  // The same MailQueue walks again, still remembering the times of both removed files. Only files
  // in the current listing contribute a time, so none is found and the age is 0. The queue
  // directories themselves remain, so the walk still returns a value to dereference.
  std::filesystem::remove(host.real("/var/spool/postfix/deferred/A/1"));
  std::filesystem::remove(host.real("/var/spool/postfix/maildrop/2"));
  EXPECT_EQ(queue.walk(written + std::chrono::hours(2))->oldest, 0);
}

TEST(MailQueueWalk, OldestEximMessageByItsId) {
  TempHost host;
  // 1700000000 is "1r31eq" in base 62; the message in the split directory came a second later.
  const int64_t t = 1700000000;
  plant(host, {"/var/spool/exim4/input/1r31eq-000001-00-H",
               "/var/spool/exim4/input/q/1r31er-000002-00-H"});
  // The ids give ages of 100 and 99 seconds, and the larger is reported. The files on disk were
  // written long after this chosen time, so using their own times would give a negative age, cut
  // to 0.
  const std::optional<MailQueueCount> got =
      MailQueue(host.host()).walk(timefmt::SysTime(seconds(t + 100)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->queued, 2);
  EXPECT_EQ(got->oldest, 100);
}

TEST(MailQueue, WalksAtTheFirstCallThenOnceAMinute) {
  TempHost host;
  plant(host, {"/var/spool/postfix/hold/1"});
  MailQueue queue(host.host());
  const SteadyTime t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(queue.mail(wallNow(), t0).has_value());
  EXPECT_FALSE(queue.mail(wallNow(), t0 + seconds(59)).has_value());
  // Only the steady time decides whether a walk is due, and the bound is inclusive: 59 seconds
  // after the first walk is too early, 60 is enough. The refused call in between does not push the
  // next walk back.
  const std::optional<MailQueueCount> next = queue.mail(wallNow(), t0 + seconds(60));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->hold, 1);
}

TEST(MailRecord, LeavesOutZeros) {
  struct Case {
    const char* name;
    MailQueueCount count;
    std::string want;
  };
  // "mta" and "queued" are written even for an empty queue, unlike the other counts. "unreadable"
  // is set in the second row but absent from the expected text: it is reported through state(),
  // not in the record. The comparison is on exact text, so the order of the keys matters too.
  const std::vector<Case> cases = {
      {"empty queue", {.mta = "exim"}, R"({"mta":"exim","queued":0})"},
      {"all",
       {.mta = "postfix",
        .queued = 1520,
        .deferred = 1400,
        .hold = 3,
        .oldest = 86400,
        .unreadable = 1},
       R"({"mta":"postfix","queued":1520,"deferred":1400,"hold":3,"oldest":86400})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    json::Writer w(out);
    writeMail(w, c.count);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace qv::sources
