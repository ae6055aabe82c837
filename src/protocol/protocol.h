// The records exchanged with the server: enrolment, push and their replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/sample.h"

namespace qv::protocol {

struct EnrolRequest {
  std::string Token;      // "token"
  std::string Name;       // "name"
  std::string Version;    // "version"
  json::RawObject Info;   // "info" (omitted when empty): the host description
};

struct EnrolResponse {
  std::string Credential;  // "credential"
  std::string Host;        // "host"
  std::string Error;       // "error" (omitted when empty)
};

struct Push {
  std::string Version;          // "version"
  int64_t Interval = 0;         // "interval": whole seconds
  std::vector<Sample> Samples;  // "samples": null when there are none
  json::RawObject Info;         // "info" (omitted when empty)
};

struct PushResponse {
  int64_t Stored = 0;   // "stored"
  int64_t Dropped = 0;  // "dropped"
  std::string Error;    // "error" (omitted when empty)
};

std::string encode(const EnrolRequest& r);
std::string encode(const EnrolResponse& r);
std::string encode(const Push& p);
std::string encode(const PushResponse& r);

// Reply decoding: a body that is not JSON, or whose members have the wrong types, is an
// error; JSON null leaves the record zero; unknown members are ignored.
Status decode(std::string_view body, EnrolResponse& out);
Status decode(std::string_view body, PushResponse& out);
Status decode(std::string_view body, EnrolRequest& out);
Status decode(std::string_view body, Push& out);

}  // namespace qv::protocol
