/*
 * Finds the WireGuard servers a state tree records and takes named servers off the host. The names
 * come from file names under the tree's vpn/servers directory, and retireServers turns each one
 * into a systemd unit, a drop-in directory and a configuration file. Failures of systemctl and of
 * file removal go to the stream passed in, so one bad server does not keep the next from being
 * handled.
 */
#include "zundrestore/server_units.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/host_paths.h"
#include "common/names.h"
#include "common/path.h"
#include "vpn/paths.h"
#include "zundrestore/systemctl.h"

namespace zundrestore {

namespace {

constexpr std::string_view kRecordPrefix = "wireguard--";
constexpr std::string_view kRecordSuffix = ".json";
// The drop-in the daemon writes beside a server's unit.
constexpr const char* kDaemonDropIn = "brenix-corporate.conf";

std::string unitOf(const std::string& name) { return "wg-quick@" + name + ".service"; }

// Removes the file; a failure other than a missing file is reported.
void removeFile(const std::string& path, std::ostream& err) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  err << "restore: cannot remove " << path << ": " << std::strerror(errno) << "\n";
}

}  // namespace

std::set<std::string> recordedWireGuardServers(const std::string& runtimeTree) {
  std::set<std::string> names;
  std::error_code failed;
  const std::filesystem::path dir = std::filesystem::path(runtimeTree) / "vpn" / "servers";
  // With the error code passed in, a directory that cannot be opened gives an empty range, so a
  // tree without it yields an empty set.
  for (const auto& entry : std::filesystem::directory_iterator(dir, failed)) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with(kRecordPrefix) || !file.ends_with(kRecordSuffix)) continue;
    // "wireguard--office.json" has 22 characters; less 11 for the prefix and 5 for the suffix, 6
    // remain: "office". Prefix and suffix cannot overlap, so the length never wraps below zero.
    const std::string name =
        file.substr(kRecordPrefix.size(), file.size() - kRecordPrefix.size() - kRecordSuffix.size());
    if (common::matchesNamePattern(name)) names.insert(name);
  }
  return names;
}

void retireServers(const std::set<std::string>& names, std::ostream& err) {
  for (const std::string& name : names) {
    // The name becomes part of a unit name and of paths that get deleted, so it is checked here
    // again, whatever the caller collected.
    if (!common::matchesNamePattern(name)) continue;
    const std::string unit = unitOf(name);
    err << "restore: taking down server " << name << ", which the restored state does not hold\n";
    for (const char* verb : {"stop", "disable"}) {
      // Each verb has its own try, so a failed stop still lets the unit be disabled.
      try {
        command({verb, unit});
      } catch (const std::exception& e) {
        err << "restore: systemctl " << verb << " " << unit << " failed: " << e.what() << "\n";
      }
    }
    const std::string dropIns = common::joinPath({common::host::kSystemdUnitDir, unit + ".d"});
    removeFile(common::joinPath({dropIns, kDaemonDropIn}), err);
    // Drop-ins of an administrator keep the directory.
    ::rmdir(dropIns.c_str());
    // wg-quick takes a running server down from its configuration.
    if (active(unit)) {
      err << "restore: " << unit << " still runs; " << name << ".conf kept\n";
      continue;
    }
    removeFile(common::joinPath({vpn::paths::kWireGuardDir, name + ".conf"}), err);
  }
  // One reload after the loop covers the drop-ins removed for the whole set.
  if (names.empty()) return;
  try {
    command({"daemon-reload"});
  } catch (const std::exception& e) {
    err << "restore: systemctl daemon-reload failed: " << e.what() << "\n";
  }
}

}  // namespace zundrestore
