// Http: the one libcurl core behind every HTTP exchange of the agent (the server client and
// the name server's statistics channel). One easy and one multi handle, reused so that the
// connection stays open between requests; an overall time limit per request; cancellation
// through the caller's Context; redirects never followed; certificates verified.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::transport {

struct HttpOptions {
  // Overall limit of one request: connecting, TLS, sending, the reply head and body together.
  std::chrono::milliseconds timeout{30000};
  // Trust only the certificates in this PEM file instead of the system store (tests).
  std::string caFile;
  // Go through a proxy that the environment names (http_proxy, https_proxy, all_proxy, with
  // no_proxy's exceptions), as libcurl does; false: always connect directly.
  bool proxyFromEnvironment = true;
};

struct HttpReply {
  long status = 0;
  std::string body;        // at most the limit the request was given
  bool truncated = false;  // the body was longer: the rest was left unread
  std::string retryAfter;  // the reply's Retry-After header, "" when it had none
};

class Http {
 public:
  explicit Http(HttpOptions options = {});
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // A GET of url with no header of its own; the reply's status and at most maxBody bytes
  // of its body. An error when the request could not be made, sent or read within the time
  // limit: curl's words, or the Context's error (kCanceled, kDeadline) when it ended first.
  Result<HttpReply> get(const Context& ctx, const std::string& url, size_t maxBody);

  // A POST of body to url with the given header lines; errors as for get. A header line
  // holding a control character is refused before anything is sent.
  Result<HttpReply> post(const Context& ctx, const std::string& url,
                         const std::vector<std::string>& headers, std::string_view body,
                         size_t maxBody);

  // Closes the connections kept open, so the next request starts on a fresh one: for a
  // peer whose last answer was not what was asked for (and may have left bytes unread).
  void closeConnections();

 private:
  // Runs the request set up on easy_ to its end. Calls run one at a time.
  Result<HttpReply> perform(const Context& ctx, const std::string& url, size_t maxBody);

  std::mutex mu_;  // one request at a time on the handles below
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;  // owns the connection cache, so connections outlive a request
};

}  // namespace qv::transport
