#include "runtimeapi/status.h"

#include <map>
#include <string>

namespace runtimeapi {

namespace {

constexpr CodeStatus kStatuses[] = {
    // The request or the change it asks for is not valid.
    {kGroupInUse, 400},
    {kInvalidPool, 400},
    {kObjectExists, 400},
    {kPoolConflict, 400},
    {kAclTooLarge, 400},
    {kInvalidGroup, 400},
    {kInvalidAccess, 400},
    {kInvalidPolicy, 400},
    {kInvalidUplink, 400},
    {kInvalidAccount, 400},
    {kInvalidProfile, 400},
    {kInvalidRequest, 400},
    {kBuiltinProfile, 400},
    {kGroupNotFound, 400},
    {kPolicyTooLarge, 400},
    {kProfileNotFound, 400},
    {kAclServerInvalid, 400},
    {kInvalidCredential, 400},
    {kClientOutsidePool, 400},
    {kInvalidClientAddress, 400},
    // No session.
    {kUnauthorized, 401},
    // A session without the right.
    {kForbidden, 403},
    {kProtectedAccount, 403},
    {kPasswordChangeRequired, 403},
    {kAccountNotFound, 404},
    // Someone else changed it first.
    {kAccountExists, 409},
    {kStaleRevision, 409},
    // The change could not be kept or carried out.
    {kAuditUnavailable, 503},
    {kStateWriteFailed, 503},
    {kVpnServerSyncFailed, 503},
    {kVpnServerSyncReadbackFailed, 503},
};

constexpr CodeStatus kLoginStatuses[] = {{kRateLimit, 429}, {kInvalidLogin, 401}};
constexpr CodeStatus kLoginFallback = {kAuthUnavailable, 503};

constexpr CodeStatus kPasswordChangeStatuses[] = {
    {kInvalidCredential, 400},
    {kInvalidLogin, 400},
    // The store counts wrong current passwords against the host as logins.
    {kRateLimit, 429},
};
constexpr CodeStatus kPasswordChangeFallback = {kAuthUnavailable, 400};

template <size_t N>
CodeStatus answerOf(const CodeStatus (&statuses)[N], const CodeStatus& fallback, std::string_view code) {
  for (const CodeStatus& entry : statuses) {
    if (code == entry.code) return entry;
  }
  return fallback;
}

}  // namespace

std::optional<int> errorStatus(std::string_view code) {
  static const std::map<std::string, int, std::less<>> table = [] {
    std::map<std::string, int, std::less<>> byCode;
    for (const CodeStatus& entry : kStatuses) byCode.emplace(entry.code, entry.status);
    return byCode;
  }();
  const auto it = table.find(code);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

CodeStatus loginAnswer(std::string_view code) { return answerOf(kLoginStatuses, kLoginFallback, code); }

CodeStatus passwordChangeAnswer(std::string_view code) {
  return answerOf(kPasswordChangeStatuses, kPasswordChangeFallback, code);
}

}  // namespace runtimeapi
