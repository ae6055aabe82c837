// What each source of the samples sees, in words, for `status`: the service keeps it in the
// state database (key "sources"), written when it changed, at most once a minute, and again
// every 10 minutes while nothing changes, so its time says how fresh it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/due.h"
#include "base/timefmt.h"

namespace qv::sources {

// One source's state.
struct SourceState {
  std::string name{};  // "dns", "firewall", "kernel", "mail", "mounts", "services", ...
  bool works = false;  // it reads what it should
  std::string seen{};  // in words: what it last saw, or why it sees nothing

  bool operator==(const SourceState&) const = default;
};

// The stored form: {"at": <Unix seconds>, "sources": [{"name", "works", "seen"}, ...]}.
std::string encodeSourceStates(int64_t at, const std::vector<SourceState>& states);

struct StoredSourceStates {
  int64_t at = 0;
  std::vector<SourceState> states{};
};
// The record from its stored form; nothing when the text is not such a record. Entries
// without a name are left out.
std::optional<StoredSourceStates> parseSourceStates(std::string_view stored);

// The lines `status` prints: a heading with the record's time, then one line a source, its
// name and "works"/"fails" padded to the longest, then what it saw. Control characters in a
// text are shown escaped.
std::vector<std::string> formatSourceStates(const StoredSourceStates& stored);

// A count with thousands separated by commas: 1520 is "1,520".
std::string grouped(int64_t n);
// A count and what it counts, grouped: "1 counter", "1,042 counters".
std::string counted(int64_t n, std::string_view one, std::string_view many);

// When the service writes the states: at once when they changed, but at most once a
// minute, and every 10 minutes when they did not.
class SourceStateNote {
 public:
  static constexpr std::chrono::seconds kAtMostEvery{60};
  static constexpr std::chrono::minutes kRefreshEvery{10};

  // Whether toStore could store anything at steady: nothing is stored within a minute of the
  // last store, so the sources need not be asked before then.
  bool mayStore(SteadyTime steady) const { return change_.due(steady); }
  // The text to store now, or nothing.
  std::optional<std::string> toStore(const std::vector<SourceState>& states, timefmt::SysTime now,
                                     SteadyTime steady);

 private:
  std::optional<std::vector<SourceState>> stored_;
  Due change_{kAtMostEvery};
  Due refresh_{kRefreshEvery};
};

}  // namespace qv::sources
