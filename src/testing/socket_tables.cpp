/*
 * Probes by opening a NETLINK_SOCK_DIAG socket and closing it at once; no query is sent, so only
 * the opening of the socket is tested.
 */
#include "testing/socket_tables.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"

namespace qv::test {

std::string socketTablesMissing() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    return "the kernel's socket tables cannot be read here (a NETLINK_SOCK_DIAG socket: " +
           errnoText(errno) + "; qemu-user does not carry that family)";
  }
  ::close(fd);
  return "";
}

}  // namespace qv::test
