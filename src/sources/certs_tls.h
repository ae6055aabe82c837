// The certificate a local web server serves for a name: where to ask (an nginx `listen`
// address, made local: the loopback address for a wildcard, this host's own addresses as
// they are, nothing else), and one TLS handshake with the name, bounded in time, that takes
// the leaf the server sends. Nothing is verified: only the leaf is compared with the file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::sources {

// An IPv4 or IPv6 address and a port.
struct IpEndpoint {
  int family = 0;                  // AF_INET or AF_INET6
  std::array<uint8_t, 16> addr{};  // the first 4 bytes for IPv4
  uint16_t port = 0;

  bool operator==(const IpEndpoint&) const = default;
};

// "127.0.0.1:443", "[::1]:443".
std::string endpointText(const IpEndpoint& at);

// The address and port of an nginx `listen` value as written: "443" and "*:443" (every IPv4
// address), "[::]:443", "127.0.0.1:8443", "[2001:db8::1]:443", "localhost:443"; an address
// without a port means port 80. Nothing for a UNIX socket, a host name other than localhost,
// or anything else.
std::optional<IpEndpoint> parseListen(std::string_view listen);

// Where to connect to reach what a block listening at listen serves, when that is on this
// host: a wildcard address becomes the loopback address of its family (127.0.0.1, ::1), a
// loopback address stays, an address of this host (own) stays; any other gives nothing.
std::optional<IpEndpoint> localTarget(std::string_view listen, std::span<const IpEndpoint> own);

// This host's own addresses (getifaddrs), port 0.
std::vector<IpEndpoint> ownAddresses();

// The longest a handshake takes, connection included.
inline constexpr std::chrono::seconds kHandshakeBound{3};

// Connects to at, makes a TLS handshake naming name (SNI) and gives the DER of the leaf
// certificate the server sent. Nonblocking throughout: it gives up after bound ("no answer
// within 3s"), or at once when stopFd (an eventfd or pipe; -1 for none) becomes readable.
// Errors: "connect 127.0.0.1:443: connection refused", "TLS handshake with 127.0.0.1:443:
// <GnuTLS's text>", "the server sent no certificate".
Result<std::string> servedLeaf(const IpEndpoint& at, std::string_view name,
                               std::chrono::milliseconds bound, int stopFd);

}  // namespace qv::sources
