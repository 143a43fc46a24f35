/*
 * Drives sign-in, session, throttle and audit code of the Store through a fixture with a clock set
 * by hand, a counted key derivation and state and audit directories on disk. A test calls open(),
 * moves `now` where real code would wait, and judges by the error code that errorOf returns, the
 * number of derivations and the audit lines. Tests that need a special state file or options set
 * them up before the Store opens; those that need a failing disk spoil the directories afterwards.
 * Throttle counts belong to a host, so tests use separate addresses to keep them apart.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "web/store_fixture_test.h"

namespace web {
namespace {

using ::testing::ElementsAre;
using testing::errorOf;
using ::testing::HasSubstr;
using testing::kAdminPassword;
using namespace std::chrono_literals;

class Sessions : public testing::StoreFixture {};

TEST_F(Sessions, TenWrongLoginsThenRefusedUntilTheWindowFromTheFirstEnds) {
  open();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(errorOf([&] { store->Login("admin", "Wrong-pass1", "192.0.2.9"); }), kInvalidLogin);
    now += 5s;  // later attempts do not move the window
  }
  EXPECT_EQ(*derive.count, 10);
  // The clock stood at 50 s, with the last failure at 45 s. A window that moved with each failure
  // would still refuse the login at 60 s below.
  now = testing::kStart + 59s;
  EXPECT_EQ(errorOf([&] { store->Login("admin", kAdminPassword, "192.0.2.9"); }), kRateLimit);
  EXPECT_EQ(*derive.count, 10) << "a refused login tests no password";
  // Another host is not concerned.
  EXPECT_NO_THROW(store->Login("admin", kAdminPassword, "192.0.2.10"));

  now = testing::kStart + 60s;  // the window has passed
  EXPECT_NO_THROW(store->Login("admin", kAdminPassword, "192.0.2.9"));
  // Success cleared the entry: ten more failures are evaluated.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(errorOf([&] { store->Login("admin", "Wrong-pass1", "192.0.2.9"); }), kInvalidLogin);
  }
  EXPECT_EQ(errorOf([&] { store->Login("admin", kAdminPassword, "192.0.2.9"); }), kRateLimit);
}

std::string tableHost(int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

TEST_F(Sessions, AFullThrottleTableMakesRoomAndNeverRefusesANewHost) {
  open();
  // One host refused, one with two failures, then a full table of single
  // failures, each a second later than the one before.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(errorOf([&] { store->Login("admin", "Wrong-pass1", "192.0.2.66"); }), kInvalidLogin);
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(errorOf([&] { store->Login("admin", "Wrong-pass1", "192.0.2.2"); }), kInvalidLogin);
  }
  // With the two hosts above this makes 1024 entries. None of these names has an account, yet
  // their failures count like wrong passwords.
  for (int i = 0; i < 1022; ++i) {
    ASSERT_EQ(errorOf([&] { store->Login("nobody", "x", tableHost(i)); }), kInvalidLogin);
    // The clock moves after the first two hosts alone: host 0 is counted at 0 s, host 1 at 1 s and
    // the rest at 2 s. The windows thus end at 60, 61 and 62 s, and none ends while the table is
    // under pressure.
    if (i < 2) now += 1s;
  }
  // A new host, again and again, is evaluated; so is one in the table.
  for (int i = 0; i < 1500; ++i) {
    ASSERT_EQ(errorOf([&] {
                store->Login("nobody", "x",
                             "172.16." + std::to_string(i / 256) + "." + std::to_string(i % 256));
              }),
              kInvalidLogin)
        << i;
  }
  EXPECT_NO_THROW(store->Login("admin", kAdminPassword, "198.51.100.1"));
  EXPECT_NO_THROW(store->Login("admin", kAdminPassword, tableHost(1021)));
  // The refused host stays refused; the one with more failures than the
  // others kept its count.
  EXPECT_EQ(errorOf([&] { store->Login("admin", kAdminPassword, "192.0.2.66"); }), kRateLimit);
  // Two failures from the start and these eight make ten. Had the entry been dropped for a new
  // host, the count would stand at eight and the right password below would be accepted.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(errorOf([&] { store->Login("admin", "Wrong-pass1", "192.0.2.2"); }), kInvalidLogin);
  }
  EXPECT_EQ(errorOf([&] { store->Login("admin", kAdminPassword, "192.0.2.2"); }), kRateLimit);
  // The clock goes from 2 s to 62 s, past the end of this host's window at 60 s.
  now += 60s;
  EXPECT_NO_THROW(store->Login("admin", kAdminPassword, "192.0.2.66"));
}

TEST_F(Sessions, AnIPv6HostCountsByItsSlash64) {
  open();
  // Ten different addresses with one failure each fill a single count, as they share their first
  // 64 bits.
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(errorOf([&] { store->Login("admin", "Wrong-pass1", "2001:db8:1:2::" + std::to_string(i)); }),
              kInvalidLogin);
  }
  EXPECT_EQ(errorOf([&] { store->Login("admin", kAdminPassword, "2001:db8:1:2:aaaa::ffff"); }), kRateLimit);
  // The fourth group differs, so this is another /64 with a count of its own.
  EXPECT_NO_THROW(store->Login("admin", kAdminPassword, "2001:db8:1:3::1"));
  EXPECT_EQ(throttleKey("2001:db8:1:2:aaaa::ffff"), "2001:db8:1:2::/64");
  EXPECT_EQ(throttleKey("192.0.2.7"), "192.0.2.7");
}

TEST_F(Sessions, APasswordNoAccountCanHaveIsNoGuess) {
  open();
  // One byte over the limit is enough: the login is refused before it is counted and before a
  // derivation.
  const std::string oversize(kMaxPasswordBytes + 1, 'A');
  const int before = *derive.count;
  // Thirty tries are three times what would get the host refused if they counted.
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(errorOf([&] { store->Login("admin", oversize, "192.0.2.30"); }), kInvalidLogin);
  }
  EXPECT_EQ(*derive.count, before);
  EXPECT_NO_THROW(store->Login("admin", kAdminPassword, "192.0.2.30")) << "not counted";
  const std::string token = adminToken();
  // A password change keeps the same rule and uses the same table, so the login from this host
  // below shows that nothing was counted.
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(errorOf([&] { store->ChangePassword(token, oversize, "New-secret1", "192.0.2.31"); }),
              kInvalidLogin);
  }
  EXPECT_NO_THROW(store->Login("admin", kAdminPassword, "192.0.2.31"));
}

TEST_F(Sessions, EveryRefusedNameCostsOneDerivation) {
  open();
  AccountChange create{"create", 0, "bob", "Bob-pass1", {{"servers.read"}, {"all", {}}}, true};
  store->ChangeAccount(adminToken(), create);
  // Read after the set-up, because adminToken() signs in and so derives as well.
  const int before = *derive.count;
  // The admin's own password on purpose: an unknown name is tested against the admin credential,
  // which matches here, and must still be refused for want of an account.
  EXPECT_EQ(errorOf([&] { store->Login("nobody", kAdminPassword, "192.0.2.5"); }), kInvalidLogin);
  // The password is right; the account is refused as disabled after the derivation, so that timing
  // does not tell the two cases apart.
  EXPECT_EQ(errorOf([&] { store->Login("bob", "Bob-pass1", "192.0.2.5"); }), kInvalidLogin) << "disabled";
  EXPECT_EQ(errorOf([&] { store->Login("admin", "nope", "192.0.2.5"); }), kInvalidLogin);
  EXPECT_EQ(*derive.count - before, 3);
}

TEST_F(Sessions, MappedIPv4PeerIsKeyedAndLoggedAsIPv4) {
  open();
  for (const char* host : {"::ffff:192.0.2.7", "192.0.2.7"}) {
    // Five failures in each spelling add up to ten under one key, since the mapped form is turned
    // into plain IPv4 before it is counted.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(errorOf([&] { store->Login("admin", "wrong", host); }), kInvalidLogin);
    }
  }
  EXPECT_EQ(errorOf([&] { store->Login("admin", kAdminPassword, "192.0.2.7"); }), kRateLimit);
  now += 60s;
  const std::string token = store->Login("admin", kAdminPassword, "::ffff:192.0.2.7");
  EXPECT_THAT(auditLines().back(), HasSubstr(R"("remote":"192.0.2.7")"));
  EXPECT_EQ(remoteHost("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(remoteHost("::ffff:10.0.0.1"), "10.0.0.1");
}

TEST_F(Sessions, LifetimeAndActivity) {
  open();
  const std::string token = adminToken();
  EXPECT_EQ(store->sessionTiming(token, false, 0s), 1h);
  now += 30min;
  EXPECT_EQ(store->sessionTiming(token, false, 0s), 30min);
  EXPECT_EQ(store->sessionTiming(token, true, 0s), 1h) << "activity moves the end to now + 1 h";
  // The candidate end, 1 h less 60 s, lies before the present one and is ignored.
  EXPECT_EQ(store->sessionTiming(token, true, 60s), 1h) << "never shortened";
  now += 10min;
  // After 10 min, 50 min were left; the candidate of 59 min is later now and is taken.
  EXPECT_EQ(store->sessionTiming(token, true, 60s), 59min) << "idle time is taken off";
  // Values just outside the range at either end; 0 s and 60 s were accepted above.
  for (auto idle : {std::chrono::nanoseconds(60s + 1ms), std::chrono::nanoseconds(-1ns)}) {
    EXPECT_EQ(errorOf([&] { store->sessionTiming(token, true, idle); }), kInvalidActivity);
  }
  const SessionInfo info = store->SessionAccess(token);
  EXPECT_EQ(info.username, "admin");
  EXPECT_FALSE(info.must_change);
  EXPECT_EQ(info.access, fullAccess());
  EXPECT_EQ(info.left, 59min) << "the time left, as the timing tells it";

  now += 59min;  // exactly at the end: expired
  EXPECT_EQ(errorOf([&] { store->SessionAccess(token); }), kUnauthorized);
  EXPECT_EQ(errorOf([&] { store->sessionTiming(token, true, 0s); }), kUnauthorized);
  EXPECT_EQ(errorOf([&] { store->SessionAccess("not-a-token"); }), kUnauthorized);
}

TEST_F(Sessions, MustChangeSessionHoldsNoRights) {
  // Written before open(), so that the Store starts with an admin who must change the password.
  statefile::Write(state / "admin.json", testing::fakeCredential("admin", kAdminPassword, true));
  open();
  const SessionInfo info = store->SessionAccess(adminToken());
  EXPECT_TRUE(info.must_change);
  EXPECT_TRUE(info.access.capabilities.empty());
  EXPECT_EQ(info.access.scope.mode, "selected");
  EXPECT_FALSE(info.access.scope.server_ids.has_value());
  // The session itself is valid, so the refusal names the password change and not a missing
  // sign-in.
  EXPECT_EQ(errorOf([&] { store->Accounts(adminToken()); }), kPasswordChangeRequired);
}

TEST_F(Sessions, AuditLinesAreExact) {
  open();
  // This time needs all nine digits of the fraction; the one below, 2.5 s, is written with one
  // digit, without trailing zeros.
  now = testing::kStart + 123456789ns;
  const std::string token = adminToken();
  now = testing::kStart + 2s + 500ms;
  store->Logout(token);
  store->Logout(token);  // no session: nothing written
  // The log names a session by the digest of its token, so a reader of the log cannot use it to
  // sign in.
  const std::string key = digest(token);
  EXPECT_THAT(auditLines(),
              ElementsAre(R"({"time":"2026-12-15T10:00:00.123456789Z","event":"session_start","session":")" +
                              key + R"(","user":"admin","remote":"192.0.2.1"})",
                          R"({"time":"2026-12-15T10:00:02.5Z","event":"session_end","session":")" + key +
                              R"(","user":"admin","remote":"192.0.2.1","reason":"logout"})"));
  struct stat st {};
  ASSERT_EQ(::stat((audit / "2026-12-15.jsonl").c_str(), &st), 0);
  // File and directory are open to their owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(audit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A guessing run leaves its trace: each refused sign-in with the name as
// given and its code, a throttled host once a window; never a password.
TEST_F(Sessions, RefusedAndThrottledSignInsAreAudited) {
  open();
  EXPECT_EQ(errorOf([&] { store->Login("admin", "Wrong-pass1", "192.0.2.9"); }), kInvalidLogin);
  // The quotes must come out escaped in the JSON line, and the mapped address counts for the same
  // host as the line above.
  EXPECT_EQ(errorOf([&] { store->Login("Nobody \"x\"", "Wrong-pass2", "::ffff:192.0.2.9"); }), kInvalidLogin);
  EXPECT_EQ(errorOf([&] { store->Login("admin", std::string(kMaxPasswordBytes + 1, 'p'), "192.0.2.9"); }),
            kInvalidLogin);
  // The password past any account's length was no guess: eight more make ten.
  for (int i = 0; i < 8; ++i) errorOf([&] { store->Login("admin", "Wrong-pass3", "192.0.2.9"); });
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(errorOf([&] { store->Login("admin", kAdminPassword, "192.0.2.9"); }), kRateLimit);
  }
  std::vector<std::string> lines = auditLines();
  // Two wrong passwords, the oversized one and eight more give 11 lines; the five throttled tries
  // add a single one.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], R"({"time":"2026-12-15T10:00:00Z","event":"login_refused","user":"admin",)"
                      R"("remote":"192.0.2.9","reason":"INVALID_LOGIN"})");
  EXPECT_THAT(lines[1], HasSubstr(R"("user":"Nobody \"x\"","remote":"192.0.2.9","reason":"INVALID_LOGIN")"));
  EXPECT_THAT(
      lines[11],
      HasSubstr(R"("event":"login_refused","user":"admin","remote":"192.0.2.9","reason":"RATE_LIMIT")"));
  for (const std::string& line : lines) {
    // "pass" is part of the wrong passwords tried here, "ppp" of the oversized one.
    EXPECT_THAT(line, ::testing::Not(HasSubstr("pass"))) << "no password in the audit log";
    EXPECT_THAT(line, ::testing::Not(HasSubstr("ppp")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("\"session\""))) << "a refusal has no session";
  }
  // The next window's throttling is written again, once.
  now += 60s;
  // Ten failures fill a new window. The old entry went with its flag, so the three tries below
  // write one more RATE_LIMIT line, two in total.
  for (int i = 0; i < 10; ++i) errorOf([&] { store->Login("admin", "Wrong-pass3", "192.0.2.9"); });
  for (int i = 0; i < 3; ++i) errorOf([&] { store->Login("admin", kAdminPassword, "192.0.2.9"); });
  lines = auditLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("RATE_LIMIT") != std::string::npos; }),
            2);
  // A sign-in that succeeds writes its session start only.
  now += 60s;
  adminToken();
  EXPECT_THAT(auditLines().back(), HasSubstr(R"("event":"session_start")"));
}

// An audit directory that takes no lines changes no refusal.
TEST_F(Sessions, ARefusalStaysARefusalWhenItsLineCannotBeWritten) {
  open();
  std::filesystem::remove_all(audit);
  // With a plain file in place of the directory, no day file can be opened beneath it, whatever
  // rights the test runs with.
  testsupport::writeFile(audit, "not a directory");
  EXPECT_EQ(errorOf([&] { store->Login("admin", "Wrong-pass1", "192.0.2.9"); }), kInvalidLogin);
  // A session start, unlike a refusal, depends on its line: the right password is turned away.
  EXPECT_EQ(errorOf([&] { store->Login("admin", kAdminPassword, "192.0.2.9"); }), kAuditUnavailable);
}

// NTP steps the wall clock back two hours, then forward: a session still
// ends an hour after its sign-in, and a throttled host waits its minute.
TEST_F(Sessions, SessionsAndThrottleWindowsFollowTheMonotonicClock) {
  open();
  const std::string token = adminToken();
  // Moves the wall clock alone, while adding to `now` lets time pass for sessions and throttling
  // too.
  stepWallClock(-2h);
  EXPECT_EQ(store->sessionTiming(token, false, 0s), 1h);
  // Signed in while the wall clock is two hours behind, to show that its end does not depend on
  // that either.
  const std::string later = adminToken();
  now += 30min;
  EXPECT_EQ(store->sessionTiming(token, false, 0s), 30min);
  stepWallClock(3h);
  EXPECT_EQ(store->sessionTiming(token, false, 0s), 30min);
  // The sweep must compare the same clock: by wall time, the jump of three hours would have ended
  // this session.
  store->EndSessions(false);
  EXPECT_NO_THROW(store->SessionAccess(token)) << "a step forward ends no session";
  now += 30min;
  EXPECT_EQ(errorOf([&] { store->SessionAccess(token); }), kUnauthorized);
  EXPECT_EQ(errorOf([&] { store->SessionAccess(later); }), kUnauthorized);

  for (int i = 0; i < 10; ++i) errorOf([&] { store->Login("admin", "Wrong-pass1", "192.0.2.9"); });
  ASSERT_EQ(errorOf([&] { store->Login("admin", kAdminPassword, "192.0.2.9"); }), kRateLimit);
  // A window kept in wall time would now last two hours longer than its minute.
  stepWallClock(-2h);
  now += 60s;
  EXPECT_NO_THROW(store->Login("admin", kAdminPassword, "192.0.2.9")) << "the window passed";
}

TEST_F(Sessions, EventsAroundMidnightGoToTheirOwnDays) {
  open();
  // The last nanosecond of 31 December, in UTC.
  now = common::SysTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 31)) + 24h - 1ns;
  const std::string token = adminToken();
  // One nanosecond on it is midnight: the end goes into the new day's file although the session
  // began in the old one.
  now += 1ns;
  store->Logout(token);
  EXPECT_THAT(testsupport::readFile(audit / "2026-12-31.jsonl"),
              HasSubstr(R"("time":"2026-12-31T23:59:59.999999999Z","event":"session_start")"));
  EXPECT_THAT(testsupport::readFile(audit / "2027-01-01.jsonl"),
              HasSubstr(R"("time":"2027-01-01T00:00:00Z","event":"session_end")"));
}

TEST_F(Sessions, AnAuditLineThatCannotBeWrittenStopsTheEvent) {
  open();
  const std::string token = adminToken();
  // The day's file cannot be opened for writing.
  std::filesystem::remove(audit / "2026-12-15.jsonl");
  // A directory under the file's name makes the open fail, while the audit directory itself stays
  // usable.
  std::filesystem::create_directory(audit / "2026-12-15.jsonl");

  // Nine failures, so that the next attempt is the tenth. It is counted before its password is
  // tested, and the failed audit line keeps it from being cleared; the try after it is therefore
  // refused.
  for (int i = 0; i < 9; ++i) errorOf([&] { store->Login("admin", "wrong", "192.0.2.3"); });
  EXPECT_EQ(errorOf([&] { store->Login("admin", kAdminPassword, "192.0.2.3"); }), kAuditUnavailable);
  EXPECT_EQ(errorOf([&] { store->Login("admin", kAdminPassword, "192.0.2.3"); }), kRateLimit)
      << "the failed login stayed counted";
  EXPECT_EQ(errorOf([&] { store->Logout(token); }), kAuditUnavailable);
  EXPECT_NO_THROW(store->SessionAccess(token)) << "the session stays";
  const std::string sweep = errorOf([&] { store->EndSessions(true); });
  // The sweep passes the cause on behind a prefix, where login and logout give a bare code.
  EXPECT_THAT(sweep, ::testing::StartsWith("audit: open "));
  EXPECT_NO_THROW(store->SessionAccess(token));

  std::filesystem::remove(audit / "2026-12-15.jsonl");
  // The same sweep succeeds once the file can be written, as the failed one had left the session
  // in place.
  store->EndSessions(true);
  EXPECT_EQ(errorOf([&] { store->SessionAccess(token); }), kUnauthorized);
  EXPECT_THAT(auditLines().back(), HasSubstr(R"("reason":"service_stop")"));
}

TEST_F(Sessions, SweepEndsExpiredSessionsAndShutdownEndsAll) {
  open();
  const std::string early = adminToken();
  now += 30min;
  const std::string late = adminToken();
  now += 30min;  // early expires exactly now
  store->EndSessions(false);
  EXPECT_EQ(errorOf([&] { store->SessionAccess(early); }), kUnauthorized);
  EXPECT_NO_THROW(store->SessionAccess(late));
  // The second session ran out an hour and a half ago. Ended by the shutdown, it is still logged
  // as service_stop and not as timeout.
  now += 2h;  // late expired too, not yet swept
  store->EndSessions(true);
  const auto lines = auditLines();
  // Two starts and two ends.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[2],
              HasSubstr(digest(early) + R"(","user":"admin","remote":"192.0.2.1","reason":"timeout"})"));
  EXPECT_THAT(lines[3],
              HasSubstr(digest(late) + R"(","user":"admin","remote":"192.0.2.1","reason":"service_stop"})"));
  // No session is left, so a second shutdown writes nothing.
  store->EndSessions(true);
  EXPECT_EQ(auditLines().size(), 4u);
}

TEST_F(Sessions, PasswordChangeEndsEverySessionOfTheUser) {
  open();
  const std::string first = adminToken();
  const std::string second = adminToken();
  EXPECT_EQ(errorOf([&] { store->ChangePassword(first, "wrong", "New-secret1", "192.0.2.1"); }),
            kInvalidLogin);
  // The weak password is refused before sessions are revoked, which is why `first` still works in
  // the next call.
  EXPECT_EQ(errorOf([&] { store->ChangePassword(first, kAdminPassword, "weak", "192.0.2.1"); }),
            kInvalidCredential);
  store->ChangePassword(first, kAdminPassword, "New-secret1", "192.0.2.1");
  for (const auto& t : {first, second}) EXPECT_EQ(errorOf([&] { store->SessionAccess(t); }), kUnauthorized);
  const auto lines = auditLines();
  // One line for each of the two sessions, the one that asked for the change included.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.find("password_change") != std::string::npos; }),
      2);
  EXPECT_EQ(errorOf([&] { store->Login("admin", kAdminPassword, "192.0.2.1"); }), kInvalidLogin);
  EXPECT_NO_THROW(store->Login("admin", "New-secret1", "192.0.2.1"));
  Credential stored;
  statefile::Read(state / "admin.json", stored);
  // Deriving again from the stored salt shows that the file holds the new password's hash, and not
  // just the Store's memory.
  EXPECT_EQ(stored.hash, common::hexEncode(derive("New-secret1", *common::hexDecode(stored.salt))));
  // A restarted Store knows the new password too.
  open();
  EXPECT_NO_THROW(store->Login("admin", "New-secret1", "192.0.2.1"));
}

TEST_F(Sessions, PasswordChangeClearsMustChangeOfAnAccount) {
  open();
  store->ChangeAccount(adminToken(),
                       {"create", 0, "bob", "Bob-pass1", {{"servers.read"}, {"all", {}}}, false});
  const std::string bob = store->Login("bob", "Bob-pass1", "192.0.2.2");
  store->ChangePassword(bob, "Bob-pass1", "Bob-pass2", "192.0.2.2");
  // Creating bob and changing his password are both writes of the accounts, which brings the
  // revision to 2.
  EXPECT_EQ(store->Accounts(adminToken()).revision, 2u);
  EXPECT_NO_THROW(store->Login("bob", "Bob-pass2", "192.0.2.2"));
}

TEST_F(Sessions, CurrentPasswordGuessesAreThrottled) {
  open();
  const std::string token = adminToken();
  for (int i = 0; i < 10; ++i) {
    // The guesses come from another address than the sign-in did: they count for the host of this
    // call, not for the one in the session.
    EXPECT_EQ(errorOf([&] { store->ChangePassword(token, "guess", "New-secret1", "198.51.100.4"); }),
              kInvalidLogin);
  }
  const int derivations = *derive.count;
  EXPECT_EQ(errorOf([&] { store->ChangePassword(token, kAdminPassword, "New-secret1", "198.51.100.4"); }),
            kRateLimit);
  // The right password was not even tested, so the answer tells a guesser nothing.
  EXPECT_EQ(*derive.count, derivations);
  // The same table: that host cannot log in either until the window ends.
  EXPECT_EQ(errorOf([&] { store->Login("admin", kAdminPassword, "198.51.100.4"); }), kRateLimit);
  now += 60s;
  // Neither the wrong guesses nor the throttling ended the session; its token still serves here.
  EXPECT_NO_THROW(store->ChangePassword(token, kAdminPassword, "New-secret1", "198.51.100.4"));
}

TEST_F(Sessions, FailedAdminWriteLeavesTheOldPasswordAndNoSessions) {
  open();
  const std::string token = adminToken();
  ::chmod(state.c_str(), 0770);  // statefile refuses to write into it
  const std::string err =
      errorOf([&] { store->ChangePassword(token, kAdminPassword, "New-secret1", "192.0.2.1"); });
  ::chmod(state.c_str(), 0700);
  EXPECT_EQ(err, statefile::kUntrustedDirectory);
  // The sessions were revoked before the write was tried, and the credential in memory is replaced
  // after it: hence no session, but the old password still works.
  EXPECT_EQ(errorOf([&] { store->SessionAccess(token); }), kUnauthorized);
  EXPECT_NO_THROW(store->Login("admin", kAdminPassword, "192.0.2.1"));
}

TEST_F(Sessions, LoginCanDeriveWithoutHoldingTheLock) {
  // `entered` tells the test that the slow derivation has begun, `release` lets it finish.
  std::promise<void> entered, release;
  auto releasedFuture = release.get_future().share();
  std::atomic<bool> first{false};
  StoreOptions o = options();
  o.deriveOutsideLock = true;
  o.derive = [&, inner = derive](std::string_view password, std::string_view salt) {
    // Armed after the first login, so that one derivation blocks. The exchange disarms it at once;
    // a second set_value() on the same promise would throw.
    if (first.exchange(false)) {
      entered.set_value();
      releasedFuture.wait();
    }
    return inner(password, salt);
  };
  store = Open(state, audit, o);
  const std::string token = store->Login("admin", kAdminPassword, "192.0.2.1");
  first = true;
  std::thread slow([&] { store->Login("admin", kAdminPassword, "192.0.2.8"); });
  entered.get_future().wait();
  // While that login derives, other requests get the Store.
  EXPECT_EQ(store->SessionAccess(token).username, "admin");
  release.set_value();
  slow.join();
  // Two session starts and no refusal: the slow login found its account unchanged when it took the
  // lock again.
  EXPECT_EQ(auditLines().size(), 2u);
}

}  // namespace
}  // namespace web
