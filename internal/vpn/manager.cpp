#include "vpn/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/error.h"
#include "common/log.h"
#include "common/path.h"
#include "common/strings.h"

namespace vpn {

namespace {

constexpr const char* kAWGV2UserspaceUnit = "/usr/lib/systemd/system/brenix-awg-v2-userspace@.service";
constexpr const char* kAWGV3Unit = "/usr/lib/systemd/system/brenix-awg-v3@.service";
constexpr const char* kClientProviderHelper = "/usr/local/libexec/brenix-vpn-client-provider";

bool allExist(const hostProbe& host, std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    if (!host.regularFile(p)) return false;
  }
  return true;
}

}  // namespace

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

hostProbe liveHost() {
  hostProbe host;
  host.onSearchPath = [](const std::string& program) {
    return common::lookPath(program).has_value();
  };
  host.regularFile = pathExists;
  host.euid = ::geteuid();
  host.env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return host;
}

Manager::Manager()
    : runner(std::make_shared<common::ExecRunner>()),
      now(common::systemNow),
      tunnels_({runner, now, stateRoot, sources, providerPreflight, journalTimeout, removeFile},
               *this) {}

std::unique_ptr<Manager> newLinuxOn(const hostProbe& host,
                                    const std::vector<std::string>& stateDirs) {
  auto m = std::make_unique<Manager>();
  if (!stateDirs.empty() && !stateDirs.front().empty()) {
    m->stateRoot = common::joinPath({stateDirs.front(), "vpn"});
  }

  const std::string awgUnit =
      host.regularFile(kAWGV2UserspaceUnit) ? "brenix-awg-v2-userspace@" : "awg-quick@";
  m->sources = {
      {"wireguard", "/etc/wireguard", "wg", "wg-quick", "wg-quick@"},
      {"amneziawg", "/etc/amnezia/amneziawg", "awg", "awg-quick", awgUnit},
      {"amneziawgv3", "/etc/amnezia/amneziawg-v3", "awg", "awg-quick", "brenix-awg-v3@"},
  };
  if (host.onSearchPath("openvpn")) {
    m->sources.push_back({"openvpn", "/etc/openvpn/client", "openvpn", "", "openvpn-client@"});
  }
  if (!m->stateRoot.empty()) {
    const std::string providers = common::joinPath({m->stateRoot, "client-providers"});
    if (allExist(host, {kClientProviderHelper, "/usr/sbin/pppd", "/usr/sbin/pptp"})) {
      m->sources.push_back(
          {"pptp", common::joinPath({providers, "pptp"}), "", "", "brenix-pptp-client@"});
    }
    if (allExist(host,
                 {kClientProviderHelper, "/usr/sbin/pppd", "/usr/sbin/xl2tpd", "/usr/sbin/ipsec"})) {
      m->sources.push_back(
          {"l2tp", common::joinPath({providers, "l2tp"}), "", "", "brenix-l2tp-client@"});
    }
  }

  if (host.onSearchPath("wg") && host.onSearchPath("wg-quick")) m->serverAdapters["wireguard"] = true;
  if (host.onSearchPath("awg") && host.onSearchPath("awg-quick")) {
    m->serverAdapters["amneziawg"] = true;
    if (host.regularFile(kAWGV3Unit)) m->serverAdapters["amneziawgv3"] = true;
  }
  if (host.onSearchPath("openvpn")) m->serverAdapters["openvpn"] = true;
  if (host.onSearchPath("ipsec") && host.onSearchPath("xl2tpd")) m->serverAdapters["l2tp"] = true;
  if (host.onSearchPath("pptpd")) m->serverAdapters["pptp"] = true;

  m->serverPortInventory = host.onSearchPath("ss");

  if (host.euid != 0) {
    m->serverFirewallOffReason = "the daemon does not run as root";
  } else {
    auto apply = host.env("BRENIX_NETWORK_APPLY");
    if (apply && *apply == "1") {
      m->serverFirewallEnabled = true;
    } else if (!apply) {
      m->serverFirewallOffReason = "BRENIX_NETWORK_APPLY is not set";
    } else {
      m->serverFirewallOffReason = "BRENIX_NETWORK_APPLY is not \"1\"";
    }
  }
  return m;
}

std::unique_ptr<Manager> newLinuxWireGuardOn(const hostProbe& host,
                                             const std::vector<std::string>& stateDirs) {
  auto m = newLinuxOn(host, stateDirs);
  std::erase_if(m->sources, [](const source& s) { return s.transport != "wireguard"; });
  std::erase_if(m->serverAdapters, [](const auto& kv) { return kv.first != "wireguard"; });
  m->serverRunDir = "/run/zund/vpn-servers";
  return m;
}

std::unique_ptr<Manager> NewLinux(const std::vector<std::string>& stateDirs) {
  return newLinuxOn(liveHost(), stateDirs);
}

std::unique_ptr<Manager> NewLinuxWireGuard(const std::vector<std::string>& stateDirs) {
  return newLinuxWireGuardOn(liveHost(), stateDirs);
}

std::string Manager::serverFirewallNotice() const {
  if (serverFirewallEnabled) return "";
  std::string why = serverFirewallOffReason.empty() ? "it is switched off" : serverFirewallOffReason;
  return "vpn server firewall disabled: " + why + "; the brenix_vpn table is neither rendered nor applied";
}

void Manager::LogServerFirewallSwitch() {
  std::lock_guard<std::mutex> lock(mu);
  if (serverFirewallLogged) return;
  serverFirewallLogged = true;
  std::string note = serverFirewallNotice();
  if (!note.empty()) common::logLine(note);
}

const source* Manager::sourceFor(std::string_view transport) const {
  return tunnels_.sourceFor(transport);
}

std::vector<record> Manager::records() const { return tunnels_.records(); }

std::string Manager::routePath(const record& rec) const { return tunnels_.routePath(rec); }

bool Manager::serverAdapterAvailable(std::string_view transport) const {
  return serverAdapters.find(std::string(transport)) != serverAdapters.end();
}

std::string Manager::state(const common::Context& ctx, const std::string& verb,
                           const std::string& unit) {
  auto result = runner->Run(ctx, "systemctl", {verb, unit});
  return std::string(common::trimSpace(result.output));
}

void Manager::validateL2TPRuntimeConflict(const common::Context& ctx, const std::string& kind,
                                          const std::string& name) {
  for (const auto& rec : tunnels_.records()) {
    if (rec.transport != "l2tp" || (kind == "client" && rec.name == name)) continue;
    auto [active, enabled] = tunnels_.runtime(ctx, rec);
    if (rec.enabled || active || enabled) throw common::Error("VPN_L2TP_INSTANCE_CONFLICT");
  }
  for (const auto& rec : serverRecords()) {
    if (rec.input.transport != "l2tp" || (kind == "server" && rec.input.name == name)) continue;
    auto [active, autostart] = serverRuntime(ctx, rec);
    if (rec.enabled || active || autostart) throw common::Error("VPN_L2TP_INSTANCE_CONFLICT");
  }
}

std::set<std::pair<std::string, std::string>> Manager::serverConfigs() const {
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& rec : serverRecords()) out.emplace(rec.input.transport, rec.input.name);
  return out;
}

void Manager::applyServerFirewallWith(const common::Context& ctx, const record& pendingTunnel) {
  applyServerFirewall(ctx, nullptr, &pendingTunnel);
}

TunnelsResult Manager::Tunnels(const common::Context& ctx) {
  std::lock_guard lock(mu);
  return tunnels_.Tunnels(lock, ctx);
}

void Manager::ReconcileEndpointRoutes(const common::Context& ctx) {
  std::lock_guard lock(mu);
  tunnels_.ReconcileEndpointRoutes(lock, ctx);
}

MutationResult Manager::Create(const common::Context& ctx, const Input& in) {
  std::lock_guard lock(mu);
  return tunnels_.Create(lock, ctx, in);
}

MutationResult Manager::Update(const common::Context& ctx, const std::string& transport,
                               const std::string& name, const Input& in) {
  std::lock_guard lock(mu);
  return tunnels_.Update(lock, ctx, transport, name, in);
}

MutationResult Manager::Delete(const common::Context& ctx, const std::string& transport,
                               const std::string& name) {
  std::lock_guard lock(mu);
  return tunnels_.Delete(lock, ctx, transport, name);
}

MutationResult Manager::Toggle(const common::Context& ctx, const std::string& transport,
                               const std::string& name, bool on,
                               std::optional<bool> routeAllTraffic) {
  std::lock_guard lock(mu);
  return tunnels_.Toggle(lock, ctx, transport, name, on, routeAllTraffic);
}

// Every stored client record first, then the servers.
void Manager::Reconcile(const common::Context& ctx) {
  std::lock_guard lock(mu);
  if (stateRoot.empty()) return;
  Init();
  const std::vector<record> clients = tunnels_.records();
  std::vector<common::Error> failures;
  for (const auto& rec : clients) {
    try {
      tunnels_.reconcileClientLocked(ctx, rec);
    } catch (const std::exception& e) {
      failures.push_back(common::Error::prefixed(rec.name + ": ", e));
    }
  }
  try {
    reconcileServers(ctx);
  } catch (const std::exception& e) {
    failures.push_back(common::Error::from(e));
  }
  if (!failures.empty()) throw common::Error::join(failures);
}

std::vector<std::string> Manager::states(const common::Context& ctx, const std::string& verb,
                                         const std::vector<std::string>& units) {
  if (units.empty()) return {};
  if (units.size() == 1) return {state(ctx, verb, units.front())};
  std::vector<std::string> args = {verb};
  args.insert(args.end(), units.begin(), units.end());
  // One line per unit, in order, on standard output; anything else (a unit
  // systemd cannot answer for stops the list) is asked again unit by unit.
  auto result = runner->RunStdout(ctx, "systemctl", args);
  std::vector<std::string> lines;
  for (auto line : common::splitString(common::trimSpace(result.output), "\n")) {
    lines.emplace_back(common::trimSpace(line));
  }
  if (lines.size() == units.size()) return lines;
  lines.clear();
  for (const auto& unit : units) lines.push_back(state(ctx, verb, unit));
  return lines;
}

}  // namespace vpn
