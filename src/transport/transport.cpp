#include "transport/transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/text.h"
#include "transport/internal.h"

namespace qv::transport {

namespace {

constexpr std::string_view kRefusedText = "the server refuses the credential — enrol again";
constexpr std::string_view kRedacted = "[redacted]";

// The URL with the password of its user information replaced by "xxxxx".
std::string maskPassword(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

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

Client::Client(std::string server, ClientOptions options)
    : base_(std::move(server)), http_(std::move(options)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  shownBase_ = maskPassword(base_);
}

Status Client::enrol(const Context& ctx, const protocol::EnrolRequest& request,
                     protocol::EnrolResponse& reply) {
  return post(ctx, kEnrolPath, "", protocol::encode(request),
              [&reply](std::string_view body) { return protocol::decode(body, reply); });
}

Status Client::push(const Context& ctx, std::string_view credential, const protocol::Push& request,
                    protocol::PushResponse& reply) {
  return post(ctx, kPushPath, credential, protocol::encode(request),
              [&reply](std::string_view body) { return protocol::decode(body, reply); });
}

Status Client::inventory(const Context& ctx, std::string_view credential,
                         std::string_view encodedRecord) {
  return post(ctx, kInventoryPath, credential, encodedRecord, decodeObject);
}

Status Client::post(const Context& ctx, std::string_view path, std::string_view credential,
                    std::string_view body, const ReplyDecoder& decodeReply) {
  long status = 0;
  std::string reply;
  Error failure("");
  if (Status sent = exchange(ctx, path, credential, body, status, reply); !sent) {
    failure = sent.error();
  } else if (status == 401) {
    return errRefused();
  } else if (status >= 200 && status < 300) {
    Status decoded = decodeReply(reply);
    if (decoded) return decoded;
    failure = decoded.error().wrap(fmt::format("{}: ", path));
  } else {
    const std::string serverText = errorReplyText(reply);
    failure = Error(serverText.empty() ? fmt::format("{}: HTTP {}", path, status)
                                       : fmt::format("{}: {} (HTTP {})", path, serverText, status));
  }
  // The server's own words may quote what it was sent: the credential stays out of errors.
  std::string text = failure.message();
  replaceAll(text, credential, kRedacted);
  return Error(std::move(text), failure.code());
}

Error Client::transportError(std::string_view path, std::string_view message,
                             ErrorCode code) const {
  return Error(fmt::format("Post {}: {}", text::quote(shownBase_ + std::string(path)), message),
               code);
}

Status Client::exchange(const Context& ctx, std::string_view path, std::string_view credential,
                        std::string_view body, long& status, std::string& reply) {
  // A credential holding a control character is refused by http_ before anything is sent.
  std::vector<std::string> headers = {"Content-Type: application/json", "Expect:"};
  if (!credential.empty()) headers.push_back(fmt::format("Authorization: Bearer {}", credential));
  Result<HttpReply> sent =
      http_.post(ctx, base_ + std::string(path), headers, body, kMaxReplyBytes);
  if (!sent) return transportError(path, sent.error().message(), sent.error().code());
  // A reply cut at the limit is still read: its status decides, its body fails to decode.
  status = sent->status;
  reply = std::move(sent->body);
  return Status::ok();
}

}  // namespace qv::transport
