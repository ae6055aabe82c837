/*
 * Runs a loopback HTTP server that agents enrol with and send samples and inventories to, keeping
 * what they send in a Store and logging a line for each handled request. Parsed options become a
 * Receiver through create(), then run() serves until shutdown() is called from another thread. The
 * handlers pass through counted(), which lets shutdown() wait for them before it closes the store.
 * A Behaviour (status, body, delay) shared under mu_ shapes the answers to pushes and inventories,
 * and the control path changes it while the server runs.
 */
#include "receiver.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace qv::receiver {

namespace {

// Keeps the keys of what is stored in the order the agent wrote them.
using Json = nlohmann::ordered_json;

// 64 << 20 is 67108864 bytes, or 64 MiB.
constexpr size_t kMaxRequestBytes = 64 << 20;
constexpr int64_t kMaxDelayMs = 600000;
constexpr const char* kJsonType = "application/json";

std::string usage() {
  return "usage: quorvane-receiver --token JOIN --db FILE [--listen 127.0.0.1:PORT] "
         "[--status N] [--body TEXT] [--delay-ms N]";
}

std::string timeOfDay() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// Zero means no forced status: answer() then sends 200.
bool validStatus(int64_t s) { return s == 0 || (s >= 100 && s <= 599); }

void replyJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), kJsonType);
}

void replyError(httplib::Response& res, int status, std::string_view text) {
  replyJson(res, status, Json{{"error", text}});
}

std::string describe(const Behaviour& b) {
  return fmt::format("status={} body={} delay_ms={}", b.status, text::quote(b.body), b.delayMs);
}

}  // namespace

// Accepts both "--name value" and "--name=value", and a repeated option overwrites the earlier
// one. The listen address is checked here as well as in run(), so a bad one is reported before the
// database is opened.
Result<Options> parseArgs(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits, so "--body=a=b" gives the value "a=b". hasValue tells "--body=",
    // an explicit empty value, from "--body", which takes the next argument.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    // Help travels back as an Error, so the caller prints the usage text the way it prints other
    // argument errors.
    if (name == "-h" || name == "--help") return Error(usage());
    auto take = [&]() -> Result<std::string> {
      if (hasValue) return value;
      if (i + 1 >= args.size()) return Error(fmt::format("{} needs a value\n{}", name, usage()));
      // Advances the loop's own index, so the value is not read again as an option. The next
      // argument is taken even if it starts with "--".
      return args[++i];
    };
    auto number = [&](int64_t lo, int64_t hi) -> Result<int64_t> {
      Result<std::string> v = take();
      if (!v) return v.error();
      const auto n = text::parseInt(*v);
      if (!n || *n < lo || *n > hi) {
        return Error(
            fmt::format("{}: {} is not a number from {} to {}", name, text::quote(*v), lo, hi));
      }
      return *n;
    };
    if (name == "--listen" || name == "--token" || name == "--db" || name == "--body") {
      Result<std::string> v = take();
      if (!v) return v.error();
      if (name == "--listen") o.listen = *v;
      if (name == "--token") o.token = *v;
      if (name == "--db") o.db = *v;
      if (name == "--body") o.behaviour.body = *v;
    } else if (name == "--status") {
      Result<int64_t> v = number(0, 599);
      if (!v) return v.error();
      // The range check above lets 1 to 99 through; this one refuses them, so 42 fails here while
      // 0 and 503 pass.
      if (!validStatus(*v)) return Error("--status: 0 or an HTTP status from 100 to 599");
      o.behaviour.status = static_cast<int>(*v);
    } else if (name == "--delay-ms") {
      Result<int64_t> v = number(0, kMaxDelayMs);
      if (!v) return v.error();
      o.behaviour.delayMs = *v;
    } else {
      return Error(fmt::format("unknown argument {}\n{}", text::quote(args[i]), usage()));
    }
  }
  if (o.token.empty()) return Error("--token is required\n" + usage());
  if (o.db.empty()) return Error("--db is required\n" + usage());
  if (Result<ListenAddress> a = parseListen(o.listen); !a) return a.error();
  return o;
}

// Splits at the last colon so that IPv6 hosts keep theirs: "[::1]:8080" gives host "::1" and port
// 8080. Port 0 is accepted and makes run() bind to a free port.
Result<ListenAddress> parseListen(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Error(fmt::format("--listen {}: expected HOST:PORT", text::quote(address)));
  }
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const auto port = text::parseInt(address.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) {
    return Error(
        fmt::format("--listen {}: the port is not a number up to 65535", text::quote(address)));
  }
  in_addr v4{};
  const bool loopback =
      host == "localhost" || host == "::1" ||
      (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
  if (!loopback) {
    return Error(
        fmt::format("--listen {}: this development receiver listens on loopback addresses only",
                    text::quote(address)));
  }
  return ListenAddress{host, static_cast<int>(*port)};
}

// Works on a copy, so an error at a later key discards the earlier changes too:
// {"status":503,"delay_ms":-1} changes nothing. Keys left out keep their current values, and {} is
// accepted as no change.
Result<Behaviour> applyControl(Behaviour current, std::string_view body) {
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so fails the next test. The request handlers rely on the same thing.
  const Json j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return Error("the control body must be a JSON object");
  for (const auto& [key, value] : j.items()) {
    if (key == "status") {
      if (!value.is_number_integer() || !validStatus(value.get<int64_t>())) {
        return Error("status: 0 or an HTTP status from 100 to 599");
      }
      current.status = value.get<int>();
    } else if (key == "body") {
      if (!value.is_string()) return Error("body: a string");
      current.body = value.get<std::string>();
    } else if (key == "delay_ms") {
      if (!value.is_number_integer() || value.get<int64_t>() < 0 ||
          value.get<int64_t>() > kMaxDelayMs) {
        return Error(fmt::format("delay_ms: a whole number from 0 to {}", kMaxDelayMs));
      }
      current.delayMs = value.get<int64_t>();
    } else {
      return Error(fmt::format("unknown key {}", text::quote(key)));
    }
  }
  return current;
}

// Opens the store first, so a Receiver never exists without an open one.
Result<std::unique_ptr<Receiver>> Receiver::create(Options options) {
  Result<std::unique_ptr<Store>> store = Store::open(options.db);
  if (!store) return store.error();
  return std::unique_ptr<Receiver>(new Receiver(std::move(options), std::move(*store)));
}

// behaviour_ is read from the member options_ because the parameter has already been moved from.
// This needs options_ to be declared before behaviour_ in the class.
Receiver::Receiver(Options options, std::unique_ptr<Store> store)
    : options_(std::move(options)),
      store_(std::move(store)),
      server_(std::make_unique<httplib::Server>()),
      behaviour_(options_.behaviour) {
  server_->set_payload_max_length(kMaxRequestBytes);
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(120);
  server_->Post("/agent/v1/enrol", counted(&Receiver::enrol));
  server_->Post("/agent/v1/push", counted(&Receiver::push));
  server_->Post("/agent/v1/inventory", counted(&Receiver::inventory));
  server_->Get("/_control", counted(&Receiver::control));
  server_->Post("/_control", counted(&Receiver::control));
}

// Wraps a handler so that it is counted while it runs. Testing stopping_ and raising inFlight_
// under one lock means a request is either refused with 503 or seen by shutdown(), so none can
// reach the store after it closes.
std::function<void(const httplib::Request&, httplib::Response&)> Receiver::counted(Handler handle) {
  return [this, handle](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return replyError(res, 503, "the receiver is stopping");
      ++inFlight_;
    }
    // A destructor does the decrement, so the count also falls on an early return or an exception;
    // otherwise shutdown() would wait forever.
    struct Done {
      Receiver* r;
      ~Done() {
        {
          std::lock_guard lock(r->mu_);
          --r->inFlight_;
        }
        r->idle_.notify_all();
      }
    } done{this};
    (this->*handle)(req, res);
  };
}

// Defined here, where httplib::Server is a complete type, as destroying server_ requires.
Receiver::~Receiver() = default;

Status Receiver::run() {
  Result<ListenAddress> address = parseListen(options_.listen);
  if (!address) return address.error();
  int port = address->port;
  // Below this point port 0 stands for a failed bind; on success it holds the port really in use,
  // which the log line reports.
  if (port == 0) {
    port = server_->bind_to_any_port(address->host);
    if (port < 0) port = 0;
  } else if (!server_->bind_to_port(address->host, port)) {
    port = 0;
  }
  if (port == 0) return Error(fmt::format("cannot listen on {}", options_.listen));
  const bool v6 = address->host.find(':') != std::string::npos;
  say(v6 ? fmt::format("listening on [{}]:{}", address->host, port)
         : fmt::format("listening on {}:{}", address->host, port));
  {
    // A shutdown() that came before serving began ends run() as a success, not as a failure to
    // listen.
    std::lock_guard lock(mu_);
    if (stopping_) return Status::ok();
  }
  server_->listen_after_bind();
  return Status::ok();
}

// The order matters: stopping_ turns new requests away, wake_ cuts short the waits in delayed(),
// and the store closes only once no handler is left to use it. Must not be called from a handler,
// which would wait for itself.
void Receiver::shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  server_->stop();
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return inFlight_ == 0; });
  }
  store_->close();
}

// Takes mu_, so callers must not hold it. The lock keeps lines from different threads whole, and
// the flush makes each visible at once when stdout is a pipe.
void Receiver::say(std::string_view line) {
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Returns the behaviour as it was when the request arrived, so a control change made during the
// wait affects later requests only. The wait releases mu_, leaving other requests free to run, and
// ends early on shutdown.
Behaviour Receiver::delayed() {
  std::unique_lock lock(mu_);
  const Behaviour b = behaviour_;
  if (b.delayMs > 0) {
    wake_.wait_for(lock, std::chrono::milliseconds(b.delayMs), [this] { return stopping_; });
  }
  return b;
}

std::optional<Host> Receiver::authorised(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  // The header must be longer than the 7 characters of the scheme, so "Bearer " with nothing after
  // it is refused without a lookup. The match is case-sensitive.
  if (header.size() <= kScheme.size() || header.compare(0, kScheme.size(), kScheme) != 0) {
    return std::nullopt;
  }
  // enrol() hands the store the same SHA-256 hex of the credential, so the lookup compares hashes.
  return store_->hostByCredential(sha256Hex(std::string_view(header).substr(kScheme.size())));
}

// Trades the join token for a new credential. The configured status, body and delay do not apply
// here, so an agent can enrol while pushes are being made to fail.
void Receiver::enrol(const httplib::Request& req, httplib::Response& res) {
  const std::string what = fmt::format("{} POST {}", timeOfDay(), req.path);
  const Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object()) {
    replyError(res, 400, "the request is not a JSON object");
    say(fmt::format("{} 400 not a JSON object", what));
    return;
  }
  // A missing key and a value that is not a string both read as empty. parseArgs() refuses an
  // empty join token, so a request without one cannot match.
  auto text = [&body](const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("token") != options_.token) {
    replyError(res, 401, "unknown join token");
    say(fmt::format("{} 401 unknown join token", what));
    return;
  }
  std::string info;
  if (const auto it = body.find("info"); it != body.end() && it->is_object() && !it->empty()) {
    info = it->dump();
  }
  Result<std::string> credential = newCredential();
  if (!credential) {
    replyError(res, 500, credential.error().message());
    say(fmt::format("{} 500 {}", what, credential.error().message()));
    return;
  }
  Result<Host> host = store_->enrol(text("name"), text("version"), sha256Hex(*credential), info);
  if (!host) {
    replyError(res, 500, host.error().message());
    say(fmt::format("{} 500 {}", what, host.error().message()));
    return;
  }
  // The plain credential goes out only in this reply; the store was given its hash and the log
  // line omits it.
  replyJson(res, 200, Json{{"credential", *credential}, {"host", host->name}});
  say(fmt::format("{} 200 host={} version={} info={}", what, host->name,
                  text::quote(text("version")), info.empty() ? "no" : "yes"));
}

// Returns the host if the request should be stored; otherwise the reply is already set and logged,
// and the caller just returns. The credential is checked first, so an unknown one gets 401 even
// when a 503 is configured.
std::optional<Host> Receiver::admit(const httplib::Request& req, httplib::Response& res,
                                    const Behaviour& b, std::string_view what) {
  std::optional<Host> host = authorised(req);
  if (!host) {
    replyError(res, 401, "unknown credential");
    say(fmt::format("{} 401 unknown credential", what));
    return std::nullopt;
  }
  // A configured status of 300 or more refuses the request before anything is stored. With 0 or a
  // lower status such as 202 the data is kept, and answer() sends that status afterwards.
  if (b.status >= 300) {
    res.status = b.status;
    if (!b.body.empty()) res.set_content(b.body, kJsonType);
    say(fmt::format("{} {} host={} kept nothing", what, b.status, host->name));
    return std::nullopt;
  }
  return host;
}

int Receiver::answer(httplib::Response& res, const Behaviour& b, int64_t stored) {
  res.status = b.status != 0 ? b.status : 200;
  // A 204 response carries no body, so a configured one is left out.
  if (res.status != 204) {
    res.set_content(b.body.empty() ? Json{{"stored", stored}, {"dropped", 0}}.dump() : b.body,
                    kJsonType);
  }
  return res.status;
}

// The delay runs before the credential check and before the time is taken, so the log shows when
// the wait ended.
void Receiver::push(const httplib::Request& req, httplib::Response& res) {
  const Behaviour b = delayed();
  const std::string what = fmt::format("{} POST {}", timeOfDay(), req.path);
  const std::optional<Host> host = admit(req, res, b, what);
  if (!host) return;
  const Json body = Json::parse(req.body, nullptr, false);
  const auto samples = body.is_object() ? body.find("samples") : body.end();
  // Missing or null samples count as none, so a push carrying only info is accepted; any other
  // value that is not an array gets 400.
  if (!body.is_object() || (samples != body.end() && !samples->is_array() && !samples->is_null())) {
    replyError(res, 400, "the request is not a push");
    say(fmt::format("{} 400 host={} not a push", what, host->name));
    return;
  }
  PushRecord record;
  record.bodyBytes = static_cast<int64_t>(req.body.size());
  if (samples != body.end() && samples->is_array()) {
    for (const auto& s : *samples) {
      const auto ts = s.is_object() ? s.find("ts") : s.end();
      // Each sample is stored as compact JSON beside its timestamp. One without a string "ts", or
      // that is not an object, is still kept, with an empty timestamp.
      record.samples.push_back(
          {ts != s.end() && ts->is_string() ? ts->get<std::string>() : "", s.dump()});
    }
  }
  if (const auto info = body.find("info");
      info != body.end() && info->is_object() && !info->empty()) {
    record.info = info->dump();
  }
  Result<int64_t> pushId = store_->recordPush(*host, record);
  if (!pushId) {
    replyError(res, 500, pushId.error().message());
    say(fmt::format("{} 500 host={} {}", what, host->name, pushId.error().message()));
    return;
  }
  const int status = answer(res, b, static_cast<int64_t>(record.samples.size()));
  say(fmt::format("{} {} host={} samples={} info={} bytes={}", what, status, host->name,
                  record.samples.size(), record.info.empty() ? "no" : "yes", record.bodyBytes));
}

void Receiver::inventory(const httplib::Request& req, httplib::Response& res) {
  const Behaviour b = delayed();
  const std::string what = fmt::format("{} POST {}", timeOfDay(), req.path);
  const std::optional<Host> host = admit(req, res, b, what);
  if (!host) return;
  // Parsed only to check its shape: the store receives the body exactly as sent.
  if (!Json::parse(req.body, nullptr, false).is_object()) {
    replyError(res, 400, "the request is not a JSON object");
    say(fmt::format("{} 400 host={} not a JSON object", what, host->name));
    return;
  }
  if (Status s = store_->recordInventory(*host, req.body); !s) {
    replyError(res, 500, s.error().message());
    say(fmt::format("{} 500 host={} {}", what, host->name, s.error().message()));
    return;
  }
  const int status = answer(res, b, 1);
  say(fmt::format("{} {} host={} bytes={}", what, status, host->name, req.body.size()));
}

// GET reports the current behaviour; POST changes it first and reports the result. It works from a
// copy, so mu_ is not held while the body is parsed or when say() locks it again.
void Receiver::control(const httplib::Request& req, httplib::Response& res) {
  const std::string what = fmt::format("{} {} {}", timeOfDay(), req.method, req.path);
  Behaviour now;
  {
    std::lock_guard lock(mu_);
    now = behaviour_;
  }
  if (req.method == "POST") {
    Result<Behaviour> next = applyControl(now, req.body);
    if (!next) {
      replyError(res, 400, next.error().message());
      say(fmt::format("{} 400 {}", what, next.error().message()));
      return;
    }
    now = *next;
    std::lock_guard lock(mu_);
    behaviour_ = now;
  }
  replyJson(res, 200, Json{{"status", now.status}, {"body", now.body}, {"delay_ms", now.delayMs}});
  say(fmt::format("{} 200 {}", what, describe(now)));
}

}  // namespace qv::receiver
