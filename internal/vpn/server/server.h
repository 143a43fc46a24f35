// VPN server records, their settings and the input rules every server
// operation starts from, the kinds of server the manager knows, and the
// records of the listings built on them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "runtimeapi/server_records.h"

namespace vpn {

// The settings of one server and their list type are part of the
// daemon's API.
using runtimeapi::ServerInput;
using runtimeapi::SettingList;

// One stored server: servers/<transport>--<name>.json under the state root.
struct ServerRecord {
  int schema = 0;
  ServerInput input;
  bool enabled = false;
  // Absent in older records; the effective autostart is then `enabled`.
  std::optional<bool> autostart;
  std::string created_at;
  std::string updated_at;
  std::string ca_expiry;
  std::string cert_expiry;
  bool pptp_risk_accepted = false;

  bool effectiveAutostart() const { return autostart.value_or(enabled); }

  template <class V> void visit(V& v) {
    v("schema", schema);
    v("input", input);
    v("enabled", enabled);
    v("autostart", autostart, common::json::kOmitEmpty);
    v("created_at", created_at);
    v("updated_at", updated_at);
    v("ca_expiry", ca_expiry, common::json::kOmitEmpty);
    v("cert_expiry", cert_expiry, common::json::kOmitEmpty);
    v("pptp_risk_accepted", pptp_risk_accepted, common::json::kOmitEmpty);
  }
};

// A normalised definition and whether it could be started on this host.
struct ServerPreview : ServerInput {
  bool can_enable = false;
  std::string enable_blocker;
  std::string ca_expires_at;
  std::string certificate_expires_at;

  template <class V> void visit(V& v) {
    ServerInput::visit(v);
    v("can_enable", can_enable);
    v("enable_blocker", enable_blocker, common::json::kOmitEmpty);
    v("ca_expires_at", ca_expires_at, common::json::kOmitEmpty);
    v("certificate_expires_at", certificate_expires_at, common::json::kOmitEmpty);
  }
};

// One listed server.
struct Server : ServerPreview {
  bool active = false;
  bool autostart = false;
  bool managed = false;
  int clients_total = 0;

  template <class V> void visit(V& v) {
    ServerPreview::visit(v);
    v("active", active);
    v("autostart", autostart);
    v("managed", managed);
    v("clients_total", clients_total);
  }
};

// One entry of a server's clients.json, in issue order.
struct ServerClientRecord {
  std::string name;
  std::string serial;
  std::string address;
  std::string public_key;
  std::string created_at;
  std::string expires_at;

  template <class V> void visit(V& v) {
    v("name", name);
    v("serial", serial);
    v("address", address, common::json::kOmitEmpty);
    v("public_key", public_key, common::json::kOmitEmpty);
    v("created_at", created_at);
    v("expires_at", expires_at);
  }
};

// One client of a server as the listing shows it.
struct ServerClient {
  std::string name;
  std::string address;
  std::string created_at;
  std::string expires_at;
  bool can_download = false;

  template <class V> void visit(V& v) {
    v("name", name);
    v("address", address, common::json::kOmitEmpty);
    v("created_at", created_at);
    v("expires_at", expires_at, common::json::kOmitEmpty);
    v("can_download", can_download);
  }
};

// One used port: a server's configured port or another listening socket.
struct ServerPortUse {
  std::string protocol;
  int port = 0;
  std::string owner;

  template <class V> void visit(V& v) {
    v("protocol", protocol);
    v("port", port);
    v("owner", owner);
  }
  bool operator==(const ServerPortUse&) const = default;
};

// How a server kind deals with its clients: WireGuard-style peers, OpenVPN
// certificates, or PPP accounts.
enum class ServerFamily { kPeer, kOpenVPN, kPPP };

// A server kind: see server_kind.h.
struct ServerKind;
// The kind of a transport, or nothing for a transport outside the table.
const ServerKind* findServerKind(std::string_view transport);
// The kind's protocol; "udp" for a transport outside the table.
std::string_view serverProtocol(std::string_view transport);
// "wireguard", "amneziawg" and "amneziawgv3".
bool isPeerTransport(std::string_view transport);
// The program that shows a peer server's interface: "wg" for WireGuard, else "awg".
std::string peerTool(std::string_view transport);
// "l2tp" and "pptp".
bool isPPPTransport(std::string_view transport);

// The server's systemd unit, or empty for a transport outside the table.
// The AmneziaWG v2 unit follows the installed template at each call.
std::string serverUnit(const ServerRecord& rec);
// The file of a client's profile in its server's secrets directory.
std::string serverClientProfileFile(std::string_view client);
// The same into `file`, whose room a loop over many clients keeps.
void serverClientProfileFile(std::string_view client, std::string& file);

// Normalises and validates a server's settings. The preview has can_enable
// false and enable_blocker VPN_SERVER_ADAPTER_UNAVAILABLE; callers clear the
// blocker when the adapter is there.
ServerPreview normalizeServerInput(const ServerInput& in);
// The port a server listens on: listen_port, or the kind's default for 0.
int effectiveListenPort(const ServerInput& in);

// A published endpoint "host:port" in canonical form: an IPv4 literal, a
// bracketed IPv6 literal without zone or an LDH host name, and a port of
// ASCII digits in 1..65535. Nothing when the text is not of that form.
std::optional<std::string> canonicalEndpoint(std::string_view text);

}  // namespace vpn
