// Package-wide settings that the command line hands over once, before any task starts,
// and that are only read afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace qv::metrics {

void declare(int64_t uplinkMbit, std::string firewallPath);

int64_t uplinkMbit();
const std::string& firewallPath();

}  // namespace qv::metrics
