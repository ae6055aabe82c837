// Sizes in the configuration: a signed 64-bit count of bytes, written as a whole number
// with an optional unit: 256MB, 256 mb, 1GB, 64 kb, 4096, 4096 B.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::config {

using Size = int64_t;

// Reads a size: surrounding white space is ignored, the text is upper-cased, and a final
// "GB", "MB", "KB" or "B" (tested in that order, white space before it allowed) multiplies
// by 2^30, 2^20, 2^10 or 1. What precedes the unit must be a decimal integer (optional
// sign, digits only) that is not negative. Nothing for any other text, and when the
// number or its product with the unit does not fit in 63 bits.
std::optional<Size> parseSize(std::string_view s);

}  // namespace qv::config
