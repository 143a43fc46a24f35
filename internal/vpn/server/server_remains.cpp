// What a server leaves on the host, found and removed by its name alone, so
// that an interrupted create (a record without a runtime record, or a
// secrets directory and configuration without a record) can be taken away
// even when nothing of it parses.
#include <unistd.h>

#include "vpn/codes.h"

#include <cerrno>
#include <filesystem>
#include <set>

#include "common/error.h"
#include "vpn/files.h"
#include "vpn/server/server.h"
#include "vpn/server/server_kind.h"
#include "vpn/server/vpn_servers.h"

namespace vpn {

namespace {

[[noreturn]] void fail(const char* code) { throw common::Error(code); }

// "<transport>--<name>" with a known kind and a valid name, else nothing.
std::optional<ServerRef> serverRefOf(std::string_view stem) {
  const size_t dash = stem.find("--");
  if (dash == std::string_view::npos) return std::nullopt;
  ServerRef ref{std::string(stem.substr(0, dash)), std::string(stem.substr(dash + 2))};
  if (findServerKind(ref.transport) == nullptr || !validName(ref.name)) return std::nullopt;
  return ref;
}

}  // namespace

std::optional<ServerRef> serverRecordRef(std::string_view fileName) {
  if (!fileName.ends_with(".json")) return std::nullopt;
  return serverRefOf(fileName.substr(0, fileName.size() - 5));
}

std::vector<ServerRef> VPNServers::ServerRemains() const {
  std::set<ServerRef> found;
  for (const auto& entry : listDir(serverRecordsDir())) {
    if (entry.isDir) continue;
    if (const auto ref = serverRecordRef(entry.name)) found.insert(*ref);
  }
  for (const auto& entry : listDir(serverSecretsDir())) {
    if (!entry.isDir) continue;
    if (const auto ref = serverRefOf(entry.name)) found.insert(*ref);
  }
  return {found.begin(), found.end()};
}

std::vector<std::string> VPNServers::ServerInterfaceNames() const {
  std::set<std::string> names;
  for (const auto& entry : listDir(serverRecordsDir())) {
    if (entry.isDir) continue;
    const auto ref = serverRecordRef(entry.name);
    if (ref && isPeerTransport(ref->transport)) names.insert(ref->name);
  }
  return {names.begin(), names.end()};
}

void VPNServers::RemoveServerRemains(const ManagerGuard&, const common::Context& ctx, const ServerRef& ref) {
  const auto checked = serverRefOf(ref.transport + "--" + ref.name);
  if (!checked) fail(kServerNotFound);
  ServerRecord rec;
  rec.input.transport = checked->transport;
  rec.input.name = checked->name;

  // The files go only once nothing runs from them.
  const std::string unit = serverUnit(rec);
  settings_.runner->Run(ctx, "systemctl", {"disable", "--now", unit});
  if (host_.state(ctx, "is-active", unit) == "active" || host_.state(ctx, "is-enabled", unit) == "enabled") {
    fail(kDisableFailed);
  }
  if (serverKindOf(rec).makesInterface) {
    if (settings_.runner->Run(ctx, "ip", {"link", "show", "dev", rec.input.name}).ok()) {
      settings_.runner->Run(ctx, "ip", {"link", "delete", "dev", rec.input.name});
      if (settings_.runner->Run(ctx, "ip", {"link", "show", "dev", rec.input.name}).ok()) {
        fail(kServerDeleteFailed);
      }
    }
  }

  const std::string provider = serverProviderPath(rec);
  const std::string record = serverRecordPath(rec.input.transport, rec.input.name);
  for (const std::string& file : {provider, record}) {
    if (!file.empty() && ::unlink(file.c_str()) != 0 && errno != ENOENT) {
      fail(kServerDeleteFailed);
    }
  }
  std::error_code err;
  std::filesystem::remove_all(serverSecretPath(rec.input.transport, rec.input.name), err);
  if (err) fail(kServerDeleteFailed);
}

}  // namespace vpn
