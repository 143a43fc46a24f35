// Clients of a server: issue, one-time export of the profile, revocation.
#pragma once

#include <string>
#include <string_view>

namespace vpn {

// How long a one-time export stays pending.
inline constexpr int kServerExportSeconds = 300;

// What an issue or an export preparation hands back: the trimmed client
// name, its certificate expiry (empty for kinds without certificates) and
// the one-time export token of its profile.
struct ServerClientTicket {
  std::string name;
  std::string certExpires;
  std::string token;
  bool operator==(const ServerClientTicket&) const = default;
};

// 32 random bytes as 64 lower-case hexadecimal characters.
std::string newExportToken();

// The profile of an OpenVPN client: the fixed client options, the remote
// and the authority, certificate and key inline (each text trimmed).
std::string openVPNClientProfile(std::string_view host, std::string_view port, std::string_view caCert,
                                 std::string_view cert, std::string_view key);

}  // namespace vpn
