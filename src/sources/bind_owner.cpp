#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/text.h"
#include "sources/bind_internal.h"

namespace qv::sources {

namespace {

constexpr int kListening = 10;  // TCP_LISTEN

constexpr uint8_t kLoopback4[4] = {127, 0, 0, 1};
constexpr uint8_t kMappedLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

// Where a listener is bound, as far as a connection to 127.0.0.1 goes.
enum class Bound { kLoopback, kWildcard, kOther };

Bound boundOf(const BoundSocket& s) {
  const std::array<uint8_t, 16> zero{};
  if (s.family == AF_INET) {
    if (std::memcmp(s.address.data(), kLoopback4, 4) == 0) return Bound::kLoopback;
    if (std::memcmp(s.address.data(), zero.data(), 4) == 0) return Bound::kWildcard;
    return Bound::kOther;
  }
  if (s.family == AF_INET6 && (s.address == zero || std::memcmp(s.address.data(),
                                                                kMappedLoopback6, 16) == 0)) {
    return Bound::kWildcard;
  }
  return Bound::kOther;
}

}  // namespace

std::vector<Listener> channelListeners(const std::vector<BoundSocket>& sockets, uint16_t port) {
  std::vector<Listener> loopback, wildcard;
  for (const BoundSocket& s : sockets) {
    if (s.state != kListening || s.port != port) continue;
    switch (boundOf(s)) {
      case Bound::kLoopback:
        loopback.push_back({s.uid, s.inode});
        break;
      case Bound::kWildcard:
        wildcard.push_back({s.uid, s.inode});
        break;
      case Bound::kOther:
        break;
    }
  }
  return loopback.empty() ? wildcard : loopback;
}

// Appends to out as messages arrive, so after false it may hold part of an answer, which the
// caller must drop.
bool ListenerQuery::dump(int family, uint16_t port, std::vector<BoundSocket>& out) {
  if (!netlink_.valid()) {
    netlink_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink_.valid()) return false;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // A bit mask indexed by state: 1 << 10 asks for listening sockets alone.
  message.request.idiag_states = 1u << kListening;
  // The kernel passes over the listening sockets of other ports.
  message.request.id.idiag_sport = htons(port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(netlink_.get(), &message, sizeof message, 0,
                    reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof message)) return false;
  alignas(nlmsghdr) char buffer[16384];
  // One dump may span several datagrams, each with several messages. Only NLMSG_DONE proves the
  // list whole; a datagram that runs out leads to the next recv.
  for (;;) {
    const ssize_t n = ::recv(netlink_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      BoundSocket s;
      s.family = m->idiag_family;
      std::memcpy(s.address.data(), m->id.idiag_src, m->idiag_family == AF_INET ? 4 : 16);
      s.port = ntohs(m->id.idiag_sport);
      s.state = m->idiag_state;
      s.uid = m->idiag_uid;
      s.inode = m->idiag_inode;
      out.push_back(s);
    }
  }
}

std::vector<Listener> ListenerQuery::operator()(uint16_t port) {
  std::vector<BoundSocket> sockets;
  // A dump cut short leaves the socket's state unknown: the next query opens another.
  if (!dump(AF_INET, port, sockets)) {
    netlink_.reset();
    return {};
  }
  // A socket bound to 127.0.0.1 itself takes the connection before any IPv6 one.
  for (const BoundSocket& s : sockets) {
    if (s.family == AF_INET && s.state == kListening && s.port == port &&
        std::memcmp(s.address.data(), kLoopback4, 4) == 0) {
      return channelListeners(sockets, port);
    }
  }
  // The IPv6 sockets join the IPv4 wildcards already in the list, so both are weighed together. If
  // this dump fails, the IPv4 part is dropped too, since alone it could hide a listener.
  if (!dump(AF_INET6, port, sockets)) {
    netlink_.reset();
    return {};
  }
  return channelListeners(sockets, port);
}

std::vector<Listener> queryChannelListeners(uint16_t port) { return ListenerQuery()(port); }

std::optional<std::string> distrust(const std::vector<Listener>& listeners,
                                    const std::function<bool(const Listener&)>& isDnsServerSocket) {
  if (listeners.empty()) return "";
  for (const Listener& l : listeners) {
    if (l.uid == 0) continue;
    // This comes before the program is asked about, so a customer who runs the real named is still
    // refused.
    if (l.uid >= kFirstUserUid) {
      return fmt::format("the listener belongs to uid {}, an account of the host's users", l.uid);
    }
    if (!isDnsServerSocket(l)) {
      return fmt::format("the listener belongs to uid {} and is not held by the DNS server's "
                         "program",
                         l.uid);
    }
  }
  return std::nullopt;
}

namespace {

// Owned by root and writable by no one else.
bool rootsAlone(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

}  // namespace

bool isDnsServerProgram(const ProgramFile& program) {
  const std::string_view path = program.path;
  const size_t slash = path.rfind('/');
  // The missing slash is tested first: npos + 1 wraps to 0, and a bare "named" would pass the
  // comparison.
  if (slash == std::string_view::npos || path.substr(slash + 1) != "named") return false;
  // 022 covers the write bits of group and others: 0755 passes, 0775 leaves 020 and fails.
  return program.running && S_ISREG(program.file.st_mode) && rootsAlone(program.file) &&
         S_ISDIR(program.dir.st_mode) && rootsAlone(program.dir);
}

std::optional<ProgramFile> readProgramFile(const HostFs& host, std::string_view pid) {
  const std::string proc = "/proc/" + std::string(pid);
  ProgramFile p;
  p.path = host.readLink(proc + "/exe");
  // A program replaced since the process started is marked so; it is not the file at the
  // path any more.
  if (p.path.empty() || p.path.front() != '/' || p.path.ends_with(" (deleted)")) {
    return std::nullopt;
  }
  struct stat running {};
  if (::stat(host.real(proc + "/exe").c_str(), &running) != 0) return std::nullopt;
  // The path as the process sees it, in its own root.
  const std::string root = host.real(proc + "/root");
  const std::string dir = p.path.substr(0, p.path.rfind('/'));
  // lstat does not follow a link in the last component, so a symbolic link called named is judged
  // as a link and is no regular file. For "/named" the directory part is empty and "/" is used.
  if (::lstat((root + p.path).c_str(), &p.file) != 0 ||
      ::lstat((root + (dir.empty() ? "/" : dir)).c_str(), &p.dir) != 0) {
    return std::nullopt;
  }
  // Device and inode together identify a file, so another file now at the same path does not
  // match.
  p.running = p.file.st_dev == running.st_dev && p.file.st_ino == running.st_ino;
  return p;
}

bool dnsServerHolds(const HostFs& host, uint64_t inode) {
  const std::string socket = fmt::format("socket:[{}]", inode);
  const Dir proc(::opendir(host.real("/proc").c_str()));
  if (!proc) return false;
  while (const dirent* e = ::readdir(proc.get())) {
    const std::string_view pid = e->d_name;
    if (pid.empty() || !text::parseUint(pid)) continue;
    // Only the processes that run a program called named are looked into.
    const std::string exe = host.readLink("/proc/" + std::string(pid) + "/exe");
    if (!exe.ends_with("/named")) continue;
    const std::string fdDir = host.real("/proc/" + std::string(pid) + "/fd");
    const Dir fds(::opendir(fdDir.c_str()));
    if (!fds) continue;
    bool holds = false;
    // The longest text sought, with a 20-digit inode, has 29 characters; a longer target is cut at
    // 64 and cannot match.
    char target[64];
    while (const dirent* f = ::readdir(fds.get())) {
      if (f->d_name[0] == '.') continue;
      const ssize_t n = ::readlinkat(::dirfd(fds.get()), f->d_name, target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == socket) {
        holds = true;
        break;
      }
    }
    if (!holds) continue;
    // A holder whose program fails the check does not end the search, as another process may hold
    // the same socket.
    const std::optional<ProgramFile> program = readProgramFile(host, pid);
    if (program && isDnsServerProgram(*program)) return true;
  }
  return false;
}

}  // namespace qv::sources
