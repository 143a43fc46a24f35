#include "runtimeapi/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runtimeapi {
namespace {

// Every code of the table, written out: a code moved to another status or
// dropped from the table shows here.
TEST(ErrorStatus, EachCodeMapsToItsStatusAndOthersToNone) {
  struct Case {
    std::string code;
    std::optional<int> status;
  };
  const std::vector<Case> cases = {
      {"GROUP_IN_USE", 400},
      {"INVALID_POOL", 400},
      {"OBJECT_EXISTS", 400},
      {"POOL_CONFLICT", 400},
      {"ACL_TOO_LARGE", 400},
      {"INVALID_GROUP", 400},
      {"INVALID_ACCESS", 400},
      {"INVALID_POLICY", 400},
      {"INVALID_UPLINK", 400},
      {"INVALID_ACCOUNT", 400},
      {"INVALID_PROFILE", 400},
      {"INVALID_REQUEST", 400},
      {"BUILTIN_PROFILE", 400},
      {"GROUP_NOT_FOUND", 400},
      {"POLICY_TOO_LARGE", 400},
      {"PROFILE_NOT_FOUND", 400},
      {"ACL_SERVER_INVALID", 400},
      {"INVALID_CREDENTIAL", 400},
      {"CLIENT_OUTSIDE_POOL", 400},
      {"INVALID_CLIENT_ADDRESS", 400},
      {"UNAUTHORIZED", 401},
      {"FORBIDDEN", 403},
      {"PROTECTED_ACCOUNT", 403},
      {"PASSWORD_CHANGE_REQUIRED", 403},
      {"ACCOUNT_NOT_FOUND", 404},
      {"ACCOUNT_EXISTS", 409},
      {"STALE_REVISION", 409},
      {"AUDIT_UNAVAILABLE", 503},
      {"STATE_WRITE_FAILED", 503},
      {"VPN_SERVER_SYNC_FAILED", 503},
      {"VPN_SERVER_SYNC_READBACK_FAILED", 503},
      // Not in the table: masked by the web server.
      {"ZUND_MODE_ONLY", std::nullopt},
      {"RUNTIME_UNAVAILABLE", std::nullopt},
      {"NETWORK_LINE:12", std::nullopt},
      {"stale_revision", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(errorStatus(c.code), c.status) << c.code;
}

// A login and a password change answer the same codes apart: a wrong
// password is 401 at login but 400 when changing it, and a store that fails
// is 503 at login but 400 when changing it.
TEST(ErrorStatus, LoginAndPasswordChangeAnswerTheirCodesOrAuthUnavailable) {
  struct Case {
    std::string code;
    std::string loginCode;
    int loginStatus;
    std::string changeCode;
    int changeStatus;
  };
  const std::vector<Case> cases = {
      {"RATE_LIMIT", "RATE_LIMIT", 429, "RATE_LIMIT", 429},
      {"INVALID_LOGIN", "INVALID_LOGIN", 401, "INVALID_LOGIN", 400},
      {"INVALID_CREDENTIAL", "AUTH_UNAVAILABLE", 503, "INVALID_CREDENTIAL", 400},
      {"AUDIT_UNAVAILABLE", "AUTH_UNAVAILABLE", 503, "AUTH_UNAVAILABLE", 400},
      {"rate_limit", "AUTH_UNAVAILABLE", 503, "AUTH_UNAVAILABLE", 400},
      {"", "AUTH_UNAVAILABLE", 503, "AUTH_UNAVAILABLE", 400},
  };
  for (const auto& c : cases) {
    const CodeStatus login = loginAnswer(c.code);
    EXPECT_EQ(login.code, c.loginCode) << c.code;
    EXPECT_EQ(login.status, c.loginStatus) << c.code;
    const CodeStatus change = passwordChangeAnswer(c.code);
    EXPECT_EQ(change.code, c.changeCode) << c.code;
    EXPECT_EQ(change.status, c.changeStatus) << c.code;
  }
}

}  // namespace
}  // namespace runtimeapi
