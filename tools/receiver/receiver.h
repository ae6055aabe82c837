// The development receiver: a small stand-in for the central server, for the demo and the
// end-to-end tests. It listens on loopback only, enrols hosts that present the join token,
// keeps what they push in its own SQLite file and can be told to misbehave.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace qv::receiver {

// How push and inventory requests are answered. status 0 is the normal answer (200); a
// status of 300 or above keeps nothing; a non-empty body replaces the normal reply body.
struct Behaviour {
  int status = 0;
  std::string body;
  int64_t delayMs = 0;
};

struct Options {
  std::string listen = "127.0.0.1:8088";
  std::string token;
  std::string db;
  Behaviour behaviour;
};

// Reads the command line (without the program name). Returns the usage error.
Result<Options> parseArgs(const std::vector<std::string>& args);

// host and port of a listen address "HOST:PORT" ("[::1]:PORT" for IPv6); an error unless
// the host is a loopback address or "localhost" and the port a number up to 65535.
struct ListenAddress {
  std::string host;
  int port = 0;
};
Result<ListenAddress> parseListen(std::string_view address);

// The reading of a /_control body onto the current behaviour: "status" (0, or 100 to
// 599), "body" (text) and "delay_ms" (0 to 600000), each optional. Returns the error of a
// body that is not such an object.
Result<Behaviour> applyControl(Behaviour current, std::string_view body);

class Receiver {
 public:
  // Opens the database. Failure: its error.
  static Result<std::unique_ptr<Receiver>> create(Options options);
  ~Receiver();

  // Binds the listen address, prints "listening on HOST:PORT" and serves until shutdown()
  // and every connection has closed. Returns the error of binding.
  Status run();
  // Stops taking requests, cuts delays short, waits until the requests in progress are
  // answered and closes the database. Idle kept-alive connections are not waited for: the
  // process ends after this. Callable from any thread.
  void shutdown();

 private:
  Receiver(Options options, std::unique_ptr<Store> store);
  void enrol(const httplib::Request& req, httplib::Response& res);
  void push(const httplib::Request& req, httplib::Response& res);
  void inventory(const httplib::Request& req, httplib::Response& res);
  void control(const httplib::Request& req, httplib::Response& res);

  using Handler = void (Receiver::*)(const httplib::Request&, httplib::Response&);
  // The handler, counted as a request in progress; once shutting down, 503 instead.
  std::function<void(const httplib::Request&, httplib::Response&)> counted(Handler handle);
  // The behaviour after the delay it asks for (cut short by shutdown()).
  Behaviour delayed();
  // The host of the request's bearer credential; nothing when it is missing or unknown.
  std::optional<Host> authorised(const httplib::Request& req);
  // The host of a push or inventory request that goes on to be kept; nothing when it has
  // been answered already: 401 for a missing or unknown credential, or the status of
  // 300 or above that the behaviour asks for.
  std::optional<Host> admit(const httplib::Request& req, httplib::Response& res, const Behaviour& b,
                            std::string_view what);
  // Sets the reply of a kept request: the behaviour's status (200 for 0) and its body, or
  // {"stored":N,"dropped":0}. Returns the status.
  int answer(httplib::Response& res, const Behaviour& b, int64_t stored);
  void say(std::string_view line);

  Options options_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<httplib::Server> server_;
  std::mutex mu_;                 // behaviour_, stopping_, inFlight_ and the lines on stdout
  std::condition_variable wake_;  // ends delays at shutdown
  std::condition_variable idle_;  // inFlight_ dropped
  Behaviour behaviour_;
  bool stopping_ = false;
  int inFlight_ = 0;
};

}  // namespace qv::receiver
