// First-time setup of the web state directory (administrator and TLS
// identity) and the reset of the initial administrator password.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/timefmt.h"

namespace web {

inline constexpr const char* kStateExists = "STATE_EXISTS";
// The TLS identity could not be made.
inline constexpr const char* kCertificateFailed = "CERTIFICATE_FAILED";
inline constexpr const char* kKeyGenerationFailed = "KEY_GENERATION_FAILED";
inline constexpr const char* kKeyEncodingFailed = "KEY_ENCODING_FAILED";
inline constexpr const char* kCertificateName = "Brenix VPN Gateway";

struct SetupOptions {
  // The clock for the certificate's validity.
  std::function<common::SysTime()> now = common::systemNow;
  // The host's interface addresses as "ADDR/LEN", in the system's order.
  std::function<std::vector<std::string>()> interfaceAddresses;  // empty: the real listing
};

// Creates the state directory (mode 0700) with server.key, server.crt and
// admin.json (must_change set) and returns the initial password. Anything at
// the path gives STATE_EXISTS; any later failure removes the directory.
std::string Initialize(const std::string& stateDir, const std::string& username,
                       const SetupOptions& options = {});
// Gives the administrator "admin" a new initial password and returns it;
// STATE_IN_USE while the service holds the directory (state_lock.h).
std::string ResetInitialPassword(const std::string& stateDir);

// A fresh initial password: lower-case ASCII letters drawn uniformly.
std::string initialPassword();

}  // namespace web
