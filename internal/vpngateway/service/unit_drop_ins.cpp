// The unit drop-in that binds a server's unit to the daemon's.
#include "vpngateway/service/unit_drop_ins.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/file_access.h"
#include "common/names.h"
#include "common/path.h"
#include "runtimeapi/transports.h"
#include "statefile/statefile.h"
#include "vpngateway/codes.h"

namespace vpngateway {

namespace {

using common::Error;

constexpr const char* kUnitDropIn = "brenix-corporate.conf";
// The daemon's unit, pulled in and ordered first, puts up the deny guard
// before it counts as started; the check then keeps the server down
// whenever the client firewall does not stand (the daemon's start failed,
// another program took the table away).
constexpr const char* kUnitDropInText =
    "[Unit]\nWants=zund-vpn-runtimed.service\nAfter=zund-vpn-runtimed.service\n\n"
    "[Service]\nExecStartPre=/usr/sbin/zund-vpn-runtimed -firewall-check\n";

// The template unit of a server transport; nothing for a transport that
// has no drop-in of ours.
std::optional<std::string> unitPrefix(const std::string& transport) {
  if (transport == runtimeapi::kTransportWireGuard) return "wg-quick@";
  if (transport == runtimeapi::kTransportAmneziaWG) return "awg-quick@";
  if (transport == runtimeapi::kTransportAmneziaWGV3) return "brenix-awg-v3@";
  return std::nullopt;
}

// mkdir -p with mode 0755 for what it creates; what exists is left alone.
void makeUnitDirs(const std::string& dir) {
  std::filesystem::path at;
  for (const auto& part : std::filesystem::path(dir)) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) common::throwSystem("mkdir", at.string());
  }
}

}  // namespace

std::string UnitDropIns::unitDropInDir(const std::string& name, const std::string& transport) const {
  // The name and the transport become a path: only checked values may.
  if (!common::matchesNamePattern(name)) throw Error(kInvalidServer);
  const std::optional<std::string> prefix = unitPrefix(transport);
  if (!prefix) throw Error(kVpnMethodNotAllowed);
  return common::joinPath({unitDir_, *prefix + name + ".service.d"});
}

void UnitDropIns::serverUnitGuard(const std::string& name, const std::string& transport) {
  const std::string dir = unitDropInDir(name, transport);
  makeUnitDirs(dir);
  statefile::Bytes(common::joinPath({dir, kUnitDropIn}), kUnitDropInText, 0644);
}

void UnitDropIns::refreshServerUnitGuards(ActionCore& core, const common::Context& ctx) {
  bool rewritten = false;
  for (const auto& [id, server] : core.readState().serverMap()) {
    if (!unitPrefix(server.input.transport)) continue;
    const std::string file = common::joinPath({unitDropInDir(id, server.input.transport), kUnitDropIn});
    common::FileRules rules;
    rules.maxBytes = 4096;
    if (common::readCheckedFile(file, rules).data == kUnitDropInText) continue;
    serverUnitGuard(id, server.input.transport);
    rewritten = true;
  }
  if (rewritten) core.runtimeCommand(ctx, "systemctl", {"daemon-reload"});
}

void UnitDropIns::removeServerUnitGuard(const std::string& name, const std::string& transport) {
  const std::string dir = unitDropInDir(name, transport);
  const std::string file = common::joinPath({dir, kUnitDropIn});
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) common::throwSystem("unlink", file);
  // Drop-ins an administrator put beside ours keep the directory.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    common::throwSystem("rmdir", dir);
  }
}

}  // namespace vpngateway
