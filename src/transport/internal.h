// Names shared inside the transport module and reached by its tests and fuzzers.
#pragma once

#include <string>
#include <string_view>

namespace qv::transport {

// The "error" text of an error reply, "" when the body is not an object with such a string.
std::string errorReplyText(std::string_view body);

}  // namespace qv::transport
