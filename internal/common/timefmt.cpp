/*
 * Converts between nanosecond UTC time points and text. The formatters break a time down through
 * civil and differ in layout and in whether they print the fraction. parseRFC3339 goes the other
 * way, checking the shape, the field ranges, the calendar, the zone and the total range in that
 * order, and gives an empty optional for text it rejects.
 */
#include "common/timefmt.h"

#include <cstdio>
#include <limits>

namespace common {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  long nanos;
};

Civil civil(SysTime t) {
  // floor rather than a cast keeps times before 1970 right: one nanosecond before the epoch
  // becomes 1969-12-31 23:59:59 with nanos 999999999, not a negative rest.
  auto day = std::chrono::floor<days>(t);
  std::chrono::year_month_day ymd{day};
  auto inDay = t - day;
  auto secs = std::chrono::floor<seconds>(inDay);
  std::chrono::hh_mm_ss hms{secs};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(hms.hours().count()),
          static_cast<unsigned>(hms.minutes().count()),
          static_cast<unsigned>(hms.seconds().count()),
          static_cast<long>((inDay - secs).count())};
}

std::string dateTime(const Civil& c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  return buf;
}

// Digits only, within [min, max].
std::optional<int> number(std::string_view s, int min, int max) {
  // The callers pass two or four characters, so n cannot overflow.
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < min || n > max) return std::nullopt;
  return n;
}

}  // namespace

std::string formatRFC3339(SysTime t) { return dateTime(civil(t)) + "Z"; }

std::string formatRFC3339Nano(SysTime t) {
  Civil c = civil(t);
  std::string out = dateTime(c);
  if (c.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", c.nanos);
    // nanos is not 0 here, so trimming stops at a digit before it reaches the dot: ".120000000"
    // becomes ".12".
    std::string_view f = frac;
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  return out + "Z";
}

std::string formatCompactUTC(SysTime t) {
  Civil c = civil(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02u%02u%02uZ", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  return buf;
}

std::optional<SysTime> parseRFC3339(std::string_view s) {
  // The shortest form, such as "2024-01-02T03:04:05Z", has 20 characters; the test also keeps the
  // fixed positions below within the text.
  if (s.size() < 20) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto year = number(s.substr(0, 4), 0, 9999);
  auto month = number(s.substr(5, 2), 1, 12);
  auto dayNum = number(s.substr(8, 2), 1, 31);
  auto hour = number(s.substr(11, 2), 0, 23);
  auto minute = number(s.substr(14, 2), 0, 59);
  auto second = number(s.substr(17, 2), 0, 59);
  if (!year || !month || !dayNum || !hour || !minute || !second) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                  std::chrono::day(static_cast<unsigned>(*dayNum))};
  if (!ymd.ok()) return std::nullopt;  // 31 April, 29 February of a common year
  s.remove_prefix(19);

  long nanos = 0;
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    size_t n = 1;
    // The first digit counts 100,000,000 ns, so ".5" gives 500000000. After nine digits scale is 0
    // and further digits are read but add nothing.
    long scale = 100000000;
    for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
      nanos += (s[n] - '0') * scale;
      scale /= 10;
    }
    s.remove_prefix(n);
  }

  long offset = 0;  // seconds east of UTC
  if (s != "Z") {
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return std::nullopt;
    auto oh = number(s.substr(1, 2), 0, 23);
    auto om = number(s.substr(4, 2), 0, 59);
    if (!oh || !om) return std::nullopt;
    // "+02:30" gives 9000, which is subtracted below: 12:00 there is 09:30 UTC.
    offset = (*oh * 60L + *om) * 60L * (s[0] == '-' ? -1 : 1);
  }

  // Whole seconds first, checked against what 64-bit nanoseconds can hold.
  long long secs = std::chrono::sys_days(ymd).time_since_epoch() / seconds(1) + *hour * 3600LL +
                   *minute * 60LL + *second - offset;
  constexpr long long kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000LL;
  // The limit is 9223372036 s, in the year 2262. Leaving out the edge second itself keeps the
  // product plus nanos within 64 bits.
  if (secs >= kMaxSecs || secs <= -kMaxSecs) return std::nullopt;
  return SysTime(nanoseconds(secs * 1000000000LL + nanos));
}

SysTime systemNow() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace common
