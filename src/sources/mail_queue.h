// MailQueue: how many messages wait in the mail server's queue, counted from the names in its
// spool directories without reading a message. Postfix keeps one file per message under its
// queue_directory (maildrop, incoming, active, deferred, hold; some of them hashed into
// one-character subdirectories); Exim keeps a "<id>-H" header file per message in its spool's
// input directory (split into one-character subdirectories or not), and a message id begins
// with the time the message arrived.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/due.h"
#include "base/fd.h"
#include "base/hostfs.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "sources/source_state.h"

namespace qv::sources {

inline constexpr std::string_view kPostfixMainCf = "/etc/postfix/main.cf";
inline constexpr std::string_view kPostfixQueueDefault = "/var/spool/postfix";
// Exim's spool directory as Debian's exim4 and the upstream build place it.
inline constexpr std::string_view kEximSpools[] = {"/var/spool/exim4", "/var/spool/exim"};

// What one walk of the queue found.
struct MailQueueCount {
  std::string mta;         // "postfix" or "exim"
  int64_t queued = 0;      // every message
  int64_t deferred = 0;    // Postfix's deferred queue
  int64_t hold = 0;        // Postfix's hold queue
  int64_t oldest = 0;      // seconds since the oldest message's queue file was written; 0 empty
  int64_t unreadable = 0;  // queue directories that exist but could not be listed

  bool operator==(const MailQueueCount&) const = default;
};

// Writes the "mail" record: {"mta", "queued", "deferred", "hold", "oldest"}, "deferred",
// "hold" and "oldest" left out when 0.
void writeMail(json::Writer& w, const MailQueueCount& c);

// The queue directory that Postfix's main.cf sets ("queue_directory = /path"), or the default
// when it sets none, or sets one that is not a plain absolute path (one made of $variables).
std::string parsePostfixQueueDirectory(std::string_view mainCf);

// The arrival time (Unix seconds) of the message whose Exim spool header file is named
// name: "<id>-H" where the id is "tttttt-pppppp-ff" or, since Exim 4.97,
// "tttttt-ppppppppppp-ffff" in base 62, its first six digits the arrival time. Nothing for
// any other name (data and journal files, temporary files, anything else).
std::optional<int64_t> parseEximHeaderName(std::string_view name);

class MailQueue {
 public:
  static constexpr std::chrono::seconds kPassEvery{60};

  // Counts the queue of the MTA whose spool exists under the host root: Postfix's (its
  // queue_directory from main.cf) first, else Exim's.
  explicit MailQueue(HostFs host);

  // The count at the first call and then once a minute; nothing between, and nothing when
  // no MTA spool exists. Called from the sampling task only.
  std::optional<MailQueueCount> mail(timefmt::SysTime now, SteadyTime steady);
  // One walk now, whatever the time (tests and benchmarks drive walks with it).
  std::optional<MailQueueCount> walk(timefmt::SysTime now);

  // What the last walk saw, for `status`: "postfix: 1,520 queued", "no mail spool".
  SourceState state() const;

 private:
  // The arrival times of the files one directory held, by inode, in the order of its listing:
  // a directory that did not change lists its files in the same order, so a message already
  // seen is found at the next place (or a few places on, past messages that left) and costs
  // no stat. A file not found there, a new one or one the directory moved, costs one statx.
  using Times = std::vector<std::pair<ino_t, int64_t>>;
  struct Memo {
    Times before;  // the previous walk's
    Times now;     // the walk under way's (its capacity kept between walks)
    uint64_t walk = 0;
  };
  // How many places on a file is looked for before it counts as not seen.
  static constexpr size_t kLookAhead = 8;

  std::optional<MailQueueCount> walkAny(timefmt::SysTime now);
  std::optional<MailQueueCount> walkPostfix(const std::string& dir, int64_t now);
  std::optional<MailQueueCount> walkExim(const std::string& dir, int64_t now);
  // Counts the queue files under the directory fd (its subdirectories of one character, to
  // depth levels), keyed path in the memo; false when the directory cannot be listed.
  bool countPostfixDir(Fd dir, const std::string& key, int depth, int64_t& count, int64_t& oldest);
  bool countEximDir(Fd dir, int depth, int64_t& count, int64_t& oldest);

  HostFs host_;
  Due due_{kPassEvery};
  bool walked_ = false;
  std::optional<MailQueueCount> last_;
  std::map<std::string, Memo> memo_;  // Postfix directory (relative path) -> its files
  uint64_t walks_ = 0;
};

}  // namespace qv::sources
