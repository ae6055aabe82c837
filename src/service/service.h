// The long-running service: samples the host at every tick, queues every sample, and
// pushes the queue to the server until SIGINT or SIGTERM.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace qv::service {

// Runs the service; returns the process's exit status: 0 after a stop by signal, 1 when
// the state database does not open, 2 without a server or a credential.
int run(const config::Config& cfg, const std::string& statePath, std::string_view version);

}  // namespace qv::service
