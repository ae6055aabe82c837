// The development receiver's own SQLite file: enrolled hosts (by the SHA-256 of their
// credential), pushes, samples, host descriptions and inventories.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sqlite3;

namespace qv::receiver {

struct Host {
  int64_t id = 0;
  std::string name;
};

struct StoredSample {
  std::string ts;    // the sample's "ts" text, "" when it has none
  std::string json;  // the sample as received
};

struct PushRecord {
  std::vector<StoredSample> samples;
  std::string info;  // the host description's JSON, "" when the push carried none
  int64_t bodyBytes = 0;
};

// One connection; every operation takes the store's mutex.
class Store {
 public:
  // Opens or creates the file and its tables. Failure: "receiver db: " + the cause.
  static Result<std::unique_ptr<Store>> open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Registers a host under the credential's hash with a free name derived from wanted
  // ("web1", then "web1-2", ...), and keeps its description when info is not "".
  // Returns the host, or the database error.
  Result<Host> enrol(std::string_view wanted, std::string_view version,
                     std::string_view credentialHash, std::string_view info);
  // The host holding the credential of this hash; nothing when no host does.
  std::optional<Host> hostByCredential(std::string_view credentialHash);
  // Keeps one push, its samples and its description in one transaction. Returns the
  // push's id, or the database error (nothing kept).
  Result<int64_t> recordPush(const Host& host, const PushRecord& push);
  // Keeps one inventory record. Returns the database error, if any.
  Status recordInventory(const Host& host, std::string_view json);
  // Closes the connection; every later operation fails ("receiver db: closed").
  void close();

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  Status exec(const char* sql);
  static Error closed();

  std::mutex mu_;
  sqlite3* db_;
};

// The lower-case hexadecimal SHA-256 of text.
std::string sha256Hex(std::string_view text);

// A fresh credential: 32 bytes from /dev/urandom as 64 hexadecimal digits. Returns the
// error of reading the device.
Result<std::string> newCredential();

// The host name for a requested name: letters lowered, digits, "-", "." and "_" kept,
// anything else becoming "-", at most 63 characters; "host" when nothing is left.
std::string hostName(std::string_view requested);

}  // namespace qv::receiver
