/*
 * Keeps one small JSON file per job in progress, so that a job cut off by a crash can be found at
 * the next start. begin() writes the entry before the work, finish() unlinks it afterwards, and
 * unfinishedJobs() lists what is left. Kinds of job share a directory and are told apart by file
 * name prefix, so nothing is held in memory but the path and the prefix.
 */
#include "vpngateway/service/create_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.h"
#include "common/json.h"
#include "common/log.h"
#include "common/names.h"
#include "common/path.h"
#include "common/tree.h"
#include "common/unique_fd.h"
#include "statefile/statefile.h"
#include "vpn/files.h"
#include "vpngateway/codes.h"

namespace vpngateway {

namespace {

constexpr const char* kEntrySuffix = ".json";
// Between a server's and a client's name: no name holds it.
constexpr const char* kClientSeparator = "+";

struct JournalEntry {
  std::string name;
  std::string transport;
  std::string client;

  template <class V> void visit(V& v) {
    v("name", name);
    v("transport", transport);
    v("client", client);
  }
};

// A created or removed name survives a power loss only with its directory.
void syncDirectory(const std::string& dir) {
  common::UniqueFd fd = common::openDirectory(dir);
  if (::fsync(fd.get()) != 0) common::throwSystem("sync", dir);
}

}  // namespace

void CreateJournal::open() const {
  // Only a directory made just now needs its parent synced; one that was there already goes
  // straight to the check.
  if (::mkdir(dir_.c_str(), 0700) == 0) {
    syncDirectory(common::dirName(dir_));
  } else if (errno != EEXIST) {
    common::throwSystem("mkdir", dir_);
  }
  statefile::CheckDirectory(dir_);
}

std::string CreateJournal::entryName(const std::string& name, const std::string& client) const {
  // Kind "client-create-", server "home" and client "anna" give "client-create-home+anna.json";
  // without a client the separator goes too.
  return kind_ + name + (client.empty() ? "" : kClientSeparator + client) + kEntrySuffix;
}

std::string CreateJournal::entryPath(const std::string& name, const std::string& client) const {
  // The names become a path: only valid ones may.
  if (!common::matchesNamePattern(name)) throw common::Error(kInvalidServer);
  if (!client.empty() && !common::matchesNamePattern(client)) throw common::Error(kVpnInvalidName);
  return common::joinPath({dir_, entryName(name, client)});
}

void CreateJournal::begin(const vpn::ServerRef& server, const std::string& client) const {
  const std::string path = entryPath(server.name, client);
  // The names are checked before this, so an invalid one throws without a directory being made.
  open();
  statefile::Write(path, JournalEntry{server.name, server.transport, client});
}

void CreateJournal::finish(const std::string& name, const std::string& client) const {
  const std::string path = entryPath(name, client);
  if (::unlink(path.c_str()) != 0) {
    // An entry already gone counts as finished, so a second call does no harm.
    if (errno == ENOENT) return;
    common::throwSystem("unlink", path);
  }
  syncDirectory(dir_);
}

bool CreateJournal::exists() const {
  struct stat st {};
  // Only ENOENT means absent. Any other lstat error counts as present, so the directory check runs
  // instead of the journal passing for empty.
  return ::lstat(dir_.c_str(), &st) == 0 || errno != ENOENT;
}

void CreateJournal::check() const {
  if (exists()) statefile::CheckDirectory(dir_);
}

std::vector<vpn::ServerRef> CreateJournal::unfinished() const {
  std::vector<vpn::ServerRef> out;
  // Two client jobs on one server give that server twice.
  for (const JournalRef& job : unfinishedJobs()) out.push_back(job.server);
  return out;
}

std::vector<JournalRef> CreateJournal::unfinishedJobs() const {
  std::vector<JournalRef> out;
  if (!exists()) return out;
  statefile::CheckDirectory(dir_);
  for (const vpn::DirEntry& e : vpn::listDir(dir_)) {
    if (e.isDir || !e.name.starts_with(kind_) || !e.name.ends_with(kEntrySuffix)) continue;
    const std::string path = common::joinPath({dir_, e.name});
    JournalEntry entry;
    try {
      statefile::Read(path, entry);
    } catch (const std::exception& err) {
      common::logLine("create journal entry ignored: " + path + ": " + err.what());
      continue;
    }
    // The content must lead back to its own file name: "server-create-a.json" holding the name "b"
    // yields "server-create-b.json" and is skipped. Otherwise a repair would act on b, and
    // finish() would look for the wrong file.
    if (e.name != entryName(entry.name, entry.client) || !common::matchesNamePattern(entry.name) ||
        (!entry.client.empty() && !common::matchesNamePattern(entry.client))) {
      common::logLine("create journal entry ignored: " + path + ": it names another server");
      continue;
    }
    out.push_back({{entry.transport, entry.name}, entry.client});
  }
  return out;
}

}  // namespace vpngateway
