// Servers on loopback for the transport tests: a cpp-httplib server (plain or TLS) in its
// own thread that records what it was sent, and a raw TCP server whose connections are
// handed to a function, for servers that misbehave.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::transport::testing {

// What one request brought.
struct Seen {
  std::string path;
  std::string body;
  std::string contentType;
  std::string authorization;  // "" when the header was absent
  bool hasAuthorization = false;
  int remotePort = 0;
};

// A cpp-httplib server on 127.0.0.1 with an ephemeral port. Every POST is recorded and
// answered by the reply function.
class HttpServer {
 public:
  using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit HttpServer(Reply reply,
                      std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)), reply_(std::move(reply)) {
    server_->set_keep_alive_max_count(1000);
    server_->set_tcp_nodelay(true);
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.path, req.body, req.get_header_value("Content-Type"),
                         req.get_header_value("Authorization"), req.has_header("Authorization"),
                         req.remote_port});
      }
      reply_(req, res);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;  // every request then fails to connect
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing before the server runs: wait for it.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HttpServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  Reply reply_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Sends all of text; false once the peer is gone.
inline bool sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A TCP server on 127.0.0.1 with an ephemeral port. Each accepted connection runs
// handle(fd, stopping) in its own thread; handlers poll `stopping`, which the destructor sets.
class RawServer {
 public:
  using Handler = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  explicit RawServer(Handler handle) : handle_(std::move(handle)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RawServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

  // Reads one request (head and a Content-Length body); false when the peer left first or
  // the server is stopping.
  static bool readRequest(int fd, const std::atomic<bool>& stopping) {
    std::string data;
    char buf[4096];
    size_t want = std::string::npos;
    while (!stopping) {
      if (want != std::string::npos && data.size() >= want) return true;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
      const size_t head = data.find("\r\n\r\n");
      if (want == std::string::npos && head != std::string::npos) {
        size_t length = 0;
        const size_t at = data.find("Content-Length: ");
        if (at != std::string::npos && at < head) length = std::stoul(data.substr(at + 16));
        want = head + 4 + length;
      }
    }
    return false;
  }

  // Waits until the peer closes the connection or the server stops.
  static void drain(int fd, const std::atomic<bool>& stopping) {
    char buf[4096];
    while (!stopping) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted_;
      connections_.emplace_back([this, fd] {
        handle_(fd, stopping_);
        ::close(fd);
      });
    }
  }

  Handler handle_;
  int listener_ = -1;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor thread only, then joined
};

// A loopback port on which nothing listens (bound a moment ago, then released).
inline int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace qv::transport::testing
