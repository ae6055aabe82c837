/*
 * Turns a listen address into an endpoint on this host, then fetches the certificate presented
 * there over one nonblocking TLS connection. Text goes through parseListen, and localTarget
 * narrows the result using the list from ownAddresses; servedLeaf takes the endpoint from there.
 * Inside servedLeaf, connecting and handshaking share one deadline and one stop descriptor, both
 * enforced by waitFor. Nothing is kept between calls: the socket, credentials and session are
 * released on every return path.
 */
#include "sources/certs_tls.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "base/fd.h"

namespace qv::sources {

namespace {

using Clock = std::chrono::steady_clock;

// The five-character cap keeps the sum at 99999 or less, so it can't overflow before the range
// check. "65536" passes the digit loop and is refused by the range; "0443" gives 443.
std::optional<uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// inet_pton needs a terminated string and a string_view may not be one, hence the copy. The size
// check leaves room for the terminator.
std::optional<IpEndpoint> parseIp(int family, std::string_view text, uint16_t port) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpEndpoint at{.family = family, .port = port};
  if (::inet_pton(family, buf, at.addr.data()) != 1) return std::nullopt;
  return at;
}

bool zero(const IpEndpoint& at) {
  const size_t n = at.family == AF_INET ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    if (at.addr[i] != 0) return false;
  }
  return true;
}

bool loopback(const IpEndpoint& at) {
  if (at.family == AF_INET) return at.addr[0] == 127;
  static constexpr std::array<uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 1};
  return at.addr == kV6Loopback;
}

IpEndpoint loopbackOf(int family, uint16_t port) {
  IpEndpoint at{.family = family, .port = port};
  if (family == AF_INET) {
    at.addr[0] = 127;
    at.addr[3] = 1;
  } else {
    at.addr[15] = 1;
  }
  return at;
}

struct SessionDeleter {
  void operator()(gnutls_session_int* s) const { gnutls_deinit(s); }
};
struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_st* c) const {
    gnutls_certificate_free_credentials(c);
  }
};

// Waits until fd is ready for events, the deadline passes (false, "timeout") or stopFd is
// readable (false, "stopped").
bool waitFor(int fd, short events, int stopFd, Clock::time_point deadline, const char*& why) {
  for (;;) {
    // Rounded up: with 0.4 ms left, truncation would give 0 and report a timeout before the
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      why = "timeout";
      return false;
    }
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    const int n = ::poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    // A signal only restarts the loop. The time left is worked out again from the fixed deadline,
    // so repeated signals can't lengthen the wait.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = "poll";
      return false;
    }
    // Checked before fd, so a stop request wins when both are ready.
    if (stopFd >= 0 && (fds[1].revents & POLLIN) != 0) {
      why = "stopped";
      return false;
    }
    // POLLERR and POLLHUP count as ready too; the caller's next call on the socket reports the
    // actual error. When poll times out, nothing is set and the next turn of the loop finds the
    // deadline passed.
    if (fds[0].revents != 0) return true;
  }
}

// 3000 ms gives "3s", 1500 ms gives "1500ms".
std::string boundText(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + "s";
  return std::to_string(bound.count()) + "ms";
}

}  // namespace

std::string endpointText(const IpEndpoint& at) {
  char buf[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(at.family, at.addr.data(), buf, sizeof buf);
  const std::string port = std::to_string(at.port);
  if (at.family == AF_INET6) return "[" + std::string(buf) + "]:" + port;
  return std::string(buf) + ":" + port;
}

std::optional<IpEndpoint> parseListen(std::string_view listen) {
  constexpr uint16_t kDefaultPort = 80;
  if (listen.empty()) return std::nullopt;
  if (listen.front() == '[') {
    const size_t close = listen.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = listen.substr(close + 1);
    std::optional<uint16_t> port = kDefaultPort;
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = parsePort(rest.substr(1));
    }
    if (!port) return std::nullopt;
    // For "[::1]:443" the bracket closes at index 4, so three characters from index 1 give "::1".
    return parseIp(AF_INET6, listen.substr(1, close - 1), *port);
  }
  // A bare number is tried as a port first; the address stays all zeros, which localTarget reads
  // as the wildcard.
  if (auto port = parsePort(listen)) return IpEndpoint{.family = AF_INET, .port = *port};
  std::string_view host = listen;
  std::optional<uint16_t> port = kDefaultPort;
  // Text after the last colon must be a port, which rejects "unix:/run/x.sock". An unbracketed
  // "::1" splits into host ":" and port 1, and then fails as an IPv4 address.
  if (const size_t colon = listen.rfind(':'); colon != std::string_view::npos) {
    host = listen.substr(0, colon);
    port = parsePort(listen.substr(colon + 1));
  }
  if (!port) return std::nullopt;
  if (host == "*") return IpEndpoint{.family = AF_INET, .port = *port};
  if (host == "localhost") return loopbackOf(AF_INET, *port);
  return parseIp(AF_INET, host, *port);
}

std::optional<IpEndpoint> localTarget(std::string_view listen, std::span<const IpEndpoint> own) {
  std::optional<IpEndpoint> at = parseListen(listen);
  if (!at) return std::nullopt;
  if (zero(*at)) return loopbackOf(at->family, at->port);
  if (loopback(*at)) return at;
  for (const IpEndpoint& mine : own) {
    // Ports are left out of the comparison because ownAddresses leaves them 0; the result keeps
    // the port from listen.
    if (mine.family == at->family && mine.addr == at->addr) return at;
  }
  return std::nullopt;
}

std::vector<IpEndpoint> ownAddresses() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return {};
  std::vector<IpEndpoint> out;
  for (const ifaddrs* p = head; p != nullptr; p = p->ifa_next) {
    // getifaddrs can list an interface that has no address.
    if (p->ifa_addr == nullptr) continue;
    IpEndpoint at{.family = p->ifa_addr->sa_family};
    if (at.family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, p->ifa_addr, sizeof sin);
      std::memcpy(at.addr.data(), &sin.sin_addr, 4);
    } else if (at.family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, p->ifa_addr, sizeof sin6);
      // A link-local address needs its interface to be reached: not one to connect to.
      if (IN6_IS_ADDR_LINKLOCAL(&sin6.sin6_addr)) continue;
      std::memcpy(at.addr.data(), &sin6.sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(at);
  }
  ::freeifaddrs(head);
  return out;
}

Result<std::string> servedLeaf(const IpEndpoint& at, std::string_view name,
                               std::chrono::milliseconds bound, int stopFd) {
  // Fixed once for both phases: with a 3 s bound, a connection that takes 2 s leaves 1 s for the
  // handshake.
  const Clock::time_point deadline = Clock::now() + bound;
  const std::string where = endpointText(at);
  const std::string late = "no answer within " + boundText(bound);

  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  if (at.family == AF_INET) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(at.port);
    std::memcpy(&sin.sin_addr, at.addr.data(), 4);
    std::memcpy(&addr, &sin, sizeof sin);
    addrLen = sizeof sin;
  } else {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(at.port);
    std::memcpy(&sin6.sin6_addr, at.addr.data(), 16);
    std::memcpy(&addr, &sin6, sizeof sin6);
    addrLen = sizeof sin6;
  }
  const Fd sock(::socket(at.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return Error("socket: " + errnoTextLower(errno));
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0) {
    // EINPROGRESS is the normal answer of a nonblocking connect; the outcome comes later, when the
    // socket turns writable.
    if (errno != EINPROGRESS) return Error("connect " + where + ": " + errnoTextLower(errno));
    const char* why = nullptr;
    if (!waitFor(sock.get(), POLLOUT, stopFd, deadline, why)) {
      if (why == std::string_view("stopped")) return Error("stopped", ErrorCode::kCanceled);
      return Error("connect " + where + ": " + (why == std::string_view("timeout") ? late : why));
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means the attempt has ended. SO_ERROR tells whether it succeeded, with 0 for
    // connected.
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Error("connect " + where + ": " + errnoTextLower(err));
  }

  const std::string fail = "TLS handshake with " + where + ": ";
  gnutls_certificate_credentials_t rawCred = nullptr;
  if (const int rc = gnutls_certificate_allocate_credentials(&rawCred); rc < 0) {
    return Error(fail + gnutls_strerror(rc));
  }
  const std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter> cred(rawCred);
  gnutls_session_t raw = nullptr;
  if (const int rc = gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
      rc < 0) {
    return Error(fail + gnutls_strerror(rc));
  }
  // Declared after sock and cred so that it is destroyed first: the session refers to the
  // credentials and the descriptor without owning them.
  const std::unique_ptr<gnutls_session_int, SessionDeleter> session(raw);
  int rc = gnutls_set_default_priority(raw);
  if (rc >= 0) rc = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, rawCred);
  if (rc >= 0) rc = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, name.data(), name.size());
  if (rc < 0) return Error(fail + gnutls_strerror(rc));
  gnutls_transport_set_int(raw, sock.get());
  for (;;) {
    rc = gnutls_handshake(raw);
    if (rc == GNUTLS_E_SUCCESS) break;
    // Nonfatal codes, such as GNUTLS_E_AGAIN, mean the handshake has to be called again once the
    // socket is ready.
    if (gnutls_error_is_fatal(rc) != 0) return Error(fail + gnutls_strerror(rc));
    // 1 means GnuTLS was interrupted while writing, 0 while reading. Waiting for the wrong
    // direction could stall until the deadline or spin.
    const short events = gnutls_record_get_direction(raw) == 1 ? POLLOUT : POLLIN;
    const char* why = nullptr;
    if (!waitFor(sock.get(), events, stopFd, deadline, why)) {
      if (why == std::string_view("stopped")) return Error("stopped", ErrorCode::kCanceled);
      return Error(fail + (why == std::string_view("timeout") ? late : why));
    }
  }
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(raw, &count);
  if (peers == nullptr || count == 0) return Error("the server sent no certificate");
  // The server's own certificate comes first in the list. Its bytes belong to the session, so they
  // are copied before the session is freed on return.
  return std::string(reinterpret_cast<const char*>(peers[0].data), peers[0].size);
}

}  // namespace qv::sources
