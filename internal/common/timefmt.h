// Wall-clock times and their RFC 3339 texts in UTC.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Nanoseconds since the epoch in 64 bits: years 1678 to 2261.
using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "2026-12-15T05:27:25Z": the fraction of a second is dropped, not rounded.
std::string formatRFC3339(SysTime t);
// "2026-12-15T05:27:25.1234Z": nanoseconds with trailing zeros trimmed, no
// fraction when it is zero.
std::string formatRFC3339Nano(SysTime t);
// "YYYY-MM-DDTHH:MM:SS", an optional fraction of any number of digits (cut
// to nanoseconds), then "Z" or "+HH:MM"/"-HH:MM". Upper-case T and Z only;
// nothing on bad text or a time SysTime cannot hold.
std::optional<SysTime> parseRFC3339(std::string_view text);
// The compact UTC stamp of backup file names, YYYYMMDDTHHMMSSZ
// ("20261215T052725Z"); the fraction is dropped.
std::string formatCompactUTC(SysTime t);

// A settable clock for code that needs "now" injected in tests.
using NowFn = SysTime (*)();
SysTime systemNow();

}  // namespace common
