// Durations in the configuration and wherever the agent prints one: a signed 64-bit count
// of nanoseconds with the compact unit notation 90s, 1m30s, 1.5h, 250ms.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

using Duration = std::chrono::nanoseconds;

// Reads a possibly signed sequence of decimal numbers, each with an optional fraction and
// a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), written without spaces: "1h30m",
// "-1.5h", ".5s". A lone "0" (also "+0", "-0") needs no unit. Nothing when the text is
// empty, lacks a unit, names an unknown unit or lies outside the signed 64-bit range. The
// text is taken as it is; callers trim it first.
std::optional<Duration> parseDuration(std::string_view s);

// 0s; 1s and above as hours, minutes and seconds with a fraction of up to nine digits,
// leading zero units left out (1.5s, 1m30s, 2h0m0s); below one second in the largest of
// ms, µs and ns that keeps an integer part (250ms, 1.5µs, 7ns); negative values with "-".
std::string formatDuration(Duration d);

}  // namespace qv
