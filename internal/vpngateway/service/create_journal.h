// The servers whose create is in progress, one entry each in a directory of
// the daemon's state, written and synced before the VPN manager is asked for
// anything and removed once runtime.json records the server. An entry that
// outlives its create marks what the start-up repair may take away; a server
// without one is never removed for lacking a record.
//
// No lock of its own: used under the service mutex, or at start-up.
#pragma once

#include <string>
#include <vector>

#include "vpn/server/vpn_servers.h"

namespace vpngateway {

// The journal's directory under the daemon's state directory.
inline constexpr const char* kCreateJournalDir = "journal";

class CreateJournal {
 public:
  explicit CreateJournal(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  // Makes a missing directory (synced into its parent) and checks it.
  void open() const;
  // Checks the directory when it exists.
  void check() const;
  // The server's entry, durable when this returns.
  void begin(const vpn::ServerRef& server) const;
  // Takes the server's entry away, durably; nothing when it has none.
  void finish(const std::string& name) const;
  // The servers whose entry remains, by name. An entry that does not read is
  // left out and logged: it marks nothing.
  std::vector<vpn::ServerRef> unfinished() const;

 private:
  std::string entryPath(const std::string& name) const;
  bool exists() const;

  std::string dir_;
};

}  // namespace vpngateway
