// The VPN servers a restore takes off the host: those the daemon made for
// the state being replaced that the restored state does not hold. Left
// alone, systemd would start their units at every boot, and no client
// firewall of the restored state would know their clients.
#pragma once

#include <ostream>
#include <set>
#include <string>

namespace zundrestore {

// The names of the WireGuard servers a daemon state tree records
// (vpn/servers/wireguard--NAME.json); none when it records none.
std::set<std::string> recordedWireGuardServers(const std::string& runtimeTree);

// For each server: its unit wg-quick@NAME.service stopped and disabled,
// then the daemon's drop-in beside the unit and /etc/wireguard/NAME.conf
// removed (kept while the unit still runs); systemd reloaded once after.
// What fails is reported on `err`, never thrown: the restore has succeeded,
// and the client firewall denies a server it does not know.
void retireServers(const std::set<std::string>& names, std::ostream& err);

}  // namespace zundrestore
