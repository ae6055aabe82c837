// Running outside programs (smartctl, systemctl, nft, plesk): found on the search path,
// started without a shell with the arguments as given, stdin from /dev/null, stdout and
// stderr captured, bounded by a time limit and by the caller's Context. When the limit or
// the context ends a run, the program's whole process group is killed and reaped, and
// reading stops even if a grandchild still holds the output pipes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv {

// The path of an executable program. A name holding "/" is checked as it is; any other
// name is searched in the directories of $PATH (absolute entries only: an empty or
// relative entry would run programs from the current directory), or in the usual system
// directories when PATH is unset. Error (code kNotFound) when there is no regular file
// with an execute bit under that name.
Result<std::string> lookPath(std::string_view name);

struct RunOptions {
  // The time limit of the run; zero leaves only the context to end it.
  std::chrono::milliseconds timeout{0};
  // Standard error goes into the same stream as standard output ("combined output").
  bool combinedOutput = false;
  // Bytes kept per stream; the rest is read and discarded so the program never blocks.
  size_t maxOutput = size_t{16} << 20;
};

struct RunResult {
  int pid = 0;                         // the program's process id, also its process group id
  std::string out;                     // standard output, or both streams with combinedOutput
  std::string err;                     // standard error; empty with combinedOutput
  int exitCode = -1;                   // exit status when the program exited by itself, else -1
  int signal = 0;                      // the signal that ended the program, 0 when it exited
  bool timedOut = false;               // the time limit ran out and the process group was killed
  bool outputCut = false;              // a stream was longer than maxOutput
  std::chrono::milliseconds limit{0};  // the time limit the run had (0: none)
  // Set when the caller's context ended the run ("context canceled" or "context
  // deadline exceeded"); the process group was killed.
  std::optional<Error> ended;

  // Nothing when the program exited with status 0 within its limits; otherwise why not:
  // the context's error, "timed out after 20s" (kDeadline), "signal: killed",
  // "exit status 3".
  std::optional<Error> failure() const;
};

// Runs the program (looked up with lookPath) with the arguments (argv[0] is the name as
// given) and waits until it has exited and closed its output, the limit has run out or the
// context has ended, whichever comes first. An error only when the program could not be
// started: not found (kNotFound), the context already ended (its error), or the system
// refused the pipes or the process. Everything after the start is in RunResult.
Result<RunResult> run(const Context& ctx, std::string_view name,
                      const std::vector<std::string>& args, const RunOptions& options = {});

// A way to run outside programs, with run's arguments and results: run itself in the
// agent, a table of canned results in a reader's tests.
using Runner = std::function<Result<RunResult>(const Context& ctx, std::string_view name,
                                               const std::vector<std::string>& args,
                                               const RunOptions& options)>;

}  // namespace qv
