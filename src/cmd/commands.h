// The commands that the command line dispatches to. Each returns the process's exit
// status: 0 success, 1 failure while working, 2 a usage or configuration error.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "config/config.h"

namespace qv::cmd {

// The program's name in usage lines and in the one-shot commands' messages.
inline constexpr std::string_view kProgram = "quorvane-agent";

// The join token of `enrol <word>`: the word itself, or for "-" what `in` holds (at most
// 64 KiB are read), white space trimmed at both ends.
std::string joinToken(const std::string& word, std::FILE* in);

// Trades the join token (empty when none was given) for a credential and stores it.
int enrol(const config::Config& cfg, const std::string& statePath, const std::string& token);

// Prints what the agent knows: enrolment, queue, last delivery.
int status(const config::Config& cfg, const std::string& statePath);

// The text, or "(none)" when it is empty.
std::string orNone(std::string_view text);

// Refreshes the firewall counters file beside the state database.
int reportFirewall(const std::string& statePath);

// Reads the hosting inventory and sends it to the server (or prints it).
int reportInventory(const config::Config& cfg, const std::string& statePath);

}  // namespace qv::cmd
