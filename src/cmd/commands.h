// The commands that the command line dispatches to. Each returns the process's exit
// status: 0 success, 1 failure while working, 2 a usage or configuration error.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace qv::cmd {

// The program's name in usage lines and in the one-shot commands' messages.
inline constexpr std::string_view kProgram = "quorvane-agent";

// Trades the join token (empty when none was given) for a credential and stores it.
int enrol(const config::Config& cfg, const std::string& statePath, const std::string& token);

// Prints what the agent knows: enrolment, queue, last delivery.
int status(const config::Config& cfg, const std::string& statePath);

// Refreshes the firewall counters file beside the state database.
int reportFirewall(const std::string& statePath);

// Reads the hosting inventory and sends it to the server (or prints it).
int reportInventory(const config::Config& cfg, const std::string& statePath);

}  // namespace qv::cmd
