/*
 * Provides two loopback servers whose ports the kernel picks. HttpServer lets cpp-httplib parse
 * requests, records each under a mutex and then calls the reply function; RawServer accepts
 * sockets itself and gives each connection a thread. Both serve from background threads that use
 * the object's members, so the destructors stop and join those threads before the members go.
 * RawServer's loops poll for at most 20 ms at a time, which is how they notice the stop flag
 * without being woken.
 */
#include "testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <utility>

namespace qv::test {

HttpServer::Reply HttpServer::canned(int status, std::string body, std::chrono::milliseconds delay,
                                     std::string contentType) {
  // The lambda owns its copies of body and contentType and only reads them, so one canned reply
  // can answer many requests.
  return [status, body = std::move(body), delay, contentType = std::move(contentType)](
             const httplib::Request&, httplib::Response& res) {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    res.status = status;
    res.set_content(body, contentType);
  };
}

HttpServer::HttpServer(Reply reply, std::unique_ptr<httplib::Server> server)
    : server_(std::move(server)), reply_(std::move(reply)) {
  server_->set_keep_alive_max_count(1000);
  server_->set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return;  // every request then fails to connect
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing before the server runs: wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() {
  server_->stop();
  // The thread was never started if binding failed, hence the check.
  if (thread_.joinable()) thread_.join();
}

void HttpServer::handle(const httplib::Request& req, httplib::Response& res) {
  {
    // The lock covers only the recording, so a slow reply does not hold up seen() or other
    // requests. Recording comes before the reply, so a client that has its answer will find its
    // request in seen().
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                     req.get_header_value("Authorization"), req.has_header("Authorization"),
                     req.remote_port});
  }
  reply_(req, res);
}

std::string HttpServer::url(std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<Seen> HttpServer::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

bool sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // One send may take only part of the text, so the loop goes on with the rest. MSG_NOSIGNAL
    // makes a closed peer an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

RawServer::RawServer(Handler handle) : handle_(std::move(handle)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  // The port in addr is 0, which asks the kernel for a free one; getsockname then reads back its
  // choice. On failure port_ stays -1 and no acceptor thread starts.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  // The acceptor goes first because it adds to connections_; only after this join is the vector
  // stable enough to walk. A handler that ignores the stop flag and does not return keeps the
  // destructor waiting.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : connections_) t.join();
  ::close(listener_);
}

bool RawServer::readRequest(int fd, const std::atomic<bool>& stopping) {
  std::string data;
  char buf[4096];
  // The total size of the request in bytes, or npos until the blank line that ends the head has
  // arrived.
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
      constexpr std::string_view kLength = "Content-Length: ";
      const size_t at = data.find(kLength);
      if (at != std::string::npos && at < head) {
        const char* first = data.data() + at + kLength.size();
        std::from_chars(first, data.data() + head, length);
      }
      // With the blank line at offset 80 and "Content-Length: 5", the request is complete at 80 +
      // 4 + 5 = 89 bytes. If that header is not found in the head, length stays 0 and the request
      // ends with the head.
      want = head + 4 + length;
    }
  }
  return false;
}

void RawServer::drain(int fd, const std::atomic<bool>& stopping) {
  char buf[4096];
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

void RawServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    ++accepted_;
    connections_.emplace_back([this, fd] {
      // The descriptor is closed once the handler returns, so a handler must not close it itself.
      handle_(fd, stopping_);
      ::close(fd);
    });
  }
}

int closedPort() {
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

}  // namespace qv::test
