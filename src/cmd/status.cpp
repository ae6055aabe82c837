#include <fmt/format.h>

#include "base/text.h"
#include "base/timefmt.h"
#include "cmd/commands.h"
#include "sources/source_state.h"
#include "spool/spool.h"
#include "transport/transport.h"

namespace qv::cmd {

namespace {

// The text, or "(none)" when it is empty.
std::string orNone(std::string_view text) { return text.empty() ? "(none)" : std::string(text); }

}  // namespace

int status(const config::Config& cfg, const std::string& statePath) {
  Result<std::unique_ptr<spool::Spool>> opened = spool::Spool::open(statePath, cfg.Spool.MaxSize);
  if (!opened.has_value()) {
    fmt::print(stderr, "{}\n", opened.error().message());
    return 1;
  }
  spool::Spool& spool = **opened;
  if (spool.get(spool::kKeyCredential).empty()) {
    fmt::print("not enrolled — `{} enrol <join-token>` with server {}\n", kProgram,
               orNone(transport::maskPassword(cfg.Server)));
    (void)spool.close();
    return 1;
  }
  fmt::print("enrolled as {} at {}\n", text::shown(orNone(spool.get(spool::kKeyHost))),
             orNone(transport::maskPassword(cfg.Server)));
  fmt::print("queue: {} samples waiting, {} dropped ever\n", spool.len(), spool.dropped());
  const std::string lastPush = spool.get(spool::kKeyLastPush);
  if (lastPush.empty()) {
    fmt::print("last delivery: never\n");
  } else if (std::optional<int64_t> seconds = text::parseInt(lastPush)) {
    fmt::print("last delivery: {}\n", timefmt::localSeconds(*seconds));
  }
  // What each source saw when the service last wrote it down (while it runs, at most ten
  // minutes ago; after it stopped, the time says since when).
  if (const std::optional<sources::StoredSourceStates> seen =
          sources::parseSourceStates(spool.get(spool::kKeySources))) {
    for (const std::string& line : sources::formatSourceStates(*seen)) fmt::print("{}\n", line);
  }
  (void)spool.close();
  return 0;
}

}  // namespace qv::cmd
