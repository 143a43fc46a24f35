/*
 * Checks the names and transports that records may use and prepares the private directories they
 * are kept in. Manager::Init runs ensurePrivateDir on the state root first, since mkdir makes one
 * level at a time, then on the directories of both sides and the sources' own. Leftovers are
 * removed only after all of them passed; the first refusal throws and ends the start.
 */
#include "vpn/store.h"

#include "vpn/codes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdio>

#include "common/error.h"
#include "common/log.h"
#include "common/path.h"
#include "common/strings.h"
#include "statefile/statefile.h"
#include "vpn/files.h"
#include "vpn/manager.h"
#include "vpn/transports.h"

namespace vpn {

bool knownClientTransport(std::string_view transport) {
  for (std::string_view known : {kTransportWireGuard, kTransportAmneziaWG, kTransportAmneziaWGV3,
                                 kTransportOpenVPN, kTransportPPTP, kTransportL2TP}) {
    if (transport == known) return true;
  }
  return false;
}

bool validName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void ensurePrivateDir(const std::string& path) {
  int rc;
  do {
    rc = ::mkdir(path.c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
  // An existing entry is no error here, because the checks below decide whether it is acceptable.
  if (rc != 0 && errno != EEXIST) common::throwSystem("mkdir", path);

  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused even when it points to a proper
  // directory.
  if (::lstat(path.c_str(), &st) != 0) common::throwSystem("lstat", path);
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700 || st.st_uid != ::geteuid()) {
    // The code says what, the log line where: which directory, and why.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    common::logLine("untrusted VPN state directory " + path + ": " +
                    (S_ISDIR(st.st_mode) ? std::string("mode ") + mode : std::string("not a directory")) +
                    ", owner uid " + std::to_string(st.st_uid) + "; it must be a directory of uid " +
                    std::to_string(::geteuid()) + " with mode 0700");
    throw common::Error(kStateUntrusted);
  }
}

void Manager::Init() {
  const std::string& stateRoot = settings_.stateRoot;
  if (stateRoot.empty()) return;
  for (const std::string& dir :
       {stateRoot, tunnels_.recordsDir(), tunnels_.routesDir(), servers_.serverRecordsDir(),
        servers_.serverSecretsDir(), tunnels_.clientProvidersDir()}) {
    ensurePrivateDir(dir);
  }
  // The slash keeps a sibling such as "/a/state2" from passing as part of "/a/state". Source
  // directories elsewhere are left as they are.
  const std::string under = stateRoot + "/";
  for (const auto& s : settings_.sources) {
    if (s.dir.starts_with(under)) ensurePrivateDir(s.dir);
  }
  servers_.removeSyncLeftovers();
}

}  // namespace vpn
