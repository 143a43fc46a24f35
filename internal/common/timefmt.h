// Wall-clock times and their RFC 3339 texts in UTC.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace common {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "2026-12-15T05:27:25Z" (seconds only).
std::string formatRFC3339(SysTime t);
// "2026-12-15T05:27:25.1234Z": nanoseconds with trailing zeros trimmed, no
// fraction when it is zero.
std::string formatRFC3339Nano(SysTime t);
// Accepts both forms, "Z" or a numeric offset; nothing on bad text.
std::optional<SysTime> parseRFC3339(std::string_view text);
// "zund-vpn-backup-20261215T052725Z"-style compact stamp: YYYYMMDDTHHMMSSZ.
std::string formatCompactUTC(SysTime t);

// A settable clock for code that needs "now" injected in tests.
using NowFn = SysTime (*)();
SysTime systemNow();

}  // namespace common
