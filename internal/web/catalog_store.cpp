#include "web/catalog_store.h"

#include <algorithm>
#include <string_view>

#include "common/error.h"
#include "runtimeapi/access.h"
#include "statefile/statefile.h"
#include "web/store.h"

namespace web {

namespace {

// What a catalog change is checked against before it is applied.
struct CatalogAction {
  std::string_view name;
  // The capability the actor must hold; "admin.full" always suffices.
  const char* capability;
  // Whether the capability must reach every server (scope "all").
  bool allServers;
  // Whether the change must name the catalog revision it was made from.
  bool checksRevision;
  // Whether the simple form takes the change, and whether it reads the
  // group's networks there.
  bool simpleForm;
  bool readsGroupNetworks;
};

constexpr CatalogAction kCatalogActions[] = {
    {"group-create", runtimeapi::kPoliciesManage, true, true, true, true},
    {"group-update", runtimeapi::kPoliciesManage, true, true, true, true},
    {"group-delete", runtimeapi::kPoliciesManage, true, true, true, false},
    {"profile-create", runtimeapi::kPoliciesManage, true, true, false, false},
    {"profile-update", runtimeapi::kPoliciesManage, true, true, false, false},
    {"profile-delete", runtimeapi::kPoliciesManage, true, true, false, false},
};

// A name the table does not hold is checked as strictly as any change,
// then refused by the catalog itself (INVALID_REQUEST).
constexpr CatalogAction kUnknownCatalogAction = {"", runtimeapi::kPoliciesManage, true, true, false, false};

const CatalogAction& catalogAction(std::string_view name) {
  for (const CatalogAction& action : kCatalogActions)
    if (action.name == name) return action;
  return kUnknownCatalogAction;
}

bool hasCapability(const runtimeapi::Access& access, std::string_view capability) {
  return std::find(access.capabilities.begin(), access.capabilities.end(), capability) !=
         access.capabilities.end();
}

}  // namespace

void validateZUNDGroupChange(const PolicyChange& change) {
  const CatalogAction& action = catalogAction(change.action);
  if (!action.simpleForm) throw common::Error(kZundModeOnly);
  if (!action.readsGroupNetworks) return;
  if (!change.group.uplink_id.empty()) throw common::Error(kZundModeOnly);
  const policy::PrefixSet networks = policy::ParseNetworks(change.group.entries);
  const bool allIPv4 =
      std::all_of(networks.begin(), networks.end(), [](const common::Prefix& p) { return p.addr().is4(); });
  if (networks.empty() || !allIPv4) throw common::Error(kInvalidGroup);
}

void Store::policyPermissionLocked(std::string_view token,
                                   const std::function<bool(const runtimeapi::Access&)>& allowed) const {
  const Account account = actorLocked(token);
  if (account.credential.must_change) throw common::Error(kPasswordChangeRequired);
  if (hasCapability(account.access, runtimeapi::kAdminFull) || allowed(account.access)) return;
  throw common::Error(kForbidden);
}

policy::PolicyCatalog Store::Policy(std::string_view token) {
  Lock lock(*this);
  // Reading needs either policies capability, in any scope.
  policyPermissionLocked(token, [](const runtimeapi::Access& access) {
    return hasCapability(access, runtimeapi::kPoliciesRead) ||
           hasCapability(access, runtimeapi::kPoliciesManage);
  });
  return policy_;
}

void Store::ChangePolicy(std::string_view token, const PolicyChange& change) {
  Lock lock(*this);
  const CatalogAction& action = catalogAction(change.action);
  policyPermissionLocked(token, [&](const runtimeapi::Access& access) {
    return hasCapability(access, action.capability) && (!action.allServers || access.scope.mode == "all");
  });
  if (action.checksRevision && change.revision != policy_.revision) throw common::Error(kStaleRevision);
  policy::PolicyCatalog next = policy::applyPolicyChange(policy_, change);
  policy::validateCatalog(next);
  next.revision = policy_.revision + 1;
  // A catalog whose firewall the daemon could not apply never reaches the
  // file, where its own passes would meet it.
  if (checkRuntime_) checkRuntime_(change);
  try {
    statefile::Write(policyPath_, next);
  } catch (const std::exception&) {
    throw common::Error(kStateWriteFailed);
  }
  if (applyRuntime_) applyOrRollBackLocked();
  policy_ = std::move(next);
}

// Asks the daemon to apply the stored catalog; when it cannot, puts the
// previous catalog back on disk and has the daemon apply that again.
void Store::applyOrRollBackLocked() {
  try {
    applyRuntime_();
    return;
  } catch (const std::exception& applyError) {
    const common::Error cause = common::Error::from(applyError);
    try {
      statefile::Write(policyPath_, policy_);
      applyRuntime_();
    } catch (const std::exception&) {
      throw common::Error(kPolicyRollbackFailed);
    }
    throw cause;
  }
}

}  // namespace web
