#include "web/store.h"

#include <sys/stat.h>

#include "common/error.h"
#include "common/names.h"
#include "common/netaddr.h"
#include "common/path.h"
#include "common/tree.h"
#include "statefile/statefile.h"

namespace web {

namespace {

// Reads a state file over the preset record; false when it does not exist.
template <class T> bool readIfPresent(const std::string& path, T& record) {
  try {
    statefile::Read(path, record);
    return true;
  } catch (const std::exception& e) {
    if (common::isNotExist(e)) return false;
    throw;
  }
}

}  // namespace

std::string remoteHost(std::string_view remote) {
  if (auto addr = common::Addr::parse(remote); addr && addr->is4In6()) {
    return addr->unmap().toString();
  }
  return std::string(remote);
}

Store::Lock::Lock(Store& store) : store_(store) { relock(); }

Store::Lock::~Lock() {
  if (held_) unlock();
}

void Store::Lock::unlock() {
  store_.holder_.store(std::thread::id());
  store_.mu_.unlock();
  held_ = false;
}

void Store::Lock::relock() {
  if (store_.holder_.load() == std::this_thread::get_id()) {
    throw common::Error(kStoreReentered);
  }
  store_.mu_.lock();
  store_.holder_.store(std::this_thread::get_id());
  held_ = true;
}

Store::Store(StoreOptions options)
    : now_(std::move(options.now)),
      ticks_(std::move(options.ticks)),
      derive_(std::move(options.derive)),
      deriveOutsideLock_(options.deriveOutsideLock),
      adminPasswordChanged_(std::move(options.adminPasswordChanged)) {
  if (!now_) now_ = common::systemNow;
  if (!ticks_) ticks_ = [] { return std::chrono::steady_clock::now(); };
}

// Before any other thread sees the store: no lock yet.
std::unique_ptr<Store> Open(const std::string& stateDir, const std::string& auditDir,
                            StoreOptions options) ZUND_NO_THREAD_SAFETY_ANALYSIS {
  std::unique_ptr<Store> s(new Store(std::move(options)));
  s->path_ = common::joinPath({stateDir, "admin.json"});
  s->auditDir_ = auditDir;
  statefile::Read(s->path_, s->credential_);
  if (!validStoredCredential(s->credential_)) throw common::Error(kInvalidState);
  common::makeDirs(auditDir, 0700);
  s->loadAccounts();
  s->loadDeny();
  s->loadPolicy();
  return s;
}

void Store::loadAccounts() {
  accountsPath_ = common::joinPath({common::dirName(path_), "accounts.json"});
  accounts_ = AccountState{};
  if (!readIfPresent(accountsPath_, accounts_)) return;
  if (accounts_.schema != 1 || !accounts_.accounts) throw common::Error(kInvalidAccountState);
  for (const auto& [name, account] : *accounts_.accounts) {
    if (name == credential_.username || name != account.credential.username ||
        !validStoredCredential(account.credential) || !runtimeapi::validAccess(account.access)) {
      throw common::Error(kInvalidAccountState);
    }
  }
}

void Store::loadDeny() {
  denyPath_ = common::joinPath({common::dirName(path_), "deny.json"});
  deny_ = awggateway::DenyCatalog{};
  if (!readIfPresent(denyPath_, deny_)) return;
  if (deny_.schema != 1 || !deny_.lists.servers) throw common::Error(kAclStateInvalid);
  for (const auto& [id, list] : *deny_.lists.servers) {
    if (!common::matchesIdPattern(id)) throw common::Error(kAclStateInvalid);
  }
  awggateway::ValidateAccessLists(deny_.lists);
}

void Store::loadPolicy() {
  policyPath_ = common::joinPath({common::dirName(path_), "policy.json"});
  policy_ = policy::PolicyCatalog{};
  if (!readIfPresent(policyPath_, policy_)) return;
  policy::validateCatalog(policy_);
}

void Store::AttachRuntime(const std::string& socket, ApplyRuntime applyRuntime, CheckRuntime checkRuntime) {
  Lock lock(*this);
  runtimeSocket_ = socket;
  applyRuntime_ = std::move(applyRuntime);
  checkRuntime_ = std::move(checkRuntime);
}

std::string Store::RuntimeSocket() {
  Lock lock(*this);
  return runtimeSocket_;
}

void Store::auditLocked(std::string_view event, const std::string& key, std::string_view reason,
                        const std::string& user, const std::string& remote) {
  AuditRecord record{now_(), std::string(event), key, user, remote, std::string(reason)};
  appendAudit(auditDir_, record);
}

}  // namespace web
