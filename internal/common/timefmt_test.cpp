/*
 * Checks the formatters and the parser against fixed UTC times, then against each other. The
 * expected times are built from calendar fields without the code under test, so a mistake that
 * formatter and parser share still shows. Tables pair each input with its exact result, and the
 * last test feeds formatted text back to the parser. The tests share no state and can run in any
 * order.
 */
#include "common/timefmt.h"

#include <gtest/gtest.h>

namespace common {
namespace {

using namespace std::chrono;

// The day count is negative before 1970 while the clock fields still add forward: 1969-12-31
// 23:59:59 is -86400 s + 86399 s = -1 s. The clock fields are not range checked; an hour of 24
// would roll into the next day.
SysTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns = 0) {
  return SysTime(sys_days(year(y) / month(mo) / day(d)).time_since_epoch() + hours(h) + minutes(mi) +
                 seconds(s) + nanoseconds(ns));
}

TEST(TimeFormat, RFC3339DropsTheFraction) {
  EXPECT_EQ(formatRFC3339(at(2026, 12, 15, 5, 27, 25)), "2026-12-15T05:27:25Z");
  EXPECT_EQ(formatRFC3339(at(2026, 12, 15, 5, 27, 25, 999999999)), "2026-12-15T05:27:25Z");
  EXPECT_EQ(formatRFC3339(at(1970, 1, 1, 0, 0, 0)), "1970-01-01T00:00:00Z");
  // Half a second before the epoch. Cutting towards zero would print 1970-01-01T00:00:00Z; only
  // rounding down gives second -1.
  EXPECT_EQ(formatRFC3339(at(1969, 12, 31, 23, 59, 59, 500000000)), "1969-12-31T23:59:59Z");
}

TEST(TimeFormat, RFC3339NanoTrimsTrailingZeros) {
  struct Case {
    long ns;
    const char* want;
  };
  // Only trailing zeros go. 10 ns is 000000010 in nine digits and becomes .00000001, as the
  // leading zeros carry the place value.
  const Case cases[] = {
      {0, "2024-05-01T12:00:00Z"},
      {123456789, "2024-05-01T12:00:00.123456789Z"},
      {100000000, "2024-05-01T12:00:00.1Z"},
      {120000000, "2024-05-01T12:00:00.12Z"},
      {123400000, "2024-05-01T12:00:00.1234Z"},
      {1, "2024-05-01T12:00:00.000000001Z"},
      {10, "2024-05-01T12:00:00.00000001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339Nano(at(2024, 5, 1, 12, 0, 0, c.ns)), c.want);
  // Before the epoch the fraction still counts forward from the second.
  EXPECT_EQ(formatRFC3339Nano(at(1969, 12, 31, 23, 59, 59, 250000000)), "1969-12-31T23:59:59.25Z");
}

TEST(TimeFormat, CompactStampOfBackupNames) {
  EXPECT_EQ(formatCompactUTC(at(2024, 12, 31, 23, 59, 59, 999000000)), "20241231T235959Z");
  EXPECT_EQ(formatCompactUTC(at(2025, 3, 14, 9, 30, 5, 700000000)), "20250314T093005Z");
  EXPECT_EQ(formatCompactUTC(at(2026, 1, 2, 3, 4, 5)), "20260102T030405Z");
}

TEST(TimeParse, AcceptsBothFormsAndOffsets) {
  struct Case {
    const char* in;
    SysTime want;
  };
  const Case cases[] = {
      {"2026-12-15T05:27:25Z", at(2026, 12, 15, 5, 27, 25)},
      {"2026-12-15T05:27:25.1234Z", at(2026, 12, 15, 5, 27, 25, 123400000)},
      {"2026-12-15T05:27:25.000000001Z", at(2026, 12, 15, 5, 27, 25, 1)},
      {"2026-12-15T05:27:25.1234567891Z", at(2026, 12, 15, 5, 27, 25, 123456789)},  // cut
      {"2026-12-15T07:27:25+02:00", at(2026, 12, 15, 5, 27, 25)},
      {"2026-12-15T00:00:00-05:30", at(2026, 12, 15, 5, 30, 0)},
      {"2026-12-15T05:27:25.5+00:00", at(2026, 12, 15, 5, 27, 25, 500000000)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"1969-12-31T23:59:59.25Z", at(1969, 12, 31, 23, 59, 59, 250000000)},
      {"2000-01-01T00:00:00Z", at(2000, 1, 1, 0, 0, 0)},
  };
  // A refused text gives an empty optional, which equals no time, so it fails here too. An offset
  // is subtracted: 07:27:25+02:00 is 05:27:25 UTC.
  for (const auto& c : cases) EXPECT_EQ(parseRFC3339(c.in), c.want) << c.in;
}

TEST(TimeParse, Refuses) {
  const char* cases[] = {
      "",
      "2026-12-15",
      "2026-12-15T05:27:25",  // no zone
      "2026-12-15t05:27:25Z",
      "2026-12-15T05:27:25z",
      "2026-12-15 05:27:25Z",
      "2026-12-15T05:27:25Z ",
      " 2026-12-15T05:27:25Z",
      "2026-1-15T05:27:25Z",
      "2026-12-15T5:27:25Z",
      "2026-13-15T05:27:25Z",
      "2026-00-15T05:27:25Z",
      "2026-04-31T05:27:25Z",
      "2023-02-29T05:27:25Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T23:60:00Z",
      "2026-12-15T23:59:60Z",  // no leap seconds
      "2026-12-15T05:27:25.Z",
      "2026-12-15T05:27:25,5Z",
      "2026-12-15T05:27:25+0200",
      "2026-12-15T05:27:25+24:00",
      "2026-12-15T05:27:25+02:60",
      "2026-12-15T05:27:25 +02:00",
      "+026-12-15T05:27:25Z",
      "9999-12-31T23:59:59Z",  // outside what 64-bit nanoseconds hold
      "1600-01-01T00:00:00Z",
  };
  // Tests whether there is a value, so a text wrongly read as the epoch would still count as
  // accepted.
  for (const char* c : cases) EXPECT_FALSE(parseRFC3339(c)) << c;
}

TEST(TimeParse, ReadsWhatFormatWrites) {
  const SysTime times[] = {at(2026, 12, 15, 5, 27, 25, 123456789), at(1999, 12, 31, 23, 59, 59),
                           at(2100, 2, 28, 1, 2, 3, 40), at(1960, 6, 1, 0, 0, 0, 5)};
  for (SysTime t : times) {
    EXPECT_EQ(parseRFC3339(formatRFC3339Nano(t)), t);
    // The 1960 time lies 5 ns after a full second but has a negative count; a cast towards zero
    // would give the following second, floor the one that was printed.
    EXPECT_EQ(parseRFC3339(formatRFC3339(t)), floor<seconds>(t));
  }
  auto now = systemNow();
  EXPECT_EQ(parseRFC3339(formatRFC3339Nano(now)), now);
}

}  // namespace
}  // namespace common
