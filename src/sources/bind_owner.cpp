#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/text.h"
#include "sources/bind_internal.h"

namespace qv::sources {

namespace {

// A hexadecimal field of the socket tables.
template <typename T>
bool hex(std::string_view s, T& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// The address part of "ADDR:PORT" as its bytes in network order: the kernel prints each
// 32-bit word of the address in the machine's own byte order.
bool addressBytes(std::string_view hexAddr, unsigned char* out, size_t len) {
  if (hexAddr.size() != len * 2) return false;
  for (size_t w = 0; w < len / 4; ++w) {
    uint32_t word = 0;
    if (!hex(hexAddr.substr(w * 8, 8), word)) return false;
    std::memcpy(out + w * 4, &word, 4);
  }
  return true;
}

// Where a listener is bound, as far as a connection to 127.0.0.1 goes.
enum class Bound { kLoopback, kWildcard, kOther };

constexpr unsigned char kLoopback4[4] = {127, 0, 0, 1};
constexpr unsigned char kAny6[16] = {};
constexpr unsigned char kMappedLoopback6[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                                0, 0, 0xff, 0xff, 127, 0, 0, 1};

Bound boundOf(std::string_view hexAddr, bool v6) {
  unsigned char a[16] = {};
  if (!v6) {
    if (!addressBytes(hexAddr, a, 4)) return Bound::kOther;
    if (std::memcmp(a, kLoopback4, 4) == 0) return Bound::kLoopback;
    if (std::memcmp(a, kAny6, 4) == 0) return Bound::kWildcard;
    return Bound::kOther;
  }
  if (!addressBytes(hexAddr, a, 16)) return Bound::kOther;
  if (std::memcmp(a, kAny6, 16) == 0 || std::memcmp(a, kMappedLoopback6, 16) == 0) {
    return Bound::kWildcard;
  }
  return Bound::kOther;
}

// Lines of one table: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode …".
void collect(std::string_view table, bool v6, uint16_t port, std::vector<Listener>& loopback,
             std::vector<Listener>& wildcard) {
  std::vector<std::string_view> f;
  text::eachLine(table, [&](std::string_view line) {
    text::fieldsInto(line, f);
    if (text::field(f, 3) != "0A") return;  // TCP_LISTEN
    const std::string_view local = text::field(f, 1);
    const size_t colon = local.rfind(':');
    uint16_t localPort = 0;
    if (colon == std::string_view::npos || !hex(local.substr(colon + 1), localPort) ||
        localPort != port) {
      return;
    }
    Listener l;
    if (!text::parseUint(text::field(f, 7)) || !text::parseUint(text::field(f, 9))) return;
    l.uid = static_cast<uid_t>(*text::parseUint(text::field(f, 7)));
    l.inode = *text::parseUint(text::field(f, 9));
    switch (boundOf(local.substr(0, colon), v6)) {
      case Bound::kLoopback:
        loopback.push_back(l);
        break;
      case Bound::kWildcard:
        wildcard.push_back(l);
        break;
      case Bound::kOther:
        break;
    }
  });
}

}  // namespace

std::vector<Listener> channelListeners(std::string_view tcp, std::string_view tcp6, uint16_t port) {
  std::vector<Listener> loopback, wildcard;
  collect(tcp, false, port, loopback, wildcard);
  collect(tcp6, true, port, loopback, wildcard);
  return loopback.empty() ? wildcard : loopback;
}

std::optional<uid_t> dnsServerUid(std::string_view status) {
  bool named = false;
  std::optional<uid_t> uid;
  std::vector<std::string_view> f;
  text::eachLine(status, [&](std::string_view line) {
    // The kernel writes the task's name as "Name:\t<name>".
    if (line.starts_with("Name:")) named = line == "Name:\tnamed";
    if (line.starts_with("Uid:")) {
      // Real, effective, saved and filesystem ids.
      text::fieldsInto(line, f);
      if (auto effective = text::parseUint(text::field(f, 2))) {
        uid = static_cast<uid_t>(*effective);
      }
    }
  });
  if (!named) return std::nullopt;
  return uid;
}

std::optional<std::string> distrust(const std::vector<Listener>& listeners,
                                    const std::function<bool(uid_t)>& isDnsAccount) {
  if (listeners.empty()) return "";
  for (const Listener& l : listeners) {
    if (l.uid == 0) continue;
    if (l.uid >= kFirstUserUid) {
      return fmt::format("the listener belongs to uid {}, an account of the host's users", l.uid);
    }
    if (!isDnsAccount(l.uid)) {
      return fmt::format("the listener belongs to uid {}, as which no DNS server runs", l.uid);
    }
  }
  return std::nullopt;
}

namespace {

// Whether the complete lines of text from offset on reach a socket that is not listening;
// offset moves past the lines checked.
bool pastListeners(std::string_view text, size_t& offset) {
  std::vector<std::string_view> f;
  for (size_t end; (end = text.find('\n', offset)) != std::string_view::npos; offset = end + 1) {
    text::fieldsInto(text.substr(offset, end - offset), f);
    if (offset > 0 && text::field(f, 3) != "0A") return true;  // the first line is the header
  }
  return false;
}

// The start of a socket table up to its first socket that is not listening. The kernel lists
// the listening sockets first, and reading on would make it walk the whole table of
// connections, which costs milliseconds on a host with a large one.
std::string listeningPart(const HostFs& host, std::string_view path) {
  std::string text;
  const int fd = ::open(host.real(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  // Small reads: the kernel formats as many lines as a read asks for, and a few reads
  // cover the listening sockets of most hosts.
  char buf[1024];
  size_t checked = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (pastListeners(text, checked)) break;
  }
  ::close(fd);
  return text;
}

}  // namespace

std::vector<Listener> readChannelListeners(const HostFs& host, uint16_t port) {
  const std::string tcp = listeningPart(host, "/proc/net/tcp");
  // A socket bound to 127.0.0.1 itself takes the connection before any IPv6 one, so the
  // IPv6 table is read only without one: when it lists no socket at all, reading it costs
  // a walk over the whole table of connections.
  std::vector<Listener> loopback, wildcard;
  collect(tcp, false, port, loopback, wildcard);
  if (!loopback.empty()) return loopback;
  return channelListeners(tcp, listeningPart(host, "/proc/net/tcp6"), port);
}

bool dnsServerRunsAs(const HostFs& host, uid_t uid) {
  std::string status;
  for (const std::string& path : host.globAll("/proc/[0-9]*/status")) {
    if (host.readInto(path, status) && dnsServerUid(status) == uid) return true;
  }
  return false;
}

}  // namespace qv::sources
