// Whose answer the DNS statistics channel gives: the listening sockets that take a
// connection to the channel's address, read from the kernel's socket tables, and the rule
// that decides whether their owner is the DNS server. Named here for the tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hostfs.h"

namespace qv::sources {

// A listening TCP socket: its owner and its inode (which tells one socket from another).
struct Listener {
  uid_t uid = 0;
  uint64_t inode = 0;
  bool operator==(const Listener&) const = default;
};

// The listening sockets that may take a connection to 127.0.0.1:port, from the texts of
// /proc/net/tcp and /proc/net/tcp6: those bound to 127.0.0.1 itself when there are any
// (the kernel prefers them), else every one bound to 0.0.0.0, ::, or ::ffff:127.0.0.1.
// Lines that do not parse are skipped.
std::vector<Listener> channelListeners(std::string_view tcp, std::string_view tcp6, uint16_t port);

// The effective user id of a DNS server process (named) from the text of its
// /proc/<pid>/status; nothing for any other process.
std::optional<uid_t> dnsServerUid(std::string_view status);

// Accounts from this one up belong to the host's users (customers), never to the DNS server.
inline constexpr uid_t kFirstUserUid = 1000;

// Whether the answer of these listeners may be taken as the DNS server's: each belongs to
// root, or to a system account (below kFirstUserUid) that a running DNS server process runs
// as (isDnsAccount is asked only for those). Nothing when they may; otherwise why not, or ""
// when nothing listens.
std::optional<std::string> distrust(const std::vector<Listener>& listeners,
                                    const std::function<bool(uid_t)>& isDnsAccount);

// The listeners of 127.0.0.1:port on the host, read through host: only the start of each
// table, up to its first socket that is not listening.
std::vector<Listener> readChannelListeners(const HostFs& host, uint16_t port);

// Whether a DNS server process runs as uid on the host (every /proc/<pid>/status read).
bool dnsServerRunsAs(const HostFs& host, uid_t uid);

}  // namespace qv::sources
