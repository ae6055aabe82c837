// The commands that the command line dispatches to. Each returns the process's exit
// status: 0 success, 1 failure while working, 2 a usage or configuration error.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/hostfs.h"
#include "base/run.h"
#include "config/config.h"
#include "sources/firewall.h"

namespace qv::cmd {

// The program's name in usage lines and in the one-shot commands' messages.
inline constexpr std::string_view kProgram = "quorvane-agent";

// The join token of `enrol <word>`: the word itself, or for "-" what `in` holds (at most
// 64 KiB are read), white space trimmed at both ends.
std::string joinToken(const std::string& word, std::FILE* in);

// Trades the join token (empty when none was given) for a credential and stores it, then
// restarts the service (restartService, through run).
int enrol(const config::Config& cfg, const std::string& statePath, const std::string& token,
          const Runner& run = qv::run);

// Restarts the service with `systemctl restart` through run (60 s limit) when the host runs
// systemd, and prints how it went: a line on out when it worked, else why on err with
// systemctl's output. Nothing is run or printed without systemd.
void restartService(const HostFs& host, const Runner& run, std::FILE* out, std::FILE* err);

// Prints what the agent knows: enrolment, queue, last delivery.
int status(const config::Config& cfg, const std::string& statePath);

// How the firewall command reads the counters: sources::collectFirewall, or another
// collection in tests.
using FirewallCollection =
    std::function<Result<std::optional<sources::FirewallCounters>>(const Context&)>;

// Refreshes the firewall counters file beside the state database from what collect finds
// (under a 20 s limit): writes the counters, or removes the file when there is none; on
// failure prints it, leaves the file as it was and returns 1.
int reportFirewall(const std::string& statePath,
                   const FirewallCollection& collect = sources::collectFirewall);

// Reads the hosting inventory and sends it to the server (or prints it).
int reportInventory(const config::Config& cfg, const std::string& statePath);

// Prints what the service would queue, or the host description: args are the words after
// "sample" (-info, -h); a usage error returns 2.
int reportSample(const config::Config& cfg, const std::string& statePath,
                 std::span<const std::string> args);

}  // namespace qv::cmd
