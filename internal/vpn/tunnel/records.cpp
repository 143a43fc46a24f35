// The client tunnel record store: one record per tunnel in
// tunnels/<transport>--<name>.json under the state root.
#include <algorithm>

#include "vpn/codes.h"

#include "common/error.h"
#include "common/path.h"
#include "common/strings.h"
#include "statefile/statefile.h"
#include "vpn/files.h"
#include "vpn/tunnel/client_tunnels.h"

namespace vpn {

ClientTunnels::ClientTunnels(const TunnelSettings& settings, TunnelHost& host)
    : settings_(settings), host_(host) {}

// The first row for the transport wins. The pointer leads into settings_.sources and is good only
// until that list changes; null means the transport has no row.
const Source* ClientTunnels::sourceFor(std::string_view transport) const {
  for (const auto& s : settings_.sources) {
    if (s.transport == transport) return &s;
  }
  return nullptr;
}

std::string ClientTunnels::recordsDir() const { return common::joinPath({settings_.stateRoot, "tunnels"}); }
std::string ClientTunnels::routesDir() const { return common::joinPath({settings_.stateRoot, "routes"}); }
std::string ClientTunnels::clientProvidersDir() const {
  return common::joinPath({settings_.stateRoot, "client-providers"});
}

// Joins the parts unchecked, so loadRecord validates both first. "openvpn" and "ov1" give
// openvpn--ov1.json.
std::string ClientTunnels::recordPath(std::string_view transport, std::string_view name) const {
  std::string file = std::string(transport) + "--" + std::string(name) + ".json";
  return common::joinPath({recordsDir(), file});
}

// Case is folded for the transport only: " OpenVPN " with "Ov1" looks for openvpn--Ov1.json.
Record ClientTunnels::loadRecord(std::string_view transportIn, std::string_view nameIn) const {
  const std::string transport = common::toLowerASCII(common::trimSpace(transportIn));
  const std::string name(common::trimSpace(nameIn));
  if (!validName(name)) throw common::Error(kInvalidName);
  // Only the client transports can have a record; anything else would let
  // the key point outside the tunnels directory.
  if (!knownClientTransport(transport)) throw common::Error(kTunnelNotFound);

  Record rec;
  try {
    statefile::Read(recordPath(transport, name), rec);
  } catch (const std::exception& e) {
    // Only a missing file means that there is no such tunnel; a damaged or unreadable one keeps
    // its own error.
    if (common::isNotExist(e)) throw common::Error(kTunnelNotFound);
    throw;
  }
  // The contents must agree with the key, so a record file copied under another name is refused.
  if (rec.schema != 1 || rec.name != name || rec.transport != transport) {
    throw common::Error(kStateInvalid);
  }
  return rec;
}

// One bad record fails the whole listing instead of being left out.
std::vector<Record> ClientTunnels::records() const {
  const std::string dir = recordsDir();
  std::vector<Record> out;
  for (const auto& entry : listDir(dir)) {
    // The suffix test also passes over the credentials files, which end in .json.auth.
    if (entry.isDir || !entry.name.ends_with(".json")) continue;
    Record rec;
    statefile::Read(common::joinPath({dir, entry.name}), rec);
    if (rec.schema != 1 || entry.name != rec.transport + "--" + rec.name + ".json" ||
        !knownClientTransport(rec.transport) || !validName(rec.name)) {
      throw common::Error(kStateInvalid);
    }
    out.push_back(std::move(rec));
  }
  // Makes the order independent of how the directory lists its entries.
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    if (a.transport != b.transport) return a.transport < b.transport;
    return a.name < b.name;
  });
  return out;
}

}  // namespace vpn
