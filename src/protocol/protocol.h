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
  std::string Token;     // "token"
  std::string Name;      // "name"
  std::string Version;   // "version"
  json::RawObject Info;  // "info" (omitted when empty): the host description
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

// A push as it goes out: each sample is its queued encoding (the queue holds a sample's
// wire form), joined into "samples" exactly as it is.
struct EncodedPush {
  std::string_view Version;               // "version"
  int64_t Interval = 0;                   // "interval": whole seconds
  std::vector<std::string_view> Samples;  // "samples": null when there are none
  const json::RawObject* Info = nullptr;  // "info" (omitted when null or empty)
};

struct PushResponse {
  int64_t Stored = 0;   // "stored"
  int64_t Dropped = 0;  // "dropped"
  std::string Error;    // "error" (omitted when empty)
};

// Encodings as sent on the wire. Push writes "samples" as null when there are none; "info"
// and "error" are left out when empty. The push body is reserved once at its longest size.
std::string encode(const EnrolRequest& r);
std::string encode(const EnrolResponse& r);
std::string encode(const Push& p);
// The same body as encode(Push) of the decoded samples, each payload copied as it is.
std::string encode(const EncodedPush& p);
std::string encode(const PushResponse& r);

// Reply decoding: an empty body, a body that is not one JSON value, a value that is not an
// object, or a member of the wrong type is an error and leaves out untouched; JSON null
// sets the record to zero; unknown members are ignored, a null member leaves it zero.
Status decode(std::string_view body, EnrolResponse& out);
Status decode(std::string_view body, PushResponse& out);
// The same rules for the requests, as the development receiver reads them: every value of
// "info" is kept as its encoded bytes, every sample is read with decodeSample and one that
// does not decode fails the whole request.
Status decode(std::string_view body, EnrolRequest& out);
Status decode(std::string_view body, Push& out);

}  // namespace qv::protocol
