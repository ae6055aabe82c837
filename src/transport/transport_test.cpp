#include "transport/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stop_token>
#include <thread>

#include "testing/http_server.h"

namespace qv::transport {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::RawServer;
using test::Seen;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCredential = "s3cret-bearer-credential-7f41";

protocol::Push smallPush() {
  protocol::Push p;
  p.Version = "1.2.3";
  p.Interval = 1;
  protocol::Sample s;
  s.TS = timefmt::SysTime(std::chrono::seconds(1700000000));
  s.CPU = 125;
  s.MemTotal = 8 << 20;
  p.Samples.push_back(s);
  return p;
}

// One push of p through client: the answer as a Status, the server's counts into reply
// (left as they were when the push failed).
Status sendPush(Client& client, const Context& ctx, std::string_view credential,
                const protocol::Push& p, protocol::PushResponse& reply) {
  PushAnswer answer = client.push(ctx, credential, protocol::encode(p));
  if (!answer.reply) return answer.reply.error();
  reply = std::move(*answer.reply);
  return Status::ok();
}

// Answers every request with this status and body.
HttpServer::Reply answer(int status, std::string body) {
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (!body.empty()) res.set_content(body, "application/json");
  };
}

ClientOptions limit(std::chrono::milliseconds timeout) {
  ClientOptions o;
  o.timeout = timeout;
  return o;
}

ClientOptions trust(const std::string& caFile) {
  ClientOptions o;
  o.caFile = caFile;
  return o;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(ClientTest, RequestGoesToTheBaseWithoutTrailingSlashesPlusThePath) {
  HttpServer server(answer(200, R"({"stored":1,"dropped":0})"));
  struct Case {
    std::string name;
    std::string suffix;  // appended to the server's URL
    std::string base;    // expected, after the server's URL
    std::string path;    // what the server sees
  };
  const std::vector<Case> cases = {
      {"bare", "", "", "/agent/v1/push"},
      {"one slash", "/", "", "/agent/v1/push"},
      {"two slashes", "//", "", "/agent/v1/push"},
      {"prefix", "/collect", "/collect", "/collect/agent/v1/push"},
      {"prefix with slashes", "/collect/v2//", "/collect/v2", "/collect/v2/agent/v1/push"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server.seen().size();
    Client client(server.url() + c.suffix);
    EXPECT_EQ(client.base(), server.url() + c.base);
    protocol::PushResponse reply;
    ASSERT_TRUE(sendPush(client, Context(), kCredential, smallPush(), reply));
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().path, c.path);
  }
}

TEST(ClientTest, SendsEncodedRecordWithHeadersAndBearerOnlyForACredential) {
  HttpServer server(answer(200, R"({"credential":"c","host":"h","stored":1})"));
  Client client(server.url());
  protocol::EnrolRequest enrol{"join-token", "web1", "1.2.3", {{"os", "\"linux\""}}};
  const protocol::Push push = smallPush();
  const std::string inventory = R"({"clients":[],"problems":[]})";

  struct Case {
    std::string name;
    std::function<Status()> send;
    std::string path;
    std::string body;
    std::string authorization;  // "" = the header must be absent
  };
  const std::vector<Case> cases = {
      {"enrol carries no credential",
       [&] {
         protocol::EnrolResponse r;
         return client.enrol(Context(), enrol, r);
       },
       "/agent/v1/enrol", protocol::encode(enrol), ""},
      {"push with a credential",
       [&] {
         protocol::PushResponse r;
         return sendPush(client, Context(), kCredential, push, r);
       },
       "/agent/v1/push", protocol::encode(push), "Bearer " + std::string(kCredential)},
      {"push with an empty credential",
       [&] {
         protocol::PushResponse r;
         return sendPush(client, Context(), "", push, r);
       },
       "/agent/v1/push", protocol::encode(push), ""},
      {"inventory sends the record as given",
       [&] { return client.inventory(Context(), kCredential, inventory); }, "/agent/v1/inventory",
       inventory, "Bearer " + std::string(kCredential)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.send();
    ASSERT_TRUE(s) << s.error().message();
    const Seen got = server.seen().back();
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.contentType, "application/json");
    EXPECT_EQ(got.hasAuthorization, !c.authorization.empty());
    EXPECT_EQ(got.authorization, c.authorization);
  }
}

TEST(ClientTest, PushStatusesAndReplies) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // "" = success
    int64_t stored = 0;
    int64_t dropped = 0;
    bool decodeFailure = false;  // error is then the start of the message
  };
  const std::string refused = "the server refuses the credential — enrol again";
  const std::vector<Case> cases = {
      {"counts", 200, R"({"stored":3,"dropped":2})", "", 3, 2},
      {"created counts as success", 201, R"({"stored":1})", "", 1, 0},
      {"null leaves the reply zero", 200, "null", ""},
      {"empty 204 fails to decode", 204, "", "/agent/v1/push: ", 0, 0, true},
      {"non-JSON 200", 200, "<html>ok</html>", "/agent/v1/push: ", 0, 0, true},
      {"wrong member type", 200, R"({"stored":"many"})", "/agent/v1/push: ", 0, 0, true},
      {"401 with a body is refused", 401, R"({"error":"go away"})", refused},
      {"401 without a body", 401, "", refused},
      {"500 with an error text", 500, R"({"error":"disk full"})",
       "/agent/v1/push: disk full (HTTP 500)"},
      {"503 without a body", 503, "", "/agent/v1/push: HTTP 503"},
      {"other keys are ignored", 403, R"({"error":"host disabled","code":7})",
       "/agent/v1/push: host disabled (HTTP 403)"},
      {"empty error text", 400, R"({"error":""})", "/agent/v1/push: HTTP 400"},
      {"error text of the wrong type", 404, R"({"error":5})", "/agent/v1/push: HTTP 404"},
      {"array body", 500, R"(["error","x"])", "/agent/v1/push: HTTP 500"},
      {"html body", 502, "<html>bad gateway</html>", "/agent/v1/push: HTTP 502"},
      {"redirect", 301, "", "/agent/v1/push: HTTP 301"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(answer(c.status, c.body));
    Client client(server.url());
    protocol::PushResponse reply{99, 99, "stale"};
    Status s = sendPush(client, Context(), kCredential, smallPush(), reply);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(reply.Stored, c.stored);
      EXPECT_EQ(reply.Dropped, c.dropped);
      EXPECT_EQ(reply.Error, "");
      continue;
    }
    ASSERT_FALSE(s);
    if (c.decodeFailure) {
      // The decoder's own words follow the path.
      EXPECT_THAT(s.error().message(), StartsWith(c.error));
      EXPECT_GT(s.error().message().size(), c.error.size());
    } else {
      EXPECT_EQ(s.error().message(), c.error);
    }
    EXPECT_EQ(isRefused(s.error()), c.status == 401);
  }
}

// Now is Sun, 06 Nov 1994 08:49:37 GMT.
TEST(RetryAfter, IsSecondsOrTheTimeUntilAnHttpDate) {
  constexpr std::time_t kNow = 784111777;
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {
      {"120", 120},
      {" 7 ", 7},
      {"0", 0},
      {"", 0},
      {"soon", 0},
      {"-5", 0},
      {"1.5", 0},
      {"99999999999999999999999", std::numeric_limits<int64_t>::max()},
      {"Sun, 06 Nov 1994 08:51:37 GMT", 120},
      {"Sunday, 06-Nov-94 08:51:37 GMT", 120},
      {"Sun Nov  6 08:51:37 1994", 120},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0},
      {"Sat, 05 Nov 1994 08:49:37 GMT", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(retryAfterDelay(c.value, kNow).count(), c.want);
  }
}

// Only a 429 or 503 answer's Retry-After is given back.
TEST(ClientTest, PushGivesBackTheRetryAfterOfA429Or503) {
  struct Case {
    const char* name;
    int status;
    std::string header;
    std::chrono::seconds low, high;
  } cases[] = {
      {"503 with seconds", 503, "7", 7s, 7s},
      {"429 with seconds", 429, "30", 30s, 30s},
      {"429 with a date a minute ahead", 429, "", 50s, 60s},
      {"503 without the header", 503, "", 0s, 0s},
      {"503 with garbage", 503, "later", 0s, 0s},
      {"500 with seconds", 500, "7", 0s, 0s},
      {"200 with seconds", 200, "7", 0s, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string header = c.header;
    if (std::string(c.name).find("date") != std::string::npos) {
      const std::time_t when = std::time(nullptr) + 60;
      char text[64];
      std::tm tm{};
      gmtime_r(&when, &tm);
      std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      header = text;
    }
    HttpServer server([&c, header](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (!header.empty()) res.set_header("Retry-After", header);
      res.set_content(R"({"stored":1})", "application/json");
    });
    Client client(server.url());
    const PushAnswer answer = client.push(Context(), kCredential, protocol::encode(smallPush()));
    EXPECT_EQ(static_cast<bool>(answer.reply), c.status == 200);
    EXPECT_GE(answer.retryAfter, c.low);
    EXPECT_LE(answer.retryAfter, c.high);
  }
}

TEST(ClientTest, RefusalIsRecognisedThroughWrapping) {
  const Error wrapped = errRefused().wrap("deliver: ").wrap("service: ");
  EXPECT_TRUE(isRefused(wrapped));
  EXPECT_EQ(wrapped.message(), "service: deliver: the server refuses the credential — enrol again");
  EXPECT_FALSE(isRefused(Error("the server refuses the credential — enrol again")));
}

TEST(ClientTest, EnrolReplyIsDecoded) {
  HttpServer server(answer(200, R"({"credential":"abc123","host":"web1","extra":[1,2]})"));
  Client client(server.url());
  protocol::EnrolResponse reply;
  Status s = client.enrol(Context(), {"tok", "web1", "1", {}}, reply);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(reply.Credential, "abc123");
  EXPECT_EQ(reply.Host, "web1");
}

TEST(ClientTest, InventoryReplyMustBeAnObject) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", true},
      {"object", R"({"stored":1,"anything":[1]})", true},
      {"null", "null", true},
      {"array", "[1,2]", false},
      {"bare string", R"("stored")", false},
      {"number", "3", false},
      {"empty", "", false},
      {"not JSON", "{stored", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(answer(200, c.body));
    Client client(server.url());
    Status s = client.inventory(Context(), kCredential, "{}");
    EXPECT_EQ(static_cast<bool>(s), c.ok) << (s ? "" : s.error().message());
    if (!s) {
      EXPECT_THAT(s.error().message(), StartsWith("/agent/v1/inventory: "));
    }
  }
}

TEST(ClientTest, CredentialNeverAppearsInErrors) {
  const std::string echo = R"({"error":"unknown credential )" + std::string(kCredential) + R"("})";
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"error reply quoting it", 403, echo},
      {"undecodable success quoting it", 200, std::string(kCredential)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(answer(c.status, c.body));
    Client client(server.url());
    protocol::PushResponse reply;
    Status s = sendPush(client, Context(), kCredential, smallPush(), reply);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), Not(HasSubstr(kCredential)));
  }
}

TEST(ClientTest, CredentialWithLineBreaksIsNotSent) {
  HttpServer server(answer(200, R"({"stored":1})"));
  Client client(server.url());
  protocol::PushResponse reply;
  Status s = sendPush(client, Context(), "abc\r\nX-Injected: 1", smallPush(), reply);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("Post \"" + server.url() + "/agent/v1/push\": "));
  EXPECT_THAT(s.error().message(), Not(HasSubstr("X-Injected")));
  EXPECT_TRUE(server.seen().empty());
}

TEST(MaskPassword, Urls) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://m.example.net/", "https://m.example.net/"},
      {"https://agent:pw@m.example.net/x", "https://agent:xxxxx@m.example.net/x"},
      {"https://agent:p@ss:w@rd@m.example.net:8443", "https://agent:xxxxx@m.example.net:8443"},
      {"https://agent@m.example.net/", "https://agent@m.example.net/"},
      {"https://:pw@m.example.net", "https://:xxxxx@m.example.net"},
      {"https://m.example.net/a:b@c", "https://m.example.net/a:b@c"},
      {"https://m.example.net?x=a:b@c", "https://m.example.net?x=a:b@c"},
      {"agent:pw@m.example.net", "agent:xxxxx@m.example.net"},  // no scheme: still masked
      {"m.example.net/a:b@c", "m.example.net/a:b@c"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(maskPassword(c.url), c.want);
  }
}

TEST(ClientTest, TransportFailuresNameTheUrl) {
  const std::string port = std::to_string(test::closedPort());
  struct Case {
    std::string name;
    std::string server;
    std::string prefix;
    std::string secret;  // must not appear
  };
  const std::vector<Case> cases = {
      {"nothing listening", "http://127.0.0.1:" + port,
       "Post \"http://127.0.0.1:" + port + "/agent/v1/push\": ", ""},
      {"password in the URL", "http://agent:pw-secret-9@127.0.0.1:" + port + "/",
       "Post \"http://agent:xxxxx@127.0.0.1:" + port + "/agent/v1/push\": ", "pw-secret-9"},
      {"malformed URL", "http://[::1", "Post \"http://[::1/agent/v1/push\": ", ""},
      {"unsupported scheme", "ftp://127.0.0.1:" + port, "Post \"ftp://127.0.0.1:", ""},
      {"empty", "", "Post \"/agent/v1/push\": ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.server);
    protocol::PushResponse reply;
    Status s = sendPush(client, Context(), kCredential, smallPush(), reply);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), StartsWith(c.prefix));
    EXPECT_GT(s.error().message().size(), c.prefix.size()) << "the cause is missing";
    EXPECT_THAT(s.error().message(), Not(HasSubstr(kCredential)));
    if (!c.secret.empty()) {
      EXPECT_THAT(s.error().message(), Not(HasSubstr(c.secret)));
    }
    EXPECT_FALSE(isRefused(s.error()));
  }
}

TEST(ClientTest, FileUrlsAreNotRead) {
  // A server URL naming a local file must not turn the file into a reply.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qv-transport-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "agent/v1");
  std::ofstream(dir / "agent/v1/inventory") << "{}";
  Client client("file://" + dir.string());
  Status s = client.inventory(Context(), kCredential, "{}");
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("Post \"file://"));
}

TEST(ClientTest, RedirectsAreNotFollowed) {
  HttpServer elsewhere(answer(200, R"({"stored":1})"));
  struct Case {
    std::string name;
    bool loop;  // to itself, else to the other server
  };
  for (const Case& c : std::vector<Case>{{"to another host", false}, {"to itself", true}}) {
    SCOPED_TRACE(c.name);
    int port = 0;
    HttpServer server([&](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect((c.loop ? "http://127.0.0.1:" + std::to_string(port) : elsewhere.url()) +
                       req.path);
    });
    port = server.port();
    Client client(server.url());
    protocol::PushResponse reply;
    Status s = sendPush(client, Context(), kCredential, smallPush(), reply);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "/agent/v1/push: HTTP 302");
    EXPECT_EQ(server.seen().size(), 1u);
    EXPECT_TRUE(elsewhere.seen().empty()) << "the credential went to another host";
  }
}

// A reply of exactly n bytes: a push reply padded with leading blanks.
std::string replyOfSize(size_t n) {
  const std::string json = R"({"stored":5,"dropped":1})";
  return std::string(n - json.size(), ' ') + json;
}

TEST(ClientTest, ReplyBodyIsReadUpToOneMebibyte) {
  struct Case {
    std::string name;
    size_t size;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", kMaxReplyBytes, true},
      {"one byte over", kMaxReplyBytes + 1, false},
      {"far over", 3 * kMaxReplyBytes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(answer(200, replyOfSize(c.size)));
    Client client(server.url());
    protocol::PushResponse reply;
    Status s = sendPush(client, Context(), kCredential, smallPush(), reply);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << (s ? "" : s.error().message());
    if (s) {
      EXPECT_EQ(reply.Stored, 5);
    } else {
      EXPECT_THAT(s.error().message(), StartsWith("/agent/v1/push: "));
    }
  }
}

// A server that answers status with a body that never ends.
RawServer endlessBody(int status) {
  return RawServer([status](int fd, const std::atomic<bool>& stopping) {
    if (!RawServer::readRequest(fd, stopping)) return;
    if (!test::sendAll(fd, "HTTP/1.1 " + std::to_string(status) +
                               " X\r\nContent-Type: application/json\r\n\r\n")) {
      return;
    }
    const std::string chunk(64 << 10, '[');
    while (!stopping && test::sendAll(fd, chunk)) {
    }
  });
}

TEST(ClientTest, EndlessBodyStopsAtTheLimit) {
  struct Case {
    std::string name;
    int status;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{{"success status", 200, false}, {"401", 401, true}}) {
    SCOPED_TRACE(c.name);
    RawServer server = endlessBody(c.status);
    Client client(server.url(), limit(20s));
    protocol::PushResponse reply;
    const auto start = Clock::now();
    Status s = sendPush(client, Context(), kCredential, smallPush(), reply);
    EXPECT_LT(secondsSince(start), 5.0) << "kept reading";
    ASSERT_FALSE(s);
    EXPECT_EQ(isRefused(s.error()), c.refused) << s.error().message();
    if (!c.refused) {
      EXPECT_THAT(s.error().message(), StartsWith("/agent/v1/push: "));
    }
  }
}

TEST(ClientTest, GarbageReplyIsAnError) {
  RawServer server([](int fd, const std::atomic<bool>& stopping) {
    if (RawServer::readRequest(fd, stopping)) test::sendAll(fd, "SSH-2.0-OpenSSH_9.2\r\n\r\n");
  });
  Client client(server.url(), limit(5s));
  protocol::PushResponse reply;
  Status s = sendPush(client, Context(), kCredential, smallPush(), reply);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("Post \"" + server.url() + "/agent/v1/push\": "));
}

// Never answers: reads the request, then waits.
void silent(int fd, const std::atomic<bool>& stopping) {
  RawServer::readRequest(fd, stopping);
  RawServer::drain(fd, stopping);
}

// Sends the head, then one byte of body every 100 ms, for ever.
void trickle(int fd, const std::atomic<bool>& stopping) {
  if (!RawServer::readRequest(fd, stopping)) return;
  if (!test::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
  while (!stopping && test::sendAll(fd, " ")) std::this_thread::sleep_for(100ms);
}

TEST(ClientTest, OverallLimitCoversTheWholeExchange) {
  struct Case {
    std::string name;
    RawServer::Handler handler;
  };
  const std::vector<Case> cases = {{"no answer", silent}, {"body trickles", trickle}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.handler);
    Client client(server.url(), limit(1s));
    protocol::PushResponse reply;
    const auto start = Clock::now();
    Status s = sendPush(client, Context(), kCredential, smallPush(), reply);
    const double took = secondsSince(start);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), StartsWith("Post \"" + server.url() + "/agent/v1/push\": "));
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3.0);
  }
}

TEST(ClientTest, ContextDeadlineEndsTheRequest) {
  RawServer server(silent);
  Client client(server.url());
  protocol::PushResponse reply;
  const auto start = Clock::now();
  Status s = sendPush(client, Context().withTimeout(300ms), kCredential, smallPush(), reply);
  const double took = secondsSince(start);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "Post \"" + server.url() + "/agent/v1/push\": context deadline exceeded");
  EXPECT_TRUE(s.error().is(ErrorCode::kDeadline));
  EXPECT_GE(took, 0.29);
  EXPECT_LT(took, 2.0);
}

TEST(ClientTest, StopAbortsARequestInFlight) {
  RawServer stuck(silent);
  Client client(stuck.url());
  std::stop_source stop;
  Clock::time_point stoppedAt;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stoppedAt = Clock::now();
    stop.request_stop();
  });
  protocol::PushResponse reply;
  Status s =
      sendPush(client, Context().withStop(stop.get_token()), kCredential, smallPush(), reply);
  const auto returnedAt = Clock::now();
  stopper.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(stuck.accepted(), 1) << "the request was not in flight";
  EXPECT_LT(returnedAt - stoppedAt, 100ms);
  EXPECT_THAT(s.error().message(), EndsWith(": context canceled"));
  EXPECT_TRUE(s.error().is(ErrorCode::kCanceled));

  // A stopped context sends nothing at all.
  s = sendPush(client, Context().withStop(stop.get_token()), kCredential, smallPush(), reply);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrorCode::kCanceled));
  EXPECT_EQ(stuck.accepted(), 1);
}

TEST(ClientTest, AbortedRequestLeavesTheHandleReady) {
  // The stuck server answers the second connection normally.
  std::atomic<int> connections{0};
  RawServer server([&connections](int fd, const std::atomic<bool>& stopping) {
    const bool first = connections++ == 0;
    if (!RawServer::readRequest(fd, stopping)) return;
    if (first) return RawServer::drain(fd, stopping);
    const std::string body = R"({"stored":4})";
    test::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body);
    RawServer::drain(fd, stopping);
  });
  Client client(server.url());
  protocol::PushResponse reply;
  ASSERT_FALSE(sendPush(client, Context().withTimeout(200ms), kCredential, smallPush(), reply));
  Status s = sendPush(client, Context().withTimeout(5s), kCredential, smallPush(), reply);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(reply.Stored, 4);
}

TEST(ClientTest, ConnectionIsReusedAcrossRequests) {
  HttpServer server(answer(200, R"({"stored":1,"credential":"c","host":"h"})"));
  Client client(server.url());
  protocol::PushResponse reply;
  protocol::EnrolResponse enrolled;
  ASSERT_TRUE(client.enrol(Context(), {"t", "n", "v", {}}, enrolled));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(sendPush(client, Context(), kCredential, smallPush(), reply));
  ASSERT_TRUE(client.inventory(Context(), kCredential, "{}"));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 5u);
  for (const Seen& s : seen) EXPECT_EQ(s.remotePort, seen.front().remotePort) << s.path;
}

TEST(ClientTest, ConcurrentCallsOnOneClientAreSerialised) {
  HttpServer server(answer(200, R"({"stored":2})"));
  Client client(server.url());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        protocol::PushResponse reply;
        if (sendPush(client, Context(), kCredential, smallPush(), reply) && reply.Stored == 2) ++ok;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(server.seen().size(), 20u);
}

// A self-signed certificate for 127.0.0.1, made with the openssl program.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-tls-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key() + " -out " + cert() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string cert() const { return (dir_ / "cert.pem").string(); }
  std::string key() const { return (dir_ / "key.pem").string(); }

  std::filesystem::path dir_;
};

TEST_F(TlsTest, SelfSignedCertificateFailsVerificationUnlessTrusted) {
  HttpServer server(answer(200, R"({"stored":1})"),
                    std::make_unique<httplib::SSLServer>(cert().c_str(), key().c_str()));
  protocol::PushResponse reply;

  Client system(server.url("https"));
  Status s = sendPush(system, Context(), kCredential, smallPush(), reply);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(),
              StartsWith("Post \"" + server.url("https") + "/agent/v1/push\": "));
  EXPECT_THAT(s.error().message(), HasSubstr("certificate"));
  EXPECT_TRUE(server.seen().empty()) << "a request went over an unverified connection";

  Client trusting(server.url("https"), trust(cert()));
  s = sendPush(trusting, Context(), kCredential, smallPush(), reply);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(reply.Stored, 1);
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen().front().authorization, "Bearer " + std::string(kCredential));
}

}  // namespace
}  // namespace qv::transport
