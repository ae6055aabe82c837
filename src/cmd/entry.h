// The program's entry: flags, -version, the configuration, -t, and the dispatch on the
// command word to the service or a one-shot command.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"

namespace qv::cmd {

inline constexpr std::string_view kDefaultStatePath = "/var/lib/quorvane/agent.db";

// The usage text (for -h, -help, a bad flag and an unknown command word).
std::string usageText();

// -t: the result of checking a loaded configuration. With a server, prints
// "<path>: configuration OK (server <url>, every <interval>)" on standard output and
// returns 0; without one, says on standard error that no server is named and returns 2.
int checkConfiguration(const config::Config& cfg, std::string_view configPath);

// Runs the command named by words[0] ("" or no word: the service) and returns its exit
// status; an unknown word prints the usage and returns 2. Words after the command, beyond
// the enrol token in words[1] and the sample command's own flags, are ignored.
int dispatch(const config::Config& cfg, const std::string& statePath,
             std::span<const std::string> words);

// Called with the index (into the arguments after the program name) of an argument that
// other users must not see, the join token of `enrol <join-token>`, so that the caller can
// overwrite the process's own copy of it (what /proc/<pid>/cmdline and ps show).
using HideArgument = std::function<void(size_t index)>;

// The whole program, given the arguments after the program name; returns the exit status.
// The join token is handed to hide as soon as the flags are read.
int agentMain(std::span<const std::string> args, const HideArgument& hide = {});

}  // namespace qv::cmd
