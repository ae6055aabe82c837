#include "transport/transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>

#include "base/text.h"

namespace qv::transport {

namespace {

constexpr std::string_view kRefusedText = "the server refuses the credential — enrol again";
constexpr std::string_view kRedacted = "[redacted]";
// The longest single wait for socket activity; the wait also ends at once on a stop.
constexpr long kMaxPollMs = 1000;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The reply body, cut at kMaxReplyBytes.
struct Sink {
  std::string body;
  bool truncated = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<Sink*>(userdata);
  const size_t n = size * count;
  const size_t room = kMaxReplyBytes - sink->body.size();
  if (n > room) {
    sink->body.append(data, room);
    sink->truncated = true;
    return 0;  // ends the transfer: the rest stays unread
  }
  sink->body.append(data, n);
  return n;
}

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

// The "error" text of an error reply, "" when the body is not an object with such a string.
std::string errorReplyText(std::string_view body) {
  const auto reply = nlohmann::json::parse(body, nullptr, false);
  if (!reply.is_object()) return "";
  const auto it = reply.find("error");
  if (it == reply.end() || !it->is_string()) return "";
  return it->get<std::string>();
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

struct Headers {
  curl_slist* list = nullptr;
  ~Headers() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

Error errRefused() { return Error(std::string(kRefusedText), ErrorCode::kRefused); }

bool isRefused(const Error& e) { return e.is(ErrorCode::kRefused); }

Client::Client(std::string server, ClientOptions options)
    : base_(std::move(server)), options_(std::move(options)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  shownBase_ = maskPassword(base_);
  initCurlOnce();
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (easy_ == nullptr) return;
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.caFile.empty()) {
    curl_easy_setopt(easy_, CURLOPT_CAINFO, options_.caFile.c_str());
    curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, "quorvane-agent");
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, writeBody);
}

Client::~Client() {
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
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
  const std::string url = base_ + std::string(path);
  if (easy_ == nullptr || multi_ == nullptr) {
    return transportError(path, "the HTTP client could not be set up");
  }
  std::lock_guard lock(mu_);
  // Nothing is sent for a context that ended already (or while waiting for the lock).
  if (auto e = ctx.err()) return transportError(path, e->message(), e->code());

  // A line break inside the credential would start a header line of its own.
  if (std::any_of(credential.begin(), credential.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return transportError(path, "the credential holds control characters");
  }
  Headers headers;
  bool built = headers.add("Content-Type: application/json") && headers.add("Expect:");
  if (!credential.empty()) {
    built = built && headers.add(fmt::format("Authorization: Bearer {}", credential));
  }
  if (!built) return transportError(path, "out of memory");

  Sink sink;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Never a null pointer: curl would then read the body from standard input.
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorText);

  // Detaches the request from the handles however this function ends.
  struct Detach {
    CURL* easy;
    CURLM* multi;
    ~Detach() {
      curl_multi_remove_handle(multi, easy);
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    }
  };
  Detach detach{easy_, multi_};
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    return transportError(path, "the request could not be started");
  }
  // A stop wakes the wait below at once.
  std::stop_callback onStop(ctx.stopToken(), [this] { curl_multi_wakeup(multi_); });

  for (;;) {
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi_, &running);
    if (performed != CURLM_OK) return transportError(path, curl_multi_strerror(performed));
    if (running == 0) break;
    if (auto e = ctx.err()) return transportError(path, e->message(), e->code());
    long waitMs = kMaxPollMs;
    if (auto deadline = ctx.deadline()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      waitMs = std::clamp<long>(static_cast<long>(left.count()), 0, kMaxPollMs);
    }
    const CURLMcode polled = curl_multi_poll(multi_, nullptr, 0, static_cast<int>(waitMs), nullptr);
    if (polled != CURLM_OK) return transportError(path, curl_multi_strerror(polled));
  }

  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) result = msg->data.result;
  }
  // A reply cut at the limit is still read: its status decides, its body fails to decode.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.truncated)) {
    const std::string_view message =
        errorText[0] != '\0' ? std::string_view(errorText) : curl_easy_strerror(result);
    return transportError(path, message);
  }
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  reply = std::move(sink.body);
  return Status::ok();
}

}  // namespace qv::transport
