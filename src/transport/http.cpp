#include "transport/http.h"

#include <dlfcn.h>

#include <algorithm>
#include <stop_token>

namespace qv::transport {

namespace {

// The longest single wait for socket activity; the wait also ends at once on a stop.
constexpr long kMaxPollMs = 1000;

// libcurl built with libssh2 (Debian's is) initialises it in curl_global_init, for the scp:
// and sftp: schemes, and libssh2 then has OpenSSL register every cipher and digest: some
// 1.4 MiB of libcrypto paged in for good, for schemes every handle here refuses
// (CURLOPT_PROTOCOLS_STR). Initialised first without its cryptography, libssh2 only counts
// libcurl's call. Looked up at run time, as libssh2 is there only as libcurl's dependency
// (or not at all); the value is LIBSSH2_INIT_NO_CRYPTO of its header.
void initSshWithoutCrypto() {
  using Init = int (*)(int);
  constexpr int kNoCrypto = 0x0001;
  if (void* found = ::dlsym(RTLD_DEFAULT, "libssh2_init"); found != nullptr) {
    (void)reinterpret_cast<Init>(found)(kNoCrypto);
  }
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    initSshWithoutCrypto();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// The reply body, cut at its limit.
struct Sink {
  std::string body;
  size_t limit = 0;
  bool truncated = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<Sink*>(userdata);
  const size_t n = size * count;
  const size_t room = sink->limit - sink->body.size();
  if (n > room) {
    sink->body.append(data, room);
    sink->truncated = true;
    return 0;  // ends the transfer: the rest stays unread
  }
  sink->body.append(data, n);
  return n;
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

bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

Http::Http(HttpOptions options) {
  initCurlOnce();
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (easy_ == nullptr) return;
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) {
    curl_easy_setopt(easy_, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
  }
  // An empty proxy name is libcurl's way to ignore the proxy variables.
  if (!options.proxyFromEnvironment) curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, "quorvane-agent");
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, writeBody);
}

Http::~Http() {
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
}

void Http::closeConnections() {
  std::lock_guard lock(mu_);
  if (multi_ == nullptr) return;
  // The multi handle owns the connection cache; a new one starts empty.
  curl_multi_cleanup(multi_);
  multi_ = curl_multi_init();
}

Result<HttpReply> Http::get(const Context& ctx, const std::string& url, size_t maxBody) {
  if (easy_ == nullptr || multi_ == nullptr) return Error("the HTTP client could not be set up");
  std::lock_guard lock(mu_);
  if (auto e = ctx.err()) return *e;
  curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
  return perform(ctx, url, maxBody);
}

Result<HttpReply> Http::post(const Context& ctx, const std::string& url,
                             const std::vector<std::string>& headers, std::string_view body,
                             size_t maxBody) {
  if (easy_ == nullptr || multi_ == nullptr) return Error("the HTTP client could not be set up");
  std::lock_guard lock(mu_);
  // Nothing is sent for a context that ended already (or while waiting for the lock).
  if (auto e = ctx.err()) return *e;
  Headers list;
  for (const std::string& line : headers) {
    // A line break inside a value would start a header line of its own.
    if (hasControl(line)) return Error("a request header holds control characters");
    if (!list.add(line)) return Error("out of memory");
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list.list);
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Never a null pointer: curl would then read the body from standard input.
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  Result<HttpReply> reply = perform(ctx, url, maxBody);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
  return reply;
}

Result<HttpReply> Http::perform(const Context& ctx, const std::string& url, size_t maxBody) {
  Sink sink;
  sink.limit = maxBody;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorText);

  // Detaches the request from the handles however this function ends.
  struct Detach {
    CURL* easy;
    CURLM* multi;
    ~Detach() {
      curl_multi_remove_handle(multi, easy);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    }
  };
  Detach detach{easy_, multi_};
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    return Error("the request could not be started");
  }
  // A stop wakes the wait below at once.
  std::stop_callback onStop(ctx.stopToken(), [this] { curl_multi_wakeup(multi_); });

  for (;;) {
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi_, &running);
    if (performed != CURLM_OK) return Error(curl_multi_strerror(performed));
    if (running == 0) break;
    if (auto e = ctx.err()) return *e;
    long waitMs = kMaxPollMs;
    if (auto deadline = ctx.deadline()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      waitMs = std::clamp<long>(static_cast<long>(left.count()), 0, kMaxPollMs);
    }
    const CURLMcode polled = curl_multi_poll(multi_, nullptr, 0, static_cast<int>(waitMs), nullptr);
    if (polled != CURLM_OK) return Error(curl_multi_strerror(polled));
  }

  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) result = msg->data.result;
  }
  // A reply cut at the limit is still a reply: its status and the bytes read are kept.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.truncated)) {
    return Error(errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(result));
  }
  HttpReply reply;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  reply.truncated = sink.truncated;
  curl_header* retryAfter = nullptr;
  if (curl_easy_header(easy_, "Retry-After", 0, CURLH_HEADER, -1, &retryAfter) == CURLHE_OK) {
    reply.retryAfter = retryAfter->value;
  }
  return reply;
}

}  // namespace qv::transport
