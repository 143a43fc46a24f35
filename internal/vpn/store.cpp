#include "vpn/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/error.h"
#include "common/path.h"
#include "common/strings.h"
#include "statefile/statefile.h"
#include "vpn/files.h"
#include "vpn/manager.h"

namespace vpn {

bool knownClientTransport(std::string_view transport) {
  return transport == "wireguard" || transport == "amneziawg" || transport == "amneziawgv3" ||
         transport == "openvpn" || transport == "pptp" || transport == "l2tp";
}

void ensurePrivateDir(const std::string& path) {
  int rc;
  do {
    rc = ::mkdir(path.c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EEXIST) common::throwSystem("mkdir", path);

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) common::throwSystem("lstat", path);
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700 || st.st_uid != ::geteuid()) {
    throw common::Error("VPN_STATE_UNTRUSTED");
  }
}

std::string Manager::recordsDir() const { return common::joinPath({stateRoot, "tunnels"}); }
std::string Manager::routesDir() const { return common::joinPath({stateRoot, "routes"}); }
std::string Manager::serverRecordsDir() const { return common::joinPath({stateRoot, "servers"}); }
std::string Manager::serverSecretsDir() const {
  return common::joinPath({stateRoot, "server-secrets"});
}
std::string Manager::clientProvidersDir() const {
  return common::joinPath({stateRoot, "client-providers"});
}

void Manager::Init() {
  if (stateRoot.empty()) return;
  for (const std::string& dir : {stateRoot, recordsDir(), routesDir(), serverRecordsDir(),
                                 serverSecretsDir(), clientProvidersDir()}) {
    ensurePrivateDir(dir);
  }
  const std::string under = stateRoot + "/";
  for (const auto& s : sources) {
    if (s.dir.starts_with(under)) ensurePrivateDir(s.dir);
  }
}

std::string Manager::recordPath(std::string_view transport, std::string_view name) const {
  std::string file = std::string(transport) + "--" + std::string(name) + ".json";
  return common::joinPath({recordsDir(), file});
}

record Manager::loadRecord(std::string_view transportIn, std::string_view nameIn) const {
  const std::string transport = common::toLowerASCII(common::trimSpace(transportIn));
  const std::string name(common::trimSpace(nameIn));
  if (!validName(name)) throw common::Error("VPN_INVALID_NAME");
  // Only the client transports can have a record; anything else would let
  // the key point outside the tunnels directory.
  if (!knownClientTransport(transport)) throw common::Error("VPN_TUNNEL_NOT_FOUND");

  record rec;
  try {
    statefile::Read(recordPath(transport, name), rec);
  } catch (const std::exception& e) {
    if (common::isNotExist(e)) throw common::Error("VPN_TUNNEL_NOT_FOUND");
    throw;
  }
  if (rec.schema != 1 || rec.name != name || rec.transport != transport) {
    throw common::Error("VPN_STATE_INVALID");
  }
  return rec;
}

std::vector<record> Manager::records() const {
  const std::string dir = recordsDir();
  std::vector<record> out;
  for (const auto& entry : listDir(dir)) {
    if (entry.isDir || !entry.name.ends_with(".json")) continue;
    record rec;
    statefile::Read(common::joinPath({dir, entry.name}), rec);
    if (rec.schema != 1 || entry.name != rec.transport + "--" + rec.name + ".json" ||
        !knownClientTransport(rec.transport) || !validName(rec.name)) {
      throw common::Error("VPN_STATE_INVALID");
    }
    out.push_back(std::move(rec));
  }
  std::sort(out.begin(), out.end(), [](const record& a, const record& b) {
    if (a.transport != b.transport) return a.transport < b.transport;
    return a.name < b.name;
  });
  return out;
}

}  // namespace vpn
