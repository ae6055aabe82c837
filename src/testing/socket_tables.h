// Whether this process can read the kernel's socket tables (NETLINK_SOCK_DIAG), which the DNS
// reader asks who listens on its channel. qemu-user, which runs the arm64 tests, carries only a
// few netlink families and refuses this one.
#pragma once

#include <string>

namespace qv::test {

// Empty when the tables can be read; else why not, for a test's skip message.
std::string socketTablesMissing();

}  // namespace qv::test
