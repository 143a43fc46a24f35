/*
 * Resolves session tokens to accounts and lets administrators list and change the stored ones. A
 * token leads to a session, the session to a user name, and the name to the account as it is at
 * that moment. The methods ending in Locked take no lock themselves, so Accounts and ChangeAccount
 * take it first. A change is made on a copy of the map, which replaces the one in memory only
 * after it was written.
 */
#include "web/accounts.h"

#include "common/error.h"
#include "common/names.h"
#include "statefile/statefile.h"
#include "web/store.h"

namespace web {

const std::vector<AccessPreset>& accessPresets() {
  static const std::vector<AccessPreset> presets = {
      {"full", {runtimeapi::kAdminFull}},
      {"servers",
       {runtimeapi::kServersRead, runtimeapi::kServersCreate, runtimeapi::kServersManage,
        runtimeapi::kClientsRead, runtimeapi::kUplinksRead, runtimeapi::kPoliciesRead}},
      {"clients",
       {runtimeapi::kServersRead, runtimeapi::kClientsRead, runtimeapi::kClientsManage,
        runtimeapi::kClientsExport, runtimeapi::kPoliciesRead}},
      {"read",
       {runtimeapi::kServersRead, runtimeapi::kClientsRead, runtimeapi::kUplinksRead,
        runtimeapi::kPoliciesRead}},
  };
  return presets;
}

runtimeapi::Access fullAccess() {
  runtimeapi::Access a;
  a.capabilities = {runtimeapi::kAdminFull};
  a.scope.mode = "all";
  return a;
}

// The administrator is matched first and built from credential_, so a stored entry of the same
// name could not take its place.
std::optional<Account> Store::accountLocked(std::string_view name) const {
  if (name == credential_.username) return Account{credential_, fullAccess(), false};
  const auto it = accounts_.accounts->find(std::string(name));
  if (it == accounts_.accounts->end()) return std::nullopt;
  Account account = it->second;
  account.access = runtimeapi::cloneAccess(account.access);
  return account;
}

// A session is over at its until tick: with until 100, tick 99 passes and tick 100 is refused.
// Unknown and expired sessions and missing or disabled accounts all give the same code.
Account Store::actorLocked(std::string_view token) const {
  const auto it = sessions_.find(digest(token));
  if (it == sessions_.end() || !(it->second.until > ticks_())) throw common::Error(kUnauthorized);
  auto account = accountLocked(it->second.user);
  if (!account || account->disabled) throw common::Error(kUnauthorized);
  return *account;
}

// A pending password change is reported before missing rights, and holds back full administrators
// too.
void Store::requireAdminLocked(std::string_view token) const {
  const Account account = actorLocked(token);
  if (account.credential.must_change) throw common::Error(kPasswordChangeRequired);
  if (!account.access.Allows(account.credential.username, runtimeapi::kAdminFull, "", "")) {
    throw common::Error(kForbidden);
  }
}

void Store::revokeUserLocked(std::string_view name, std::string_view reason) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.user != name) {
      ++it;
      continue;
    }
    // The record is written before the session is erased. If that fails, this session and those
    // after it stay, while those already erased stay gone.
    try {
      auditLocked(kEventSessionEnd, it->first, reason, it->second.user, it->second.remote);
    } catch (const std::exception&) {
      throw common::Error(kAuditUnavailable);
    }
    it = sessions_.erase(it);
  }
}

void Store::writeAccountsLocked(std::map<std::string, Account> accounts) {
  AccountState next;
  next.revision = accounts_.revision + 1;
  next.accounts = std::move(accounts);
  try {
    statefile::Write(accountsPath_, next);
  } catch (const std::exception&) {
    throw common::Error(kStateWriteFailed);
  }
  // Reached only after a successful write, so a failure leaves the accounts and revision in memory
  // as they were.
  accounts_ = std::move(next);
}

AccountList Store::Accounts(std::string_view token) {
  Lock lock(*this);
  requireAdminLocked(token);
  AccountList list;
  list.revision = accounts_.revision;
  list.accounts.push_back({credential_.username, fullAccess(), false, true});
  for (const auto& [name, account] : *accounts_.accounts) {
    list.accounts.push_back({name, runtimeapi::cloneAccess(account.access), account.disabled, false});
  }
  return list;
}

void Store::ChangeAccount(std::string_view token, const AccountChange& change) {
  Lock lock(*this);
  requireAdminLocked(token);
  if (change.username == credential_.username) throw common::Error(kProtectedAccount);
  // If two administrators both read revision 3, the first change makes it 4 and the second, still
  // sending 3, is refused instead of overwriting it.
  if (change.revision != accounts_.revision) throw common::Error(kStaleRevision);
  if (!common::matchesIdPattern(change.username)) throw common::Error(kInvalidAccount);

  std::map<std::string, Account> next = *accounts_.accounts;
  const auto it = next.find(change.username);
  if (change.action == "create") {
    if (it != next.end()) throw common::Error(kAccountExists);
    if (!runtimeapi::validAccess(change.access)) throw common::Error(kInvalidAccess);
    next[change.username] = Account{credential(change.username, change.password, derive_),
                                    runtimeapi::cloneAccess(change.access), change.disabled};
  } else if (change.action == "update") {
    if (it == next.end()) throw common::Error(kAccountNotFound);
    if (!runtimeapi::validAccess(change.access)) throw common::Error(kInvalidAccess);
    if (!change.password.empty())
      it->second.credential = credential(change.username, change.password, derive_);
    // Access and the disabled flag are replaced on every update, so the caller must send both even
    // to change only the password.
    it->second.access = runtimeapi::cloneAccess(change.access);
    it->second.disabled = change.disabled;
  } else if (change.action == "delete") {
    if (it == next.end()) throw common::Error(kAccountNotFound);
    next.erase(it);
  } else {
    throw common::Error(kInvalidRequest);
  }
  // Sessions end before the write. If the audit fails, nothing is written; in the reverse order a
  // saved change could leave old sessions running.
  if (change.action != "create") revokeUserLocked(change.username, kReasonAccountChange);
  writeAccountsLocked(std::move(next));
}

}  // namespace web
