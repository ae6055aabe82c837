// Helpers shared by the configuration's scalar readers.
#pragma once

#include <string_view>

namespace qv::config {

// s without leading and trailing white space: ASCII blanks and controls \t \n \v \f \r,
// and the Unicode space characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);

}  // namespace qv::config
