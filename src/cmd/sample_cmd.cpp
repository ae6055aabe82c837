/*
 * Prints one sample, or with -info the host description, as JSON on the output stream. The
 * argument-taking reportSample parses the flags and hands over to the one that takes a
 * SampleSetup, which does the work on the given host, clocks and streams. A sample needs two
 * passes through one collector with a wait between them, and the first pass's record is dropped.
 * Notices and errors go to the error stream, so the output holds nothing but the JSON.
 */
#include "cmd/sample_cmd.h"

#include <fmt/format.h>

#include <cerrno>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_indent.h"
#include "base/open_files.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "cmd/flags.h"
#include "protocol/sample.h"
#include "service/describe.h"
#include "sources/source_set.h"
#include "sources/stored.h"
#include "spool/spool.h"

namespace qv::cmd {

namespace {

// The command's own usage line, for its usage errors.
void printUsage() {
  fmt::print(stderr, "usage: {} [-config file] [-state file] sample [-info]\n", kProgram);
}

// "rates, x and per-user usage": what waits for a second pass.
std::string measuresThatWait() {
  std::string out;
  const size_t n = std::size(sources::kPassPeriods);
  // With three entries, i = 1 puts ", " in front and i = 2, the last, " and "; a single entry gets
  // no separator.
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += i + 1 == n ? " and " : ", ";
    out += sources::kPassPeriods[i].what;
  }
  return out;
}

// The encoded record as indented JSON and a newline on out; 0, or 1 when it cannot be written.
int print(const SampleSetup& setup, const std::string& encoded) {
  // A record that cannot be indented is printed as it was encoded.
  const Result<std::string> text = json::indented(encoded);
  const std::string& body = text ? *text : encoded;
  // Cleared so that a failure that sets no errno reads "failed", not as an older, unrelated error.
  errno = 0;
  // The flush belongs to the check: a short text can sit in the stream's buffer, and a full disk
  // shows only when it is written out.
  const bool written = std::fwrite(body.data(), 1, body.size(), setup.out) == body.size() &&
                       std::fputc('\n', setup.out) != EOF && std::fflush(setup.out) == 0;
  if (written) return 0;
  fmt::print(setup.err, "{}: sample: writing the output: {}\n", kProgram,
             errno != 0 ? errnoText(errno) : "failed");
  return 1;
}

}  // namespace

int reportSample(const config::Config& cfg, const std::string& statePath, bool info,
                 const SampleSetup& setup) {
  // What the last inventory run stored (disks, sites), read without writing anything.
  const sources::StoredKey stored = [&statePath](std::string_view key) {
    // Holds statePath by reference, so it must not be used after this call returns.
    return spool::peek(statePath, key);
  };
  // Returns before any source is built, so there is no wait.
  if (info) {
    const service::DescribedHost described =
        service::describe(setup.host, cfg.UplinkMbit, sources::storedDisks(stored));
    return print(setup, json::encodeRawObject(described.description));
  }

  sources::SourceSet sourceSet(cfg, setup.host, statePath, nullptr, stored, setup.bindUrl,
                               setup.steadyNow);
  sourceSet.start(sources::SourceSet::DnsRequests::kInline);
  (void)sourceSet.collector().sample(setup.wallNow(), setup.steadyNow());
  fmt::print(setup.err, "{}: taking a second sample in {} ({} need a previous one)\n", kProgram,
             formatDuration(sources::kSecondSampleAfter), measuresThatWait());
  // A buffered error stream would otherwise hold the notice back until after the wait.
  std::fflush(setup.err);
  setup.wait(sources::kSecondSampleAfter);
  // Must be the same collector: the first pass left in it the readings that rates are measured
  // from.
  const protocol::Sample second = sourceSet.collector().sample(setup.wallNow(), setup.steadyNow());
  sourceSet.stop();
  return print(setup, protocol::encodeSample(second));
}

int reportSample(const config::Config& cfg, const std::string& statePath,
                 std::span<const std::string> args) {
  bool info = false;
  FlagSet flags;
  flags.addBool("info", &info, "print the host description instead of a sample");
  const FlagSet::Parsed parsed = flags.parse(args);
  // Help returns 0 and a usage error 2, which keeps 1 for output that cannot be written.
  switch (parsed.outcome) {
    case FlagSet::Outcome::kHelp:
      printUsage();
      return 0;
    case FlagSet::Outcome::kError:
      fmt::print(stderr, "{}\n", parsed.error);
      printUsage();
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }
  if (!parsed.words.empty()) {
    fmt::print(stderr, "unexpected argument {}\n", text::quote(parsed.words[0]));
    printUsage();
    return 2;
  }
  // As the service: room for a descriptor per followed site log.
  raiseOpenFileLimit();
  return reportSample(cfg, statePath, info, SampleSetup());
}

}  // namespace qv::cmd
