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

namespace qv::sources {

inline constexpr std::string_view kPostfixMainCf = "/etc/postfix/main.cf";
inline constexpr std::string_view kPostfixQueueDefault = "/var/spool/postfix";
// Exim's spool directory as Debian's exim4 and the upstream build place it.
inline constexpr std::string_view kEximSpools[] = {"/var/spool/exim4", "/var/spool/exim"};

// What one walk of the queue found.
struct MailQueueCount {
  std::string mta;        // "postfix" or "exim"
  int64_t queued = 0;     // every message
  int64_t deferred = 0;   // Postfix's deferred queue
  int64_t hold = 0;       // Postfix's hold queue
  int64_t oldest = 0;     // seconds since the oldest message's queue file was written; 0 empty
  int64_t unreadable = 0; // queue directories that exist but could not be listed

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

 private:
  // The arrival times of the files one directory held at the previous walk, by inode, sorted,
  // so that a message already seen costs no stat.
  using Times = std::vector<std::pair<ino_t, int64_t>>;

  std::optional<MailQueueCount> walkPostfix(const std::string& dir, int64_t now);
  std::optional<MailQueueCount> walkExim(const std::string& dir, int64_t now);
  // Counts the queue files under the directory fd (its subdirectories of one character, to
  // depth levels), keyed path in the memo; false when the directory cannot be listed.
  bool countPostfixDir(Fd dir, const std::string& key, int depth, int64_t& count,
                       int64_t& oldest);
  bool countEximDir(Fd dir, int depth, int64_t& count, int64_t& oldest);

  HostFs host_;
  Due due_{kPassEvery};
  std::map<std::string, Times> seen_;  // Postfix directory (relative path) -> its files
  std::map<std::string, Times> next_;  // filled by the walk under way
};

}  // namespace qv::sources
