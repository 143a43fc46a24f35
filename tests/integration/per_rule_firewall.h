// The client firewall as it was written before sets: one rule per client
// per prefix. Kept only to compare verdicts and costs with the set form.
#pragma once

#include <string>
#include <vector>

#include "policy/policy_plan.h"

namespace testsupport {

// The per-rule table text for valid servers and policies (not checked).
std::string RenderPerRuleClientFirewall(const std::vector<std::string>& serverNames,
                                        const std::vector<policy::BoundPolicy>& policies);

}  // namespace testsupport
