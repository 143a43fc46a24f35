// The web server's one holder of management identity and catalog state:
// admin.json, accounts.json, policy.json and deny.json of the state
// directory, with the live sessions and the login-throttling table, which
// exist only in memory. Every public operation runs under the one mutex;
// the steps named ...Locked expect it held (ZUND_REQUIRES(mu_)), and the data it
// guards says ZUND_GUARDED_BY(mu_); clang checks both in the fuzz build's
// thread_safety_check.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "awggateway/deny.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "common/timefmt.h"
#include "policy/policy.h"
#include "runtimeapi/access.h"
#include "runtimeapi/codes.h"
#include "web/accounts.h"
#include "web/audit.h"
#include "web/catalog_store.h"
#include "web/credentials.h"

namespace web {

using namespace runtimeapi::codes;

// Codes of the Store's operations.
inline constexpr const char* kInvalidState = "INVALID_STATE";
inline constexpr const char* kInvalidAccountState = "INVALID_ACCOUNT_STATE";
inline constexpr const char* kInvalidActivity = "INVALID_ACTIVITY";
// A Store operation called from inside another one on the same thread (from
// the reconcile hook, say), which would otherwise wait for itself forever.
inline constexpr const char* kStoreReentered = "STORE_REENTERED";

// Fixed values of sessions and throttling.
inline constexpr std::chrono::seconds kSessionLifetime{3600};
inline constexpr std::chrono::seconds kMaxIdle{60};
inline constexpr int64_t kMaxAttempts = 10;
inline constexpr std::chrono::seconds kThrottleWindow{60};
// Hosts the throttle holds; a full table makes room, it never refuses everyone.
inline constexpr size_t kMaxThrottledHosts = 1024;

// Session end reasons of the audit log.
inline constexpr const char* kReasonLogout = "logout";
inline constexpr const char* kReasonTimeout = "timeout";
inline constexpr const char* kReasonServiceStop = "service_stop";
inline constexpr const char* kReasonAccountChange = "account_change";
inline constexpr const char* kReasonPasswordChange = "password_change";

// Asks the daemon to reconcile with the stored catalog; throws its error
// (a daemon code or RUNTIME_UNAVAILABLE). It runs under the Store's lock and
// must not call the Store.
using ApplyRuntime = std::function<void()>;
// Asks the daemon whether it could apply the catalog with this change before
// it is stored; throws its refusal (FIREWALL_TOO_LARGE, say), under the same
// terms. The change, not the catalog, goes: it stays within the daemon's
// body limit however large the catalog grows.
using CheckRuntime = std::function<void(const policy::PolicyChange&)>;

// Instants of the monotonic clock: session ends and throttling windows, so
// that a step of the wall clock neither lengthens nor shortens them.
using Ticks = std::chrono::steady_clock::time_point;

// Live session (memory only), filed under the digest of its token.
struct Session {
  std::string user;
  std::string remote;
  Ticks until;
};

// Throttling state of one remote host.
struct Attempt {
  int64_t count = 0;
  Ticks until;
  // The host's refusals by the throttle are audited once a window.
  bool refusalAudited = false;
};

// What SessionAccess answers.
struct SessionInfo {
  std::string username;
  bool must_change = false;
  runtimeapi::Access access;
  // The time left until the session ends.
  std::chrono::nanoseconds left{};
};

struct StoreOptions {
  // The wall clock: the times of the audit log.
  std::function<common::SysTime()> now = common::systemNow;
  // The monotonic clock: every duration the Store measures.
  std::function<Ticks()> ticks = [] { return std::chrono::steady_clock::now(); };
  // The key derivation of logins and password tests (default pbkdf2Key).
  DeriveKey derive;
  // Login runs its key derivation without holding the lock: the throttle
  // check and count happen under it before, the session under it after.
  bool deriveOutsideLock = false;
  // Called once the administrator's new password is stored (the initial
  // password's root-only copy goes then).
  std::function<void()> adminPasswordChanged;
};

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Installs the daemon link: the socket path (kept for RuntimeSocket) and
  // the reconcile hook that ChangePolicy calls, and the check it asks first.
  void AttachRuntime(const std::string& socket, ApplyRuntime applyRuntime, CheckRuntime checkRuntime = {});
  // The daemon socket path; empty without a daemon.
  std::string RuntimeSocket();

  // The Store's one lock, held while the object lives; a Store operation
  // called on the same thread meanwhile throws STORE_REENTERED.
  class ZUND_SCOPED_CAPABILITY Lock {
   public:
    explicit Lock(Store& store) ZUND_ACQUIRE(store.mu_);
    ~Lock() ZUND_RELEASE();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    // Lets others in for a step that must not hold it, then waits again.
    // Their bodies keep the re-entry check beside the mutex, which the
    // analysis does not follow; their callers are checked.
    void unlock() ZUND_RELEASE() ZUND_NO_THREAD_SAFETY_ANALYSIS;
    void relock() ZUND_ACQUIRE() ZUND_NO_THREAD_SAFETY_ANALYSIS;

   private:
    Store& store_;
    bool held_ = false;
  };
  // For callers whose daemon calls read the web state directory (backup
  // creation, restore upload): `auto lock = store.Locked();`.
  // Not checked here: the lock is released in the caller's scope.
  Lock Locked() ZUND_NO_THREAD_SAFETY_ANALYSIS { return Lock(*this); }

  // Accounts (accounts.json).
  AccountList Accounts(std::string_view token);
  void ChangeAccount(std::string_view token, const AccountChange& change);

  // Sessions. `remote` is the host part of the peer address; an IPv4-mapped
  // IPv6 address counts as its IPv4 address.
  std::string Login(std::string_view user, std::string_view password, std::string_view remote);
  SessionInfo SessionAccess(std::string_view token);
  // The time left; with activity the end moves to now + 1 h - idle when
  // later. Throws UNAUTHORIZED or INVALID_ACTIVITY.
  std::chrono::nanoseconds sessionTiming(std::string_view token, bool activity,
                                         std::chrono::nanoseconds idle);
  void Logout(std::string_view token);
  // Ends expired sessions, or every session; throws "audit: <cause>".
  void EndSessions(bool all);
  // A failed current-password test counts against `remote` in the login
  // throttle, and a host past its limit gets RATE_LIMIT.
  void ChangePassword(std::string_view token, std::string_view current, std::string_view next,
                      std::string_view remote);

  // The network-group catalog (policy.json).
  policy::PolicyCatalog Policy(std::string_view token);
  void ChangePolicy(std::string_view token, const PolicyChange& change);

 private:
  friend std::unique_ptr<Store> Open(const std::string& stateDir, const std::string& auditDir,
                                     StoreOptions options);
  explicit Store(StoreOptions options);

  // Open's steps, before any other thread sees the store: no lock yet.
  void loadAccounts() ZUND_NO_THREAD_SAFETY_ANALYSIS;
  void loadDeny() ZUND_NO_THREAD_SAFETY_ANALYSIS;
  void loadPolicy() ZUND_NO_THREAD_SAFETY_ANALYSIS;

  std::optional<Account> accountLocked(std::string_view name) const ZUND_REQUIRES(mu_);
  Account actorLocked(std::string_view token) const ZUND_REQUIRES(mu_);
  void requireAdminLocked(std::string_view token) const ZUND_REQUIRES(mu_);
  void revokeUserLocked(std::string_view name, std::string_view reason) ZUND_REQUIRES(mu_);
  void writeAccountsLocked(std::map<std::string, Account> accounts) ZUND_REQUIRES(mu_);
  // PASSWORD_CHANGE_REQUIRED, then FORBIDDEN unless the actor holds
  // "admin.full" or its access passes `allowed`.
  void policyPermissionLocked(std::string_view token,
                              const std::function<bool(const runtimeapi::Access&)>& allowed) const
      ZUND_REQUIRES(mu_);

  void auditLocked(std::string_view event, const std::string& key, std::string_view reason,
                   const std::string& user, const std::string& remote) ZUND_REQUIRES(mu_);
  // Login throttle, by throttleKey: expired entries dropped, then
  // RATE_LIMIT for a host at its limit.
  void throttleCheckLocked(const std::string& host, Ticks now) ZUND_REQUIRES(mu_);
  // Counts an attempt; a full table first drops the entry with the fewest
  // attempts, the closest to its end among those, never one that refuses
  // its host.
  void countAttemptLocked(const std::string& host, Ticks now) ZUND_REQUIRES(mu_);
  // A refused sign-in's audit line; a failure to write it changes no answer.
  void auditRefusalLocked(const std::string& user, const std::string& host, const std::string& code)
      ZUND_REQUIRES(mu_);
  // Login's steps between the throttle and the session. The analysis does
  // not follow the caller's lock into it; Login, its one caller, holds it.
  std::string loginLocked(Lock& lock, std::string_view user, std::string_view password,
                          const std::string& host, Ticks now) ZUND_NO_THREAD_SAFETY_ANALYSIS;
  bool makeThrottleRoomLocked() ZUND_REQUIRES(mu_);
  // Needs no lock: Login may run it with the lock let go.
  bool verifyPassword(const Credential& credential, std::string_view password) const;
  void applyOrRollBackLocked() ZUND_REQUIRES(mu_);

  // The runtime link, the lock, then each file's path beside what was read from it.
  // The paths and the options below are fixed once Open returns.
  std::string runtimeSocket_ ZUND_GUARDED_BY(mu_);
  ApplyRuntime applyRuntime_ ZUND_GUARDED_BY(mu_);
  CheckRuntime checkRuntime_ ZUND_GUARDED_BY(mu_);
  common::Mutex mu_;
  std::atomic<std::thread::id> holder_;  // who holds mu_, for the re-entry check
  std::string path_;
  std::string auditDir_;
  Credential credential_ ZUND_GUARDED_BY(mu_);
  std::string accountsPath_;
  AccountState accounts_ ZUND_GUARDED_BY(mu_);
  std::string policyPath_;
  policy::PolicyCatalog policy_ ZUND_GUARDED_BY(mu_);
  std::string denyPath_;
  awggateway::DenyCatalog deny_ ZUND_GUARDED_BY(mu_);
  std::map<std::string, Session> sessions_ ZUND_GUARDED_BY(mu_);
  std::map<std::string, Attempt> attempts_ ZUND_GUARDED_BY(mu_);
  std::function<common::SysTime()> now_;
  std::function<Ticks()> ticks_;
  DeriveKey derive_;
  bool deriveOutsideLock_ = false;
  std::function<void()> adminPasswordChanged_;
};

// Opens the Store of a state directory (admin.json must exist) and creates
// the audit directory (mode 0700). Loading errors are returned unchanged.
std::unique_ptr<Store> Open(const std::string& stateDir, const std::string& auditDir,
                            StoreOptions options = {});

// The throttle and audit key of a peer host: an IPv4-mapped IPv6 address as
// its IPv4 text, anything else as given.
std::string remoteHost(std::string_view remote);
// The throttle's key of a remote host: an IPv6 host by its /64 ("2001:db8::/64"),
// as one neighbour may hold any number of addresses in it.
std::string throttleKey(std::string_view host);

}  // namespace web
