// Whose answer the DNS statistics channel gives: the listening sockets that take a
// connection to the channel's address, asked of the kernel (sock_diag), and the rule that
// decides whether they are the DNS server's. Shared by bind.cpp, bind_owner.cpp and their
// tests only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/hostfs.h"

namespace qv::sources {

// A listening TCP socket: its owner and its inode (which tells one socket from another).
struct Listener {
  uid_t uid = 0;
  uint64_t inode = 0;
  bool operator==(const Listener&) const = default;
};

// A TCP socket as the kernel reports it: family (AF_INET, AF_INET6), local address (4 or
// 16 bytes in network order, the rest zero) and port, state (10 is listening), owner and
// inode.
struct BoundSocket {
  int family = 0;
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  int state = 0;
  uid_t uid = 0;
  uint64_t inode = 0;
};

// The listening sockets that may take a connection to 127.0.0.1:port: those bound to
// 127.0.0.1 itself when there are any (the kernel prefers them), else every one bound to
// 0.0.0.0, ::, or ::ffff:127.0.0.1.
std::vector<Listener> channelListeners(const std::vector<BoundSocket>& sockets, uint16_t port);

// Where the listeners of the channel's port come from: the kernel, or a test's list.
using ListenerSource = std::function<std::vector<Listener>(uint16_t port)>;

// The listeners of 127.0.0.1:port asked of the kernel over a sock_diag netlink socket that
// is kept open between queries (listening TCP sockets of the port, IPv4 first, IPv6 only
// without a listener on 127.0.0.1 itself). One query at a time.
class ListenerQuery {
 public:
  // None when the kernel cannot be asked (the socket is then opened anew next time).
  std::vector<Listener> operator()(uint16_t port);

 private:
  // The listening TCP sockets of one family on port; false when the kernel could not be
  // asked or answered with an error.
  bool dump(int family, uint16_t port, std::vector<BoundSocket>& out);

  Fd netlink_;
};

// One query on a socket of its own.
std::vector<Listener> queryChannelListeners(uint16_t port);

// Accounts from this one up belong to the host's users (customers), never to the DNS server.
inline constexpr uid_t kFirstUserUid = 1000;

// Whether the answer of these listeners may be taken as the DNS server's: each belongs to
// root, or to a system account (below kFirstUserUid) and is held by the DNS server's
// program (isDnsServerSocket is asked only for those). Nothing when they may; otherwise why
// not, or "" when nothing listens.
std::optional<std::string> distrust(const std::vector<Listener>& listeners,
                                    const std::function<bool(const Listener&)>& isDnsServerSocket);

// What is known of the program a process runs: the path it was started from (as
// /proc/<pid>/exe names it in the process's own root), the program file and its directory
// there, and whether that file is the one the process runs.
struct ProgramFile {
  std::string path;
  struct stat file {};
  struct stat dir {};
  bool running = false;  // the file at path is the one the process runs
};

// Whether it is the DNS server's program: a regular file named "named" that the process
// runs, owned by root and writable by no one else, in a directory owned by root and
// writable by no one else. A name alone proves nothing: any process may call itself named.
bool isDnsServerProgram(const ProgramFile& program);

// The program of process pid on the host, read through host (/proc/<pid>/exe and, for the
// path, /proc/<pid>/root); nothing when the process is gone or its program unreadable.
std::optional<ProgramFile> readProgramFile(const HostFs& host, std::string_view pid);

// Whether a process that runs the DNS server's program holds the socket of this inode
// (/proc/<pid>/fd of the processes whose program is called named).
bool dnsServerHolds(const HostFs& host, uint64_t inode);

}  // namespace qv::sources
