// OpenVPN server files: the configuration that openvpn-server@<name> reads,
// the revocation list it names, and the server's stored key set.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "vpn/server/server.h"

namespace vpn {

// One revoked client certificate in revocations.json, oldest first.
struct ServerRevocationRecord {
  std::string serial;
  std::string revoked_at;

  template <class V> void visit(V& v) {
    v("serial", serial);
    v("revoked_at", revoked_at);
  }
};

// The file names of a key set and revocation list in the secrets directory.
inline constexpr const char* kOpenVPNCACert = "ca.crt";
inline constexpr const char* kOpenVPNCAKey = "ca.key";
inline constexpr const char* kOpenVPNServerCert = "server.crt";
inline constexpr const char* kOpenVPNServerKey = "server.key";
inline constexpr const char* kOpenVPNCRL = "crl.pem";

// The configuration text of an OpenVPN server whose key set and revocation
// list lie in `secretsDir`.
std::string openVPNServerConfig(const ServerRecord& rec, const std::string& secretsDir);

}  // namespace vpn
