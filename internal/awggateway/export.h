// The reply to a client's profile download: the profile text, a QR image of
// it, and a vpn:// link that carries the profile inside a container
// document for AmneziaWG client applications.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/netaddr.h"

namespace awggateway {

// qr_error when the text does not fit a QR code.
inline constexpr const char* kQRTooLarge = "client_qr_too_large";

// What the server gives a client's profile at export time.
struct ExportValues {
  std::vector<common::Prefix> forward;  // the client plan's forward networks
  std::string server_address;           // the server's tunnel address, "10.8.0.1/24"
  std::string published_endpoint;       // host:port clients dial
  std::vector<std::string> dns;
};

// The stored profile with its AllowedIPs (the IPv4 forward networks and the
// server's own address as /32), Endpoint and DNS lines rewritten.
std::string exportProfile(std::string_view stored, const ExportValues& values);

// config always; with an Endpoint of host:port also vpn_uri and either
// qr_png (standard base64 of the PNG) or qr_error. Never fails.
std::map<std::string, std::string> clientExport(std::string_view profile);

// The pieces of a comma-separated text, trimmed, empty ones dropped.
std::vector<std::string> splitValues(std::string_view text);

}  // namespace awggateway
