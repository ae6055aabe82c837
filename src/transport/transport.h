// The server client: one JSON POST per exchange with the central server, replies decoded,
// HTTP statuses turned into errors.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "protocol/protocol.h"
#include "transport/http.h"

namespace qv::transport {

inline constexpr std::string_view kEnrolPath = "/agent/v1/enrol";
inline constexpr std::string_view kPushPath = "/agent/v1/push";
inline constexpr std::string_view kInventoryPath = "/agent/v1/inventory";

// The most of a reply body that is read; the rest is left unread.
inline constexpr size_t kMaxReplyBytes = 1 << 20;

// The URL as every message shows it, its password masked (text::maskPassword).
using text::maskPassword;

// The error of a 401 reply: "the server refuses the credential — enrol again", with
// ErrorCode::kRefused, which survives wrapping.
Error errRefused();
bool isRefused(const Error& e);

// The wait a Retry-After header asks for, as of now: its seconds, or the time until its
// HTTP date (0 for a date passed); 0 for a value that is neither.
std::chrono::seconds retryAfterDelay(std::string_view value, std::time_t now);

// What one push came to.
struct PushAnswer {
  Result<protocol::PushResponse> reply;  // the server's counts, or why the push failed
  std::chrono::seconds retryAfter{0};    // the wait a 429 or 503 answer asked for, else 0
};

// The overall limit of one request (30 s unless given) and the certificates it trusts.
using ClientOptions = HttpOptions;

// A client of one server. It keeps its connection open between requests. Calls on one
// Client run one at a time. Every call fails with:
// - `Post "<url>": <cause>` when the request could not be made or sent, or its reply not
//   read: the cause is curl's, or "context canceled" (kCanceled) / "context deadline
//   exceeded" (kDeadline) when the Context ended; a password inside the URL is masked;
// - errRefused() for status 401;
// - "<path>: <text> (HTTP <status>)" or "<path>: HTTP <status>" for any other status of
//   300 or above (redirects are not followed);
// - "<path>: <decoder's error>" for a 2xx reply that does not decode.
// The credential never appears in an error; one holding control characters is not sent.
class Client {
 public:
  // server: the server URL; every trailing "/" is removed.
  explicit Client(std::string server, ClientOptions options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& base() const { return base_; }

  // Trades a join token for a credential; sent without an Authorization header.
  Status enrol(const Context& ctx, const protocol::EnrolRequest& request,
               protocol::EnrolResponse& reply);
  // Sends an encoded push (protocol::encode). The answer holds the server's counts or the
  // error, and the wait a 429 or 503 answer asked for (retryAfterDelay), else 0.
  PushAnswer push(const Context& ctx, std::string_view credential, std::string_view encodedPush);
  // Sends an already encoded inventory record; the reply must be a JSON object (or null).
  Status inventory(const Context& ctx, std::string_view credential, std::string_view encodedRecord);

 private:
  using ReplyDecoder = std::function<Status(std::string_view body)>;

  // What one POST came to: the transport error, errRefused() for 401, the error reply's
  // text for any other status of 300 or above, or the decoder's error for a 2xx reply; and
  // the wait of a 429 or 503 answer, else 0.
  struct Posted {
    Status status;
    std::chrono::seconds retryAfter{0};
  };
  // POSTs body to base_ + path and hands a 2xx reply body to decodeReply.
  Posted post(const Context& ctx, std::string_view path, std::string_view credential,
              std::string_view body, const ReplyDecoder& decodeReply);
  // The exchange itself: the reply's status, at most kMaxReplyBytes of its body and its
  // Retry-After header, or the transport error.
  Result<HttpReply> exchange(const Context& ctx, std::string_view path, std::string_view credential,
                             std::string_view body);
  Error transportError(std::string_view path, std::string_view message,
                       ErrorCode code = ErrorCode::kGeneric) const;

  std::string base_;
  std::string shownBase_;  // base_ as errors show it: a password inside it masked
  Http http_;

  // What exchange builds for a request, kept for the next one: a service sends every push
  // with the same credential to the same URL, and need not build them every second.
  std::mutex requestMu_;              // guards the members below during an exchange
  std::string url_;                   // base_ + the path of the last request
  std::string headersCredential_;     // the credential headers_ were built for
  std::vector<std::string> headers_;  // the request's header lines
  bool headersBuilt_ = false;
};

}  // namespace qv::transport
