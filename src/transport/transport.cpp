#include "transport/transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/text.h"
#include "transport/internal.h"

namespace qv::transport {

namespace {

constexpr std::string_view kRefusedText = "the server refuses the credential — enrol again";
constexpr std::string_view kRedacted = "[redacted]";

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

// The inventory reply is read as a generic object: any object, or null, decodes.
Status decodeObject(std::string_view body) {
  const auto reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded()) return Error("inventory reply: not JSON");
  if (!reply.is_object() && !reply.is_null()) {
    return Error(fmt::format("inventory reply: a JSON {}, not an object", reply.type_name()));
  }
  return Status::ok();
}

}  // namespace

std::string errorReplyText(std::string_view body) {
  const auto reply = nlohmann::json::parse(body, nullptr, false);
  if (!reply.is_object()) return "";
  const auto it = reply.find("error");
  if (it == reply.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Error errRefused() { return Error(std::string(kRefusedText), ErrorCode::kRefused); }

bool isRefused(const Error& e) { return e.is(ErrorCode::kRefused); }

std::chrono::seconds retryAfterDelay(std::string_view value, std::time_t now) {
  const std::string_view text = text::trim(value);
  if (text.empty()) return std::chrono::seconds(0);
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // More digits than fit wait as long as the most that fits.
    if (ec == std::errc::result_out_of_range) seconds = std::numeric_limits<int64_t>::max();
    return std::chrono::seconds(seconds);
  }
  const std::time_t when = curl_getdate(std::string(text).c_str(), nullptr);
  if (when == -1 || when <= now) return std::chrono::seconds(0);
  return std::chrono::seconds(when - now);
}

Client::Client(std::string server, ClientOptions options)
    : base_(std::move(server)), http_(std::move(options)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  shownBase_ = maskPassword(base_);
}

Status Client::enrol(const Context& ctx, const protocol::EnrolRequest& request,
                     protocol::EnrolResponse& reply) {
  return post(ctx, kEnrolPath, "", protocol::encode(request),
              [&reply](std::string_view body) { return protocol::decode(body, reply); })
      .status;
}

PushAnswer Client::push(const Context& ctx, std::string_view credential,
                        std::string_view encodedPush) {
  protocol::PushResponse reply;
  Posted posted = post(ctx, kPushPath, credential, encodedPush,
                       [&reply](std::string_view body) { return protocol::decode(body, reply); });
  if (!posted.status) return {posted.status.error(), posted.retryAfter};
  return {std::move(reply)};
}

Status Client::inventory(const Context& ctx, std::string_view credential,
                         std::string_view encodedRecord) {
  return post(ctx, kInventoryPath, credential, encodedRecord, decodeObject).status;
}

Client::Posted Client::post(const Context& ctx, std::string_view path, std::string_view credential,
                            std::string_view body, const ReplyDecoder& decodeReply) {
  Posted posted;
  Result<HttpReply> sent = exchange(ctx, path, credential, body);
  Error failure("");
  if (!sent) {
    failure = sent.error();
  } else if (sent->status == 401) {
    posted.status = errRefused();
    return posted;
  } else if (sent->status >= 200 && sent->status < 300) {
    Status decoded = decodeReply(sent->body);
    if (decoded) return posted;
    failure = decoded.error().wrap(fmt::format("{}: ", path));
  } else {
    if (sent->status == 429 || sent->status == 503) {
      posted.retryAfter = retryAfterDelay(sent->retryAfter, std::time(nullptr));
    }
    const std::string serverText = errorReplyText(sent->body);
    failure =
        Error(serverText.empty() ? fmt::format("{}: HTTP {}", path, sent->status)
                                 : fmt::format("{}: {} (HTTP {})", path, serverText, sent->status));
  }
  // The server's own words may quote what it was sent: the credential stays out of errors.
  std::string text = failure.message();
  replaceAll(text, credential, kRedacted);
  posted.status = Error(std::move(text), failure.code());
  return posted;
}

Error Client::transportError(std::string_view path, std::string_view message,
                             ErrorCode code) const {
  return Error(fmt::format("Post {}: {}", text::quote(shownBase_ + std::string(path)), message),
               code);
}

Result<HttpReply> Client::exchange(const Context& ctx, std::string_view path,
                                   std::string_view credential, std::string_view body) {
  std::lock_guard lock(requestMu_);
  // A credential holding a control character is refused by http_ before anything is sent.
  if (!headersBuilt_ || headersCredential_ != credential) {
    headers_ = {"Content-Type: application/json", "Expect:"};
    if (!credential.empty()) {
      headers_.push_back(fmt::format("Authorization: Bearer {}", credential));
    }
    headersCredential_.assign(credential);
    headersBuilt_ = true;
  }
  url_.assign(base_).append(path);
  Result<HttpReply> sent = http_.post(ctx, url_, headers_, body, kMaxReplyBytes);
  // A reply cut at the limit is still read: its status decides, its body fails to decode.
  if (!sent) return transportError(path, sent.error().message(), sent.error().code());
  return sent;
}

}  // namespace qv::transport
