// Printing an encoded JSON text for people: the same value, laid out as the writer lays out
// a record when it is given an indent.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::json {

// The JSON value of encoded written again with every member and element on a line of its
// own, `indent` blanks per level and ": " after each key, empty containers as "{}" and "[]".
// Members keep their order; strings, numbers and literals keep their exact bytes. Error
// when encoded is not exactly one JSON value (or nests deeper than the scanner allows).
Result<std::string> indented(std::string_view encoded, int indent = 2);

}  // namespace qv::json
