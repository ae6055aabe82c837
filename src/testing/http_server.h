// Servers on loopback for tests: a cpp-httplib server (plain or TLS) in its own thread that
// records what it was sent and answers GET and POST, and a raw TCP server whose connections
// are handed to a function, for servers that misbehave.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::test {

// What one request brought.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  std::string contentType;
  std::string authorization;  // "" when the header was absent
  bool hasAuthorization = false;
  int remotePort = 0;
};

// A cpp-httplib server on 127.0.0.1 with an ephemeral port. Every GET and POST is recorded
// and answered by the reply function.
class HttpServer {
 public:
  using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;

  // A reply with a fixed status and body, sent after the delay.
  static Reply canned(int status, std::string body,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                      std::string contentType = "application/json");

  explicit HttpServer(
      Reply reply, std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>());
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view scheme = "http") const;
  std::vector<Seen> seen();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  Reply reply_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Sends all of text; false once the peer is gone.
bool sendAll(int fd, std::string_view text);

// A TCP server on 127.0.0.1 with an ephemeral port. Each accepted connection runs
// handle(fd, stopping) in its own thread; handlers poll `stopping`, which the destructor sets.
class RawServer {
 public:
  using Handler = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  explicit RawServer(Handler handle);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

  // Reads one request (head and a Content-Length body); false when the peer left first or
  // the server is stopping.
  static bool readRequest(int fd, const std::atomic<bool>& stopping);
  // Waits until the peer closes the connection or the server stops.
  static void drain(int fd, const std::atomic<bool>& stopping);

 private:
  void acceptLoop();

  Handler handle_;
  int listener_ = -1;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor thread only, then joined
};

// A loopback port on which nothing listens (bound a moment ago, then released).
int closedPort();

}  // namespace qv::test
