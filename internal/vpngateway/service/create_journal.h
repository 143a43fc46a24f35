// The servers whose create is in progress, one entry each in a directory of
// the daemon's state, written and synced before the VPN manager is asked for
// anything and removed once runtime.json records the server. An entry that
// outlives its create marks what the start-up repair may take away; a server
// without one is never removed for lacking a record.
// The same journal, under another kind, marks the server updates and toggles
// and client creates and deletes in progress: what the start-up repair brings back in
// line with runtime.json.
//
// No lock of its own: used under the service mutex, or at start-up.
#pragma once

#include <string>
#include <vector>

#include "vpn/server/vpn_servers.h"

namespace vpngateway {

// The journal's directory under the daemon's state directory.
inline constexpr const char* kCreateJournalDir = "journal";
// The kinds of job, each the prefix of its entries' names.
inline constexpr const char* kServerCreateJob = "server-create-";
inline constexpr const char* kServerUpdateJob = "server-update-";
inline constexpr const char* kServerToggleJob = "server-toggle-";
inline constexpr const char* kClientCreateJob = "client-create-";
inline constexpr const char* kClientDeleteJob = "client-delete-";

// One unfinished job: its server and, for a client's, the client.
struct JournalRef {
  vpn::ServerRef server;
  std::string client;
};

class CreateJournal {
 public:
  explicit CreateJournal(std::string dir, std::string kind = kServerCreateJob)
      : dir_(std::move(dir)), kind_(std::move(kind)) {}

  const std::string& dir() const { return dir_; }
  // Makes a missing directory (synced into its parent) and checks it.
  void open() const;
  // Checks the directory when it exists.
  void check() const;
  // The job's entry, durable when this returns.
  void begin(const vpn::ServerRef& server, const std::string& client = "") const;
  // Takes the job's entry away, durably; nothing when it has none.
  void finish(const std::string& name, const std::string& client = "") const;
  // The servers whose entry remains, by name. An entry that does not read is
  // left out and logged: it marks nothing.
  std::vector<vpn::ServerRef> unfinished() const;
  // The same with the clients of client jobs.
  std::vector<JournalRef> unfinishedJobs() const;

 private:
  std::string entryName(const std::string& name, const std::string& client) const;
  std::string entryPath(const std::string& name, const std::string& client) const;
  bool exists() const;

  std::string dir_;
  std::string kind_;
};

}  // namespace vpngateway
