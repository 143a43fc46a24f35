// Sessions, login throttling and the audit of session starts and ends and
// of refused sign-ins.
#include <utility>

#include "common/error.h"
#include "common/netaddr.h"
#include "common/undo.h"
#include "statefile/statefile.h"
#include "web/store.h"

namespace web {

namespace {

// What a session whose account must change its password may still use:
// nothing beyond itself.
runtimeapi::Access noAccess() {
  // The capabilities stay empty, and "selected" without server ids selects no server.
  runtimeapi::Access a;
  a.scope.mode = "selected";
  return a;
}

}  // namespace

// The key under which a host's failures are counted. An IPv6 host is counted by its /64, as one
// machine can commonly pick its address freely within it: 2001:db8:1:2:aaaa::ffff gives
// 2001:db8:1:2::/64. IPv4, IPv4-mapped addresses and text that is no address are kept as given.
std::string throttleKey(std::string_view host) {
  const auto addr = common::Addr::parse(host);
  if (!addr || !addr->is6() || addr->is4In6()) return std::string(host);
  const auto net = common::Prefix::make(*addr, 64);
  return net ? net->masked().toString() : std::string(host);
}

void Store::throttleCheckLocked(const std::string& host, Ticks now) {
  // Ended windows are dropped before the lookup, or an old full count would go on refusing its
  // host. A window that ends exactly now has ended.
  std::erase_if(attempts_, [now](const auto& entry) { return !(entry.second.until > now); });
  const auto it = attempts_.find(throttleKey(host));
  if (it != attempts_.end() && it->second.count >= kMaxAttempts) throw common::Error(kRateLimit);
}

// Frees one place by dropping the entry with the fewest failures and, among equals, the one whose
// window ends first. With counts 2, 1 (ends at 61 s) and 1 (ends at 60 s) the last one goes.
// Returns false, with the table unchanged, when the hosts in it are all being refused.
bool Store::makeThrottleRoomLocked() {
  auto drop = attempts_.end();
  for (auto it = attempts_.begin(); it != attempts_.end(); ++it) {
    if (it->second.count >= kMaxAttempts) continue;  // it refuses its host
    if (drop == attempts_.end() || it->second.count < drop->second.count ||
        (it->second.count == drop->second.count && it->second.until < drop->second.until)) {
      drop = it;
    }
  }
  if (drop == attempts_.end()) return false;
  attempts_.erase(drop);
  return true;
}

void Store::countAttemptLocked(const std::string& host, Ticks now) {
  const std::string key = throttleKey(host);
  // A full table of hosts that are all refused leaves a new host counted
  // nowhere: it is still evaluated, at the cost of a key derivation.
  if (!attempts_.contains(key) && attempts_.size() >= kMaxThrottledHosts && !makeThrottleRoomLocked()) return;
  // An entry already there is left as it is, so the window runs from the first counted attempt and
  // later ones raise the count alone.
  auto [it, fresh] = attempts_.try_emplace(key, Attempt{0, now + kThrottleWindow});
  it->second.count++;
}

bool Store::verifyPassword(const Credential& credential, std::string_view password) const {
  return verifyWith(credential, password, derive_);
}

std::string Store::Login(std::string_view user, std::string_view password, std::string_view remote) {
  const std::string host = remoteHost(remote);
  Lock lock(*this);
  try {
    return loginLocked(lock, user, password, host, ticks_());
  } catch (const common::Error& e) {
    // Other errors, such as kAuditUnavailable, are passed on without a line of their own.
    if (e.code() == kInvalidLogin || e.code() == kRateLimit)
      auditRefusalLocked(std::string(user), host, e.code());
    throw;
  }
}

std::string Store::loginLocked(Lock& lock, std::string_view user, std::string_view password,
                               const std::string& host, Ticks now) {
  throttleCheckLocked(host, now);
  // A password no account can have costs no derivation and is no guess.
  if (password.size() > kMaxPasswordBytes) throw common::Error(kInvalidLogin);
  // Counted before the password is tested: while a derivation runs without the lock, parallel
  // tries from the same host already meet the raised count. A success removes the entry again
  // below.
  countAttemptLocked(host, now);

  std::optional<Account> account = accountLocked(user);
  // A name without an account costs the same derivation as a wrong password.
  const Credential tested = account ? account->credential : credential_;
  bool verified = false;
  if (deriveOutsideLock_) {
    lock.unlock();
    verified = verifyPassword(tested, password);
    lock.relock();
    // The account may have changed meanwhile: the tested credential must
    // still be the one in force.
    account = accountLocked(user);
    verified = verified && account && account->credential == tested;
  } else {
    verified = verifyPassword(tested, password);
  }
  if (!account || account->disabled || !verified) throw common::Error(kInvalidLogin);

  const std::string token = randomToken();
  // The session table and the audit line hold the digest; the token itself goes back to the
  // caller.
  const std::string key = digest(token);
  try {
    // The line is written before the session exists, so no session starts unrecorded. If it fails,
    // the attempt stays counted although the password was right.
    auditLocked(kEventSessionStart, key, "", std::string(user), host);
  } catch (const std::exception&) {
    throw common::Error(kAuditUnavailable);
  }
  sessions_[key] = Session{std::string(user), host, now + kSessionLifetime};
  attempts_.erase(throttleKey(host));
  return token;
}

void Store::auditRefusalLocked(const std::string& user, const std::string& host, const std::string& code) {
  // A flood of throttled tries writes one line a window, not one a try.
  if (code == kRateLimit) {
    const auto it = attempts_.find(throttleKey(host));
    // The exchange sets the flag and gives its old value: the first throttled try of a window
    // reads false and is written, later ones return here. The flag goes when the entry is dropped.
    if (it != attempts_.end() && std::exchange(it->second.refusalAudited, true)) return;
  }
  // A line that cannot be written must not replace the login's own error, so the failure is
  // swallowed.
  common::bestEffort(mu_,
                     [&]() ZUND_REQUIRES(mu_) { auditLocked(kEventLoginRefused, "", code, user, host); });
}

SessionInfo Store::SessionAccess(std::string_view token) {
  Lock lock(*this);
  // Throws for an unknown or expired token, so the at() below finds its session.
  const Account account = actorLocked(token);
  SessionInfo info{account.credential.username, account.credential.must_change, account.access,
                   sessions_.at(digest(token)).until - ticks_()};
  if (info.must_change) info.access = noAccess();
  return info;
}

// Returns the time left. With activity it first moves the end to now + kSessionLifetime - idle, if
// that is later: with a lifetime of 1 h, 50 min left and 60 s idle, the end moves to 59 min from
// now. Without activity, idle is neither used nor checked.
std::chrono::nanoseconds Store::sessionTiming(std::string_view token, bool activity,
                                              std::chrono::nanoseconds idle) {
  Lock lock(*this);
  actorLocked(token);
  Session& s = sessions_.at(digest(token));
  const Ticks now = ticks_();
  if (activity) {
    if (idle < std::chrono::nanoseconds::zero() || idle > kMaxIdle) {
      throw common::Error(kInvalidActivity);
    }
    const Ticks candidate = now + kSessionLifetime - idle;
    if (candidate > s.until) s.until = candidate;
  }
  return s.until - now;
}

void Store::Logout(std::string_view token) {
  Lock lock(*this);
  const auto it = sessions_.find(digest(token));
  if (it == sessions_.end()) return;
  // The session is erased after its line is written; if that fails, the user stays signed in and
  // can try again.
  try {
    auditLocked(kEventSessionEnd, it->first, kReasonLogout, it->second.user, it->second.remote);
  } catch (const std::exception&) {
    throw common::Error(kAuditUnavailable);
  }
  sessions_.erase(it);
}

// Ends expired sessions, or with `all` the live ones too, under the reason for a service stop. A
// failed line stops the loop: sessions before it are gone, that one and the rest stay for a later
// call.
void Store::EndSessions(bool all) {
  Lock lock(*this);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const char* reason = all ? kReasonServiceStop : kReasonTimeout;
    if (!all && it->second.until > ticks_()) {
      ++it;
      continue;
    }
    try {
      auditLocked(kEventSessionEnd, it->first, reason, it->second.user, it->second.remote);
    } catch (const std::exception& e) {
      throw common::Error::wrap("audit", e);
    }
    it = sessions_.erase(it);
  }
}

void Store::ChangePassword(std::string_view token, std::string_view current, std::string_view next,
                           std::string_view remote) {
  const std::string host = remoteHost(remote);
  Lock lock(*this);
  const Ticks now = ticks_();
  const auto it = sessions_.find(digest(token));
  if (it == sessions_.end() || !(it->second.until > now)) throw common::Error(kUnauthorized);
  const std::string user = it->second.user;
  const std::optional<Account> account = accountLocked(user);
  if (!account || account->disabled) throw common::Error(kUnauthorized);

  // A session cookie must not buy unlimited password guesses.
  throttleCheckLocked(host, now);
  if (current.size() > kMaxPasswordBytes) throw common::Error(kInvalidLogin);
  if (!verifyPassword(account->credential, current)) {
    // Unlike a login, a change counts wrong passwords only, and a right one does not clear the
    // count.
    countAttemptLocked(host, now);
    throw common::Error(kInvalidLogin);
  }
  // Comes before the revocation, so a new password that is refused here leaves the sessions alone.
  const Credential fresh = credential(user, next, derive_);
  // Sessions end before the write: if the write fails, the user has to sign in again, but no old
  // session outlives a stored new password.
  revokeUserLocked(user, kReasonPasswordChange);
  if (user == credential_.username) {
    // File first, then memory: a failed write throws here and the old password stays in force.
    statefile::Write(path_, fresh);
    credential_ = fresh;
    if (adminPasswordChanged_) adminPasswordChanged_();
    return;
  }
  std::map<std::string, Account> accounts = *accounts_.accounts;
  accounts[user].credential = fresh;
  writeAccountsLocked(std::move(accounts));
}

}  // namespace web
