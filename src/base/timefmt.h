// Time stamps as text: RFC 3339 in UTC with a trimmed fraction (the sample's "ts"), local
// time with milliseconds (log lines) or whole seconds (the status command).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::timefmt {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// 2026-03-14T09:26:53.4185Z: UTC, up to nine fraction digits, trailing zeros dropped,
// no fraction when it is zero.
std::string utcNano(SysTime t);

// Reads RFC 3339 text ("Z" or a numeric offset, an optional fraction of up to nine
// digits). Nothing when the text is not of that form or names an impossible date.
std::optional<SysTime> parseRfc3339(std::string_view s);

// 2026-03-14T10:26:53.418+01:00 in the host's local time zone ("Z" when that is UTC).
std::string localMillis(SysTime t);

// 2026-03-14T10:26:53+01:00 in the host's local time zone, for Unix seconds.
std::string localSeconds(int64_t unixSeconds);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);

}  // namespace qv::timefmt
