// What the program says about its own build: the -version output and the version string
// that the agent sends to the server and logs at start.
#pragma once

#include <string>
#include <string_view>

namespace qv::cmd {

// The agent's version, "0.0.0-dev" unless the build stamps another (CMake's QV_VERSION).
std::string_view buildVersion();

// The short commit the program was built from, "unknown" outside a git checkout.
std::string_view buildCommit();

// When the build was configured, in UTC: 2026-03-14T09:26:53Z.
std::string_view buildTime();

// The compiler that built the program, "gcc" or "clang", and its version, "12.2.0".
std::string_view toolchainName();
std::string toolchainVersion();

// The processor the program was built for, in the usual short names: amd64, arm64, arm,
// 386, riscv64, ppc64le, s390x ("unknown" for any other).
std::string_view targetArch();

// The four lines of -version:
//   quorvane-agent 0.0.0-dev
//     commit  1a2b3c4
//     built   2026-03-14T09:26:53Z
//     gcc     12.2.0 linux/amd64
std::string versionText();

}  // namespace qv::cmd
