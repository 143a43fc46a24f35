#include "web/catalog_store.h"

#include <algorithm>

#include "common/error.h"
#include "statefile/statefile.h"
#include "web/store.h"

namespace web {

void validateZUNDGroupChange(const PolicyChange& change) {
  if (change.action == "group-delete") return;
  if (change.action != "group-create" && change.action != "group-update") {
    throw common::Error(kZundModeOnly);
  }
  if (!change.group.uplink_id.empty()) throw common::Error(kZundModeOnly);
  const vpngateway::PrefixSet networks = vpngateway::ParseNetworks(change.group.entries);
  const bool allIPv4 = std::all_of(networks.begin(), networks.end(),
                                   [](const common::Prefix& p) { return p.addr().is4(); });
  if (networks.empty() || !allIPv4) throw common::Error(kInvalidGroup);
}

namespace {

bool hasCapability(const vpngateway::Access& access, std::string_view capability) {
  return std::find(access.capabilities.begin(), access.capabilities.end(), capability) !=
         access.capabilities.end();
}

}  // namespace

void Store::policyPermissionLocked(std::string_view token, bool manage) const {
  const Account account = actorLocked(token);
  if (account.credential.must_change) throw common::Error(kPasswordChangeRequired);
  const vpngateway::Access& access = account.access;
  if (hasCapability(access, "admin.full")) return;
  if (manage ? hasCapability(access, "policies.manage") && access.scope.mode == "all"
             : hasCapability(access, "policies.read") || hasCapability(access, "policies.manage")) {
    return;
  }
  throw common::Error(kForbidden);
}

vpngateway::PolicyCatalog Store::Policy(std::string_view token) {
  Lock lock(*this);
  policyPermissionLocked(token, false);
  return policy_;
}

void Store::ChangePolicy(std::string_view token, const PolicyChange& change) {
  Lock lock(*this);
  policyPermissionLocked(token, true);
  if (change.revision != policy_.revision) throw common::Error(kStaleRevision);
  vpngateway::PolicyCatalog next = vpngateway::applyPolicyChange(policy_, change);
  vpngateway::validateCatalog(next);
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
