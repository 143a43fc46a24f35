#include "common/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace common {
namespace {

// Runs fn with fd 2 pointed at a pipe and returns what it wrote there.
template <class Fn> std::string captureFd2(Fn fn) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  int saved = dup(2);
  dup2(fds[1], 2);
  close(fds[1]);
  fn();
  dup2(saved, 2);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

// Every digit as '9', so time stamps compare by their layout.
std::string shape(std::string s) {
  for (char& c : s) {
    if (c >= '0' && c <= '9') c = '9';
  }
  return s;
}

TEST(Log, PrefixIsLocalDateAndTime) { EXPECT_EQ(shape(logPrefix()), "9999/99/99 99:99:99 "); }

TEST(Log, LineHasPrefixMessageAndOneNewline) {
  std::string out = captureFd2([] {
    logLine("corporate route reconciled: server=wg0");
    logLine("already ends\n");
    logLine("");
  });
  EXPECT_EQ(shape(out),
            "9999/99/99 99:99:99 corporate route reconciled: server=wg9\n"
            "9999/99/99 99:99:99 already ends\n"
            "9999/99/99 99:99:99 \n");
}

// The prefix under the time zone tz.
std::string prefixIn(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
  return logPrefix();
}

TEST(Log, UsesLocalTime) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  std::string utc, east;
  // Retry when a second boundary fell between the two calls.
  for (int i = 0; i < 5; ++i) {
    utc = prefixIn("UTC");
    east = prefixIn("XST-14");  // 14 hours east of UTC
    if (utc.substr(14) == east.substr(14)) break;
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(utc.substr(14), east.substr(14));        // same minute and second
  EXPECT_NE(utc.substr(0, 13), east.substr(0, 13));  // another hour or day
}

}  // namespace
}  // namespace common
