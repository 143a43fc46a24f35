// What the VPN manager is told about its host: where its state and the
// programs' files live, which transports it may manage, how it runs
// programs and reads the clock. The constructors of vpn/manager.h fill it
// in; both sides of the manager read it by reference.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/listening_ports.h"
#include "common/netaddr.h"
#include "common/shared_mutex.h"
#include "common/timefmt.h"
#include "vpn/paths.h"
#include "vpn/server/wg_device.h"
#include "vpn/tunnel/lifecycle.h"

namespace vpn {

// One client transport that the tunnel code can manage. A tunnel's unit is
// unit + <name> + ".service".
struct Source {
  std::string transport;
  std::string dir;
  std::string tool;
  std::string quick;
  std::string unit;
  bool operator==(const Source&) const = default;
};

// The manager's lock, held alone by whoever calls the operations of either
// side, and shared by the reads of the status view (which write nothing of
// the manager's, not even a cache). Holders clang's analysis follows, so the
// manager's data marked ZUND_GUARDED_BY its mutex is checked where they are taken.
using ManagerGuard = common::WriterLock;
using ManagerReadGuard = common::ReaderLock;

struct ManagerSettings {
  std::shared_ptr<common::CommandRunner> runner = std::make_shared<common::ExecRunner>();
  std::function<common::SysTime()> now = common::systemNow;
  std::string stateRoot;
  std::vector<Source> sources;
  bool providerPreflight = false;
  // How long a journal read may take (kJournalTimeout); tests on a loaded
  // machine give their stand-in more.
  std::chrono::milliseconds journalTimeout = kJournalTimeout;
  // How Delete removes a file (removeFileAndSync); tests make the directory
  // flush fail after the unlink.
  std::function<void(const std::string&)> removeFile = removeFileAndSync;

  std::string serverOpenVPNDir = paths::kOpenVPNServerDir;
  std::string serverWGDir = paths::kWireGuardDir;
  std::string serverAWGDir = paths::kAmneziaWGDir;
  std::string serverAWGV3Dir = paths::kAmneziaWGV3Dir;
  std::string serverRunDir = paths::kServerRunDir;
  // Where wireguard-go keeps its control sockets.
  std::string wireguardSocketDir = paths::kWireGuardSocketDir;
  // Whether the kernel knows an interface of that name; unit tests, which
  // cannot make links, answer for it.
  std::function<bool(const std::string&)> interfacePresent = interfaceExists;
  std::map<std::string, bool> serverAdapters;
  bool serverFirewallEnabled = false;
  // The kernel's nftables ruleset generation (every committed change of any
  // table moves it), empty when unknown: while it stands where the servers'
  // table was last read back, that table is still as read. None: every
  // apply lists the table.
  std::function<std::optional<uint32_t>()> rulesetGeneration;
  // Where the listening ports come from; none: no port inventory (port
  // checks skipped, ServerPortUses unavailable).
  std::shared_ptr<common::ListeningPorts> serverPortInventory;
  // Why the firewall switch is off (for the start-up note); empty when on.
  std::string serverFirewallOffReason;
  // Drops the tracked connections whose original source is one of the
  // addresses (throws when it cannot); none: the servers' table changes
  // leave tracked connections alone.
  std::function<void(const std::set<common::Addr>&)> dropConnections;
};

}  // namespace vpn
